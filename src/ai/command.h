#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/envelope.h"
#include "ai/local_cli.h"
#include "ai/on_step.h"
#include "ai/prompt.h"
#include "ai/prompt_text.h"
#include "store/records.h"
#include "store/settings.h"

namespace orvi::ai {

// The one entry through which a plain-language command becomes an assistant
// reply: the configured back end, else the local keyword rules. Keeps no
// state between calls; several threads may run commands at once (turns on
// the resident agy worker wait for each other).

// The options of one command run; the operation only reads them.
struct CommandOptions {
  std::vector<store::Mount> Mounts;
  std::vector<store::Memory> Memories;
  std::vector<store::MCPApp> MCPApps;
  std::vector<store::AssistantMessage> History;  // oldest first
  std::vector<ContextRef> ContextRefs;
  // Further folders an agent tool may read; with any, "agy" runs one-shot
  // instead of on the resident worker.
  std::vector<std::string> ExtraDirs;
  std::vector<store::Project> Projects;
  std::vector<store::Reminder> Reminders;
  StepCallback OnStep;  // may be empty
};

// The reply to `command` (used unchanged) with the tasks and updates as
// context. Never fails: when no back end answers, the local rules do, with
// `Fallback` true and `Error` the back end's failure. A back end's actions,
// used tools and memory suggestions are cleaned (task changes only for the
// given tasks). Reports progress through `options.OnStep` on this thread.
CommandResponse ProcessCommandWithOptions(std::string_view command,
                                          const std::vector<store::Task>& tasks,
                                          const std::vector<store::TaskUpdate>& updates,
                                          const store::Settings& settings,
                                          const CommandOptions& options);

// The board as a command sees it, for a caller that reads it task by task
// instead of holding the list: WriteTasks gives TaskLines (prompt.h) every
// task, as a line or as a done task left out, and returns the ids of all of
// them, the ones an action may name; the whole list is read, through
// ReadTasks, only when the local rules answer. Either may be empty: no tasks.
struct CommandBoard {
  std::function<std::vector<std::string>(TaskLines&)> WriteTasks;
  std::function<std::vector<store::Task>()> ReadTasks;
};

// The same with the board given so.
CommandResponse ProcessCommandWithOptions(std::string_view command, const CommandBoard& board,
                                          const std::vector<store::TaskUpdate>& updates,
                                          const store::Settings& settings,
                                          const CommandOptions& options);

// Whether "agy" may run on the resident worker (it does when no extra
// folders are given).
enum class UseWorker { No, Yes };

// What one back end gave: the response (unchanged), or the error text.
// `engine` names the back end either way.
struct ProviderOutcome {
  std::optional<CommandResponse> response;
  std::string engine;
  std::string error;
};

// What one back end is asked.
struct ProviderRequest {
  ProviderID provider = ProviderID::Agy;
  std::string system_prompt;  // the chat API gets it beside the command
  std::string command;
  std::string full_prompt;  // the agent tools get this instead
  store::Settings settings;
  std::vector<store::Mount> mounts;
  std::vector<std::string> extra_dirs;
  std::vector<store::MCPApp> apps;
  UseWorker use_worker = UseWorker::No;
  StepCallback on_step;  // may be empty
};

// Runs the back end of `request.provider`: a local agent tool on the full
// prompt, "agy" on the resident worker or one-shot, or the chat API on the
// system prompt and the command. Never throws.
ProviderOutcome invokeProvider(const ProviderRequest& request);

// The full prompt: the system prompt, the heading of the owner's newest
// instruction, the command and the closing demand for the JSON object.
std::string buildFullPrompt(const std::string& system_prompt, const store::Settings& settings,
                            std::string_view command);

}  // namespace orvi::ai
