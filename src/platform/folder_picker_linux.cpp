#include "base/process.h"
#include "base/text.h"
#include "platform/folder_picker.h"

namespace orvi::platform {

FolderChoice PickFolder(std::string_view title, std::chrono::milliseconds time_limit) {
  base::RunOptions options;
  options.argv = {"zenity", "--file-selection", "--directory", "--title=" + std::string(title)};
  // A group of its own, so that a dialog killed at the limit takes anything
  // it started along.
  options.group = base::ProcessGroup::New;
  options.timeout = time_limit;
  options.max_output = 64 * 1024;
  const base::RunResult run = base::RunProcess(options);

  FolderChoice choice;
  if (run.started && !run.timed_out && run.status.Success()) {
    choice.outcome = FolderChoice::Outcome::Chosen;
    choice.output = run.out;
    return choice;
  }
  // zenity's own word for "closed without a choice".
  if (run.started && !run.timed_out && run.status.signal == 0 && run.status.code == 1) {
    choice.outcome = FolderChoice::Outcome::Canceled;
    return choice;
  }
  choice.outcome = FolderChoice::Outcome::Failed;
  choice.error = base::TrimSpace(run.err);
  if (choice.error.empty()) {
    if (!run.started) {
      choice.error = run.start_error;
    } else if (run.timed_out) {
      choice.error = "no choice within the time limit";
    } else {
      choice.error = run.status.Describe();
    }
  }
  return choice;
}

}  // namespace orvi::platform
