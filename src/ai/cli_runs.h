#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "ai/envelope.h"
#include "ai/local_cli.h"
#include "ai/on_step.h"
#include "ai/tool_stream.h"
#include "base/error.h"
#include "store/records.h"
#include "store/settings.h"

namespace orvi::ai {

// One run of Claude Code, Codex, Kimi Code or DeepSeek Harness for one
// prompt: the tool's arguments, the prompt on standard input or as an
// argument, its JSON event lines turned into progress reports, and the final
// answer decoded as the reply envelope. Runs share nothing; any thread.

// A run failed; what() is the message shown to the owner.
class CLIRunError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// How long one run of a local agent tool may take.
inline constexpr std::chrono::milliseconds kToolRunTimeLimit{std::chrono::seconds(120)};

// Time limits of one run of a local agent tool; tests shorten them.
struct ToolRunLimits {
  std::chrono::milliseconds time_limit = kToolRunTimeLimit;
  // How long output is still read once the tool itself has exited, while
  // something it started holds the output open.
  std::chrono::milliseconds output_grace = kToolOutputGrace;
  // The longest output line and the most output of one run.
  std::size_t max_line = kMaxToolLine;
  std::size_t max_output = kMaxToolOutput;
};

// The longest prompt that can be one argument of a program (Linux refuses a
// longer single argument).
inline constexpr std::size_t kMaxPromptArgBytes = 128 * 1024 - 1;

// What one output line of a tool says; each text may be empty (untrimmed).
struct CLIEvent {
  std::string final_text;
  std::string partial_text;
  std::string tool_name;
  std::string error_text;

  bool operator==(const CLIEvent&) const = default;
};

// Reads one output line in the shape of the provider's tool (claude, codex,
// kimi or dsh). A line that is not a JSON object says nothing.
CLIEvent parseExternalCLIEvent(ProviderID provider, std::string_view line);

// The folders a run may read: the path of each enabled mount, then each
// extra folder, trimmed, each once, only existing folders (links followed).
std::vector<std::string> collectAddDirs(const std::vector<store::Mount>& mounts,
                                        const std::vector<std::string>& extra_dirs);

// Writes Claude Code's MCP configuration for the enabled stdio and HTTP apps
// into a new file "orvi-claude-mcp-*.json" (0600) of the temporary folder and
// returns its path, which the caller removes; empty (and no file) when no app
// is usable. Throws CLIRunError when the file cannot be written.
std::string writeTempClaudeMCPConfig(const std::vector<store::MCPApp>& apps);

// One run of claude, codex, kimi or dsh.
struct ExternalCLIRequest {
  ProviderID provider = ProviderID::Claude;
  std::string prompt;
  store::Settings settings;  // `cli_bin`, `cli_model`, `dsh_profile`
  std::vector<store::Mount> mounts;
  std::vector<std::string> extra_dirs;
  std::vector<store::MCPApp> apps;  // only claude is given them
  StepCallback on_step;             // may be empty
  ToolRunLimits limits;
};

// Runs the provider's tool once on the prompt, with read access to the mounts
// and extra folders (not for dsh) and, for claude, the enabled MCP apps;
// reports "thinking", "tool" and "delta" through `on_step` (when given).
// Leaves `Engine` and `Fallback` unset. Throws CLIRunError, with the texts of
// the system, when no answer came; a tool that exited with a failure after an
// error event gave no answer unless its text is a reply envelope.
CommandResponse runExternalCLI(const ExternalCLIRequest& request);

}  // namespace orvi::ai
