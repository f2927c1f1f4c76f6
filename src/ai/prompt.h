#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ai/prompt_text.h"
#include "store/records.h"
#include "store/settings.h"

namespace orvi::ai {

// The board's lines in the system prompt, one per task in the order given,
// written into the prompt as the tasks come so that no list of them need be
// held: all open ones, the first few done ones, and a line saying how many
// more were left out.
class TaskLines {
 public:
  // The done tasks listed, the first ones added; the later ones are only
  // counted, in the closing line.
  static constexpr int kDoneListed = 6;

  explicit TaskLines(std::string& out) : out_(out), start_(out.size()) {}
  void Add(const store::Task& task);
  // Counts a done task past those listed, for a caller that leaves it out.
  void LeaveOutDone() { ++done_skipped_; }
  // Takes back every line added, for a board that could not be read whole.
  void Discard();
  // The line on the done tasks left out, when there were any.
  void Finish();

  // The lines added so far with the done tasks they counted: the board as
  // written, to be restored into the lines of a later prompt.
  struct Written {
    std::string text;
    int done_listed = 0;
    int done_skipped = 0;
  };
  Written Copy() const { return {out_.substr(start_), done_listed_, done_skipped_}; }
  // Adds what Copy gave, to lines to which nothing was added yet.
  void Restore(const Written& written) {
    out_ += written.text;
    done_listed_ = written.done_listed;
    done_skipped_ = written.done_skipped;
  }

 private:
  std::string& out_;
  std::size_t start_;
  int done_listed_ = 0;
  int done_skipped_ = 0;
};

// Adds every task of the board to the lines it is given.
using TaskWriter = std::function<void(TaskLines&)>;

// What the system prompt shows of the owner's world; the builder only reads
// it, through these references, which must outlive the call (the board is
// large and never copied for it). Histories are oldest first.
struct SystemPromptInputs {
  const TaskWriter& tasks;
  const std::vector<store::TaskUpdate>& updates;
  const std::vector<store::Mount>& mounts;
  const std::vector<store::Memory>& memories;
  const std::vector<store::MCPApp>& apps;
  const store::Settings& settings;
  const std::vector<store::AssistantMessage>& history;
  const std::vector<ContextRef>& refs;
  const std::vector<store::Project>& projects;
  const std::vector<store::Reminder>& reminders;
};

// The system prompt of every command: who the assistant is, the rules of its
// JSON answer, and the owner's world now (MCP apps, memories, mounts, recent
// conversation and "@" references, projects, tasks, reminders, updates).
// Reads the clock and zone of base/time.h once; otherwise pure. Any thread.
//
// Reads the settings `bot_name`, `owner_name`, `bot_style`, `bot_persona`,
// `ui_lang` and `custom_sectors` (blank or missing ones take their defaults).
// Never shows an MCP app's key, header values or environment values.
std::string buildSystemPrompt(const SystemPromptInputs& in);

// The owner name the prompts show: trimmed `owner_name`, "Ilvo" when blank.
std::string OwnerName(const store::Settings& settings);

}  // namespace orvi::ai
