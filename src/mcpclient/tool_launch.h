#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::base {
class Child;
}

namespace orvi::mcpclient {

// Finding and starting outside tools (stdio MCP servers, npx, the agent
// tools): where their programs usually live, the environment their children
// get, and the npm download cache of our own. Nothing here reports a
// failure. Thread-safe.

// The user's home folder ($HOME, else the password database); std::nullopt
// when neither names one.
std::optional<std::string> UserHomeDir();

// The folders every search tries after the per-user ones, in order.
const std::vector<std::string>& SystemToolFolders();

// Of the entries E of `home`/.nvm/versions/node (dot-entries included) for
// which `home`/.nvm/versions/node/E/`rel` exists (a folder or a dangling
// link counts), the path of the last in byte order of E (so v9.11.2 comes
// after v22.3.0); std::nullopt when there is none.
std::optional<std::string> LastNodeVersionMatch(const std::string& home, const std::string& rel);

// `env` with the entry named exactly PATH widened in front by `folders`
// (joined by ":"), in its place; without one, "PATH=" + the folders is
// appended.
std::vector<std::string> WithSearchFolders(const std::vector<std::string>& env,
                                           const std::vector<std::string>& folders);

// The program file for a command name: empty for a blank name; an absolute
// path unchanged; else the name in ~/.local/bin or ~/.volta/bin (a file, not
// a folder), else the newest match under ~/.nvm, else in the system folders,
// else along PATH; otherwise the trimmed name itself (starting it then fails
// as not found).
std::string ResolveBin(std::string_view name);

// The agy program for the setting `agy_bin`: ResolveBin of the trimmed
// setting, or of "agy" when it is blank. Every start of agy and its probe use
// this one resolver, so a tool shown as available also starts.
std::string resolveAgyBin(std::string_view agy_bin);

// The isolated npm cache: <base>/cache/npm, where base is the trimmed
// ORVI_HOME when not empty, else ~/.orvi, else "orvi-bot" in the temporary
// folder. Created (mode 0755, with parents) on every call.
std::string IsolatedNPMCacheDir();

// Empties the isolated npm cache (removes and re-creates the folder). Two
// wipes never overlap.
void CleanIsolatedNPMCache();

// True when what npm printed (an error text) names a damaged npm cache.
bool isNPMCacheError(std::string_view text);

// The environment for a child that may run npm: ours with PATH widened by
// the tool folders, any npm_config_cache entry dropped, then the isolated
// cache and npm's update notice, funding and audit switched off. Entries a
// caller appends later win over these (see base::DedupEnv).
std::vector<std::string> ExpandedEnv();

// Kills (SIGKILL, no request first) the child alone, not what it started;
// nothing for none or a child that never started.
void KillProcessGroup(base::Child* child);

}  // namespace orvi::mcpclient
