#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/records.h"
#include "store/settings.h"

namespace orvi::ai {

// What the resident worker and the one-shot run share about the agy tool:
// its configuration, arguments and environment, its output lines, and the
// texts shown for its steps. Pure functions (but buildAgyWorkerConfig and
// expandedEnv, which read the file system and the environment); any thread.

// A failure of the agy tool; what() is the message shown to the owner.
class AgyError : public orvi::Error {
 public:
  using orvi::Error::Error;
  AgyError(const std::string& message, std::string tool_output)
      : orvi::Error(message), tool_output_(std::move(tool_output)) {}

  // What agy itself said about the failure (its error result or standard
  // error, in full); empty when the failure is ours (a start, a time limit).
  const std::string& tool_output() const { return tool_output_; }

 private:
  std::string tool_output_;
};

// Our environment with PATH widened in front by ~/.local/bin (when the home
// folder is known) and the system tool folders: for every child of agy.
std::vector<std::string> expandedEnv();

// What a running agy child was started with; a child is reused only while
// the key of a new configuration equals its own.
struct AgyWorkerConfig {
  std::string Bin;     // the program (resolveAgyBin of `agy_bin`)
  std::string Effort;  // "none", "low", "medium", "high" or empty
  std::string Model;
  std::string SchemaFile;
  bool HasEnabledMCP = false;
  std::vector<std::string> AddDirs;  // sorted, without empty and repeated paths

  // The six parts joined by NUL: Bin, Effort, Model, SchemaFile, "mcp=true"
  // or "mcp=false", and AddDirs joined by "|".
  std::string Key() const;

  bool operator==(const AgyWorkerConfig&) const = default;
};

// The configuration for the settings `agy_bin`, `agy_effort` (kept only when
// exactly one of the four levels after trimming) and `agy_model` (trimmed),
// the schema file and the paths of the mounts that are enabled and exist.
// Throws SchemaFileError when the schema file cannot be written.
AgyWorkerConfig buildAgyWorkerConfig(const store::Settings& settings,
                                     const std::vector<store::Mount>& mounts, bool has_enabled_mcp);

// The resident worker's command line, the program first: the stream-json
// input and output, no slash commands, then "--dangerously-skip-permissions"
// with MCP, "--effort", "--model" and one "--add-dir" per folder.
std::vector<std::string> agyWorkerArgs(const AgyWorkerConfig& config);

// The line (with its line feed) that hands one prompt to the worker.
std::string agyTurnLine(std::string_view prompt);

// True when agy refused the "--effort" argument: the lower-cased text of
// what agy said names "--effort" and one of "not supported", "invalid model
// selection" and "unknown flag".
bool isEffortUnsupportedError(std::string_view tool_output);

// The status line for an agy step type, e.g. "正在检索本地挂载资料…" for
// "read_file" (in any case, blanks around it ignored).
std::string friendlyAgyStepLabel(std::string_view step_type);

// One output line of agy, read leniently: a member of the wrong type counts
// as absent, names match in any letter case.
struct AgyEvent {
  enum class Kind { Other, Init, StepUpdate, Result };
  Kind kind = Kind::Other;
  // "step_update": whether it carried the object, and its members.
  bool has_step = false;
  std::string state;
  std::string step_type;
  std::string text_delta;
  // "result": whether it carried the object, and its members.
  bool has_result = false;
  std::string status;
  std::string response;
  std::string error;
};

// The event of a line; std::nullopt when the line is not a JSON object.
std::optional<AgyEvent> parseAgyLine(std::string_view line);

}  // namespace orvi::ai
