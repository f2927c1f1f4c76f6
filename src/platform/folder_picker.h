#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orvi::platform {

// What the system's folder dialog gave.
struct FolderChoice {
  enum class Outcome {
    Chosen,    // `output` holds what the dialog wrote, as written
    Canceled,  // the owner closed the dialog without choosing
    Failed,    // `error` says why: the dialog's own message, or why it could not run
  };
  Outcome outcome = Outcome::Canceled;
  std::string output;
  std::string error;
};

// Shows the folder dialog titled `title` ("zenity", found on PATH) and waits
// until the owner closes it, or `time_limit` passes and the dialog is killed
// (then Failed). Blocks the calling thread; any number may run at once.
// Never throws.
FolderChoice PickFolder(std::string_view title, std::chrono::milliseconds time_limit);

}  // namespace orvi::platform
