/*
 * Finds the local agent tools, asks each for its version and remembers the answers for a while. A
 * tool's name is first resolved to a path, then run with a search path widened by the same
 * folders, and the outcome becomes its status row. Detection does this for the whole table in
 * parallel, one thread per tool. The cache is shared by the process and guarded by its mutex,
 * which is not held while the tools run.
 */
#include "ai/local_cli.h"

#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "mcpclient/tool_launch.h"

namespace orvi::ai {
namespace {

// Adds a slash only where one is missing: "/usr/bin" and "/usr/bin/" both give "/usr/bin/kimi". An
// empty folder counts as the root and gives "/kimi".
std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool isFileNotFolder(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a program counts, while a link to a folder or to nothing does
  // not.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Per-user folders of the agent tools, in search order.
constexpr std::array<const char*, 4> kCLIHomeFolders = {".local/bin", ".kimi-code/bin",
                                                        ".claude/local", ".volta/bin"};

// Runs `path --version`; only a clean exit within the limit counts.
CLIStatus probePath(const std::string& path, std::string_view label,
                    std::chrono::milliseconds limit) {
  CLIStatus status;
  status.Label = label;
  if (path.empty()) return status;
  base::RunOptions run;
  run.argv = {path, "--version"};
  // The widened search path lets a tool that is a script find an interpreter or helper in those
  // folders, even when this process was started with a short PATH.
  run.env = expandedEnvWithCLIs();
  run.timeout = limit;
  run.capture_stderr = false;
  run.max_output = 64 * 1024;
  // Its own group, so a tool that started helpers leaves none behind at the limit.
  run.group = base::ProcessGroup::New;
  base::RunResult result = base::RunProcess(run);
  // The label is already set and the path still empty, so a failed probe can be shown by name but
  // offers nothing to run.
  if (!result.Success()) return status;
  std::string out = base::TrimSpace(result.out);
  status.OK = true;
  // Without a newline, find gives npos and the whole text is kept. "1.4.0\r\nbuild 7" gives
  // "1.4.0", as the second trim drops the carriage return.
  status.Version = base::TrimSpace(out.substr(0, out.find('\n')));
  status.Path = path;
  return status;
}

// Holds a single result, that of the latest settings probed; `key` tells which settings those
// were. Hold `mu` for every access.
struct ProbeCache {
  std::mutex mu;
  std::string key;
  base::TimePoint filled;
  std::map<std::string, CLIStatus> statuses;
};

// A function-local static is created once, on first use, even when several threads arrive
// together.
ProbeCache& probeCache() {
  static ProbeCache cache;
  return cache;
}

}  // namespace

std::string_view ProviderName(ProviderID id) {
  switch (id) {
    case ProviderID::Agy:
      return "agy";
    case ProviderID::Claude:
      return "claude";
    case ProviderID::Codex:
      return "codex";
    case ProviderID::Kimi:
      return "kimi";
    case ProviderID::DSH:
      return "dsh";
    case ProviderID::OpenAICompat:
      return "openai_compat";
  }
  return "agy";
}

// Accepts any case and outer blanks. Everything else, an empty text included, becomes Agy, so
// callers need no error path.
ProviderID NormalizeProvider(std::string_view text) {
  const std::string v = base::ToLower(base::TrimSpace(text));
  if (v == "dsh") return ProviderID::DSH;
  if (v == "kimi") return ProviderID::Kimi;
  if (v == "codex") return ProviderID::Codex;
  if (v == "claude") return ProviderID::Claude;
  if (v == "openai_compat") return ProviderID::OpenAICompat;
  return ProviderID::Agy;
}

const std::array<LocalCLI, 5>& LocalCLIs() {
  static const std::array<LocalCLI, 5> kTable = {{
      {"agy", "agy", "Antigravity CLI (agy)"},
      {"claude", "claude", "Claude Code CLI (claude)"},
      {"codex", "codex", "OpenAI Codex CLI (codex)"},
      {"kimi", "kimi", "Kimi Code CLI (kimi)"},
      {"dsh", "dsh", "DeepSeek Harness (dsh)"},
  }};
  return kTable;
}

base::Json ToJson(const CLIStatus& status) {
  base::Json j = {{"ok", status.OK}, {"version", status.Version}};
  if (!status.Path.empty()) j["path"] = status.Path;
  if (!status.Label.empty()) j["label"] = status.Label;
  return j;
}

// The first match wins: an absolute path, the per-user folders, the Node versions under the home
// folder, the system folders, then the program search. The override replaces the default name only
// when it is not blank, and it may be a bare name too.
std::string resolveCLIBin(std::string_view default_name, std::string_view override_name) {
  std::string name = base::TrimSpace(override_name);
  if (name.empty()) name = base::TrimSpace(default_name);
  if (name.empty()) return "";
  // Returned without a look at the disk; a wrong path shows up when it is run.
  if (name.front() == '/') return name;
  if (std::optional<std::string> home = mcpclient::UserHomeDir()) {
    for (const char* folder : kCLIHomeFolders) {
      std::string candidate = join(join(*home, folder), name);
      if (isFileNotFolder(candidate)) return candidate;
    }
    if (auto match = mcpclient::LastNodeVersionMatch(*home, join("bin", name))) return *match;
  }
  for (const std::string& folder : mcpclient::SystemToolFolders()) {
    std::string candidate = join(folder, name);
    if (isFileNotFolder(candidate)) return candidate;
  }
  if (auto found = base::FindProgram(name)) return *found;
  // Nothing was found, so the bare name goes back, and the attempt to run it decides.
  return name;
}

std::vector<std::string> expandedEnvWithCLIs() {
  std::vector<std::string> folders;
  if (std::optional<std::string> home = mcpclient::UserHomeDir()) {
    // Same order as in resolveCLIBin. Keep the two alike, so that a tool and what it starts are
    // looked for in the same places.
    for (const char* folder : kCLIHomeFolders) folders.push_back(join(*home, folder));
  }
  for (const std::string& f : mcpclient::SystemToolFolders()) folders.push_back(f);
  return mcpclient::WithSearchFolders(base::CurrentEnv(), folders);
}

CLIStatus probeSingleCLI(std::string_view default_name, std::string_view override_name,
                         std::string_view label, std::chrono::milliseconds limit) {
  return probePath(resolveCLIBin(default_name, override_name), label, limit);
}

std::map<std::string, CLIStatus> DetectLocalCLIs(const store::Settings& settings,
                                                 const CLIProbeLimits& limits) {
  const std::string agy_bin = store::TrimmedSetting(settings, "agy_bin");
  const std::string cli_bin = store::TrimmedSetting(settings, "cli_bin");
  const std::string provider(
      ProviderName(NormalizeProvider(store::TrimmedSetting(settings, "ai_provider"))));
  // Joins the settings that change which programs are probed, so editing one of them misses the
  // cache at once. Provider claude with cli_bin "/opt/claude" and no agy_bin gives
  // "|claude|/opt/claude".
  const std::string key = agy_bin + "|" + provider + "|" + cli_bin;

  ProbeCache& cache = probeCache();
  {
    // Held only for the lookup. Probing under it would make other callers wait for the tools, so
    // two callers that both miss each probe, and the later one's result stays.
    std::lock_guard lock(cache.mu);
    if (cache.key == key && !cache.statuses.empty() && base::Now() - cache.filled < limits.cache) {
      return cache.statuses;
    }
  }

  std::map<std::string, CLIStatus> statuses;
  std::mutex statuses_mu;
  {
    // Declared after `statuses` and its mutex, in a block of its own: the jthreads join when it
    // closes, so the map is complete and no longer shared below.
    std::vector<std::jthread> probes;
    for (const LocalCLI& row : LocalCLIs()) {
      probes.emplace_back([&, row] {
        CLIStatus status;
        status.Label = row.Label;
        // An exception that left a thread's function would end the process, so it has to stop
        // here. The label was set first and survives it.
        try {
          if (row.ID == "agy") {
            status = probePath(mcpclient::resolveAgyBin(agy_bin), row.Label, limits.run);
          } else {
            // `cli_bin` is one setting for whichever tool is chosen, so it must not reach the
            // other rows: with provider codex, kimi is still looked up by its own name.
            std::string_view override_name = row.ID == provider ? cli_bin : std::string_view();
            status = probeSingleCLI(row.Bin, override_name, row.Label, limits.run);
          }
        } catch (...) {
          // The tool counts as missing.
          base::LogCaught("tool probe");
        }
        // Taken only to store the row, after the slow run, so the probes do not wait for each
        // other.
        std::lock_guard lock(statuses_mu);
        statuses[std::string(row.ID)] = std::move(status);
      });
    }
  }  // the five probes end here

  std::lock_guard lock(cache.mu);
  cache.key = key;
  // Taken after the probes, so their running time does not use up the cache's lifetime.
  cache.filled = base::Now();
  cache.statuses = statuses;
  return statuses;
}

void ClearCLIProbeCache() {
  ProbeCache& cache = probeCache();
  std::lock_guard lock(cache.mu);
  cache.key.clear();
  // An empty map is never served as a cached result, so the next detection probes again.
  cache.statuses.clear();
}

}  // namespace orvi::ai
