#include "mcpclient/registry_mirror.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "mcpclient/http_transport.h"
#include "mcpclient/tool_launch.h"
#include "store/mcp_args.h"

namespace orvi::mcpclient {
namespace {

// Enough of a complaint to show; the rest is read and dropped.
constexpr std::size_t kOutputKept = 64 * 1024;

std::mutex& mirrorLock() {
  static std::mutex mu;
  return mu;
}

// A value shorter than this is not looked for: a one-character value such as
// "1" would turn every such character of a complaint into "***" and hide
// nothing worth hiding.
constexpr std::size_t kShortestHiddenValue = 4;

std::string hidden(std::string text, std::vector<std::string> secrets) {
  std::erase_if(secrets, [](const std::string& s) { return s.size() < kShortestHiddenValue; });
  // The longest first, so that "Bearer <key>" goes whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    for (std::size_t pos = 0; (pos = text.find(secret, pos)) != std::string::npos; pos += 3) {
      text.replace(pos, secret.size(), "***");
    }
  }
  return text;
}

std::vector<std::string> secretsOf(const store::MCPApp& app) {
  std::vector<std::string> secrets = {app.APIKey, base::TrimSpace(app.APIKey)};
  for (const auto& [name, value] : BuildHeaders(app)) secrets.push_back(value);
  for (const auto& [name, value] : app.Headers) {
    secrets.push_back(value);
    secrets.push_back(base::TrimSpace(value));
  }
  for (const auto& [name, value] : app.Env) secrets.push_back(value);
  // The values of secret arguments (an app secret after "-s"): those that
  // the masked copy of the arguments hides.
  const std::vector<std::string> masked = store::MaskSensitiveArgs(app.Args);
  for (std::size_t i = 0; i < app.Args.size() && i < masked.size(); ++i) {
    if (masked[i] == app.Args[i]) continue;
    // Masked whole, or as "--flag=***".
    const std::string value = masked[i] == store::kMaskedValue
                                  ? app.Args[i]
                                  : app.Args[i].substr(app.Args[i].find('=') + 1);
    secrets.push_back(value);
    secrets.push_back(base::TrimSpace(value));
  }
  return secrets;
}

// Runs agy "mcp" + args with its output and error output together. The
// caller holds the mirror lock.
void runAgyMCP(std::string_view agy_bin, const std::vector<std::string>& args,
               const std::vector<std::string>& secrets, std::chrono::milliseconds limit) {
  base::RunOptions run;
  run.argv = {resolveAgyBin(agy_bin), "mcp"};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.env = ExpandedEnv();
  run.merge_stderr = true;
  run.timeout = limit;
  run.max_output = kOutputKept;
  const base::RunResult result = base::RunProcess(run);
  if (result.Success()) return;
  const std::string error = result.started ? result.status.Describe() : result.start_error;
  const std::string output = base::TrimSpace(result.out);
  if (output.empty()) throw AgyMirrorError(error);
  throw AgyMirrorError(hidden(output, secrets) + " (" + error + ")");
}

std::string lowerFileName(const std::string& command) {
  return base::AsciiLower(std::filesystem::path(command).filename().string());
}

std::vector<std::string> addArgs(const store::MCPApp& app) {
  std::vector<std::string> args;
  if (app.Transport == "stdio") {
    args = {"add", "-t", "stdio"};
    bool own_cache = false;
    for (const auto& [raw_name, value] : app.Env) {
      const std::string name = base::TrimSpace(raw_name);
      if (name.empty()) continue;
      own_cache = own_cache || base::EqualFoldAscii(name, "npm_config_cache");
      args.push_back("--env");
      args.push_back(name + "=" + value);
    }
    const std::string program = lowerFileName(base::TrimSpace(app.Command));
    if (!own_cache && (program == "npx" || program == "npm")) {
      args.push_back("--env");
      args.push_back("npm_config_cache=" + IsolatedNPMCacheDir());
    }
    args.push_back(app.ID);
    args.push_back("--");
    args.push_back(app.Command);
    args.insert(args.end(), app.Args.begin(), app.Args.end());
    return args;
  }
  args = {"add", "-t", "http"};
  for (const auto& [name, value] : BuildHeaders(app)) {
    args.push_back("--header");
    args.push_back(name + ": " + value);
  }
  args.push_back(app.ID);
  args.push_back(app.URL);
  return args;
}

}  // namespace

void SyncAgyMCP(std::string_view agy_bin, const store::MCPApp& app,
                std::chrono::milliseconds limit) {
  const std::vector<std::string> secrets = secretsOf(app);
  std::lock_guard lock(mirrorLock());
  runAgyMCP(agy_bin, addArgs(app), secrets, limit);
  runAgyMCP(agy_bin, {app.Enabled ? "enable" : "disable", app.ID}, secrets, limit);
}

void RemoveAgyMCP(std::string_view agy_bin, std::string_view id, std::chrono::milliseconds limit) {
  const std::string trimmed = base::TrimSpace(id);
  if (trimmed.empty()) return;
  std::lock_guard lock(mirrorLock());
  runAgyMCP(agy_bin, {"remove", trimmed}, {}, limit);
}

}  // namespace orvi::mcpclient
