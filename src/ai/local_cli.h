#pragma once

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/settings.h"

namespace orvi::ai {

// The local agent command-line tools: their table, the provider setting, how
// their programs are found, the environment their children get, and the
// "--version" probe. Thread-safe.

// The AI back end the setting `ai_provider` names.
enum class ProviderID { Agy, Claude, Codex, Kimi, DSH, OpenAICompat };

// "agy", "claude", "codex", "kimi", "dsh" or "openai_compat".
std::string_view ProviderName(ProviderID id);

// Trimmed and lower-cased: "dsh", "kimi", "codex", "claude" and
// "openai_compat" stand for themselves; anything else (empty included) is agy.
ProviderID NormalizeProvider(std::string_view text);

// One row of the local CLI table.
struct LocalCLI {
  std::string_view ID;     // "agy", "claude", ...
  std::string_view Bin;    // the default program name
  std::string_view Label;  // shown to the owner
};

// The five tools, in order: agy, claude, codex, kimi, dsh.
const std::array<LocalCLI, 5>& LocalCLIs();

// One tool's probe result.
struct CLIStatus {
  bool OK = false;      // "--version" ran successfully
  std::string Version;  // the first line of its output
  std::string Path;     // the resolved program, only when OK
  std::string Label;

  bool operator==(const CLIStatus&) const = default;
};

// {"ok", "version", "path" (left out when empty), "label" (likewise)}.
base::Json ToJson(const CLIStatus& status);

// The program of a tool: the trimmed override, else the trimmed default name
// (empty only when both are blank); an absolute name unchanged; else the
// name in ~/.local/bin, ~/.kimi-code/bin, ~/.claude/local or ~/.volta/bin (a
// file, not a folder), else the newest match under ~/.nvm, else in the system
// folders, else along PATH; otherwise the name itself.
std::string resolveCLIBin(std::string_view default_name, std::string_view override_name);

// Our environment with PATH widened in front by ~/.local/bin,
// ~/.kimi-code/bin, ~/.claude/local, ~/.volta/bin and the system folders;
// for the probes and the runs of claude, codex, kimi and dsh.
std::vector<std::string> expandedEnvWithCLIs();

inline constexpr std::chrono::milliseconds kCLIProbeTimeLimit{2500};
inline constexpr std::chrono::seconds kCLIProbeCacheTime{20};

// Runs the tool's program with "--version" (killed at `limit`). Any failure
// gives OK false with only the label.
CLIStatus probeSingleCLI(std::string_view default_name, std::string_view override_name,
                         std::string_view label,
                         std::chrono::milliseconds limit = kCLIProbeTimeLimit);

struct CLIProbeLimits {
  std::chrono::milliseconds run = kCLIProbeTimeLimit;  // per tool
  std::chrono::seconds cache = kCLIProbeCacheTime;     // how long a result is reused
};

// Probes the five tools at once and gives ID -> status. agy is found with
// `agy_bin` (the resolver every start of agy uses); the tool the provider
// names is found with `cli_bin`, the others by their default names. A result
// is reused while `agy_bin`, the provider and `cli_bin` stay the same, for
// `limits.cache` (on base::Now()).
std::map<std::string, CLIStatus> DetectLocalCLIs(const store::Settings& settings,
                                                 const CLIProbeLimits& limits = {});

// Forgets the cached probe result. For tests.
void ClearCLIProbeCache();

}  // namespace orvi::ai
