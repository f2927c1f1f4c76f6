#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "store/records.h"

namespace orvi::mcpclient {

// Keeps the agy tool's own MCP registry in step with our MCP apps by running
// its "mcp" subcommands (found with resolveAgyBin, given ExpandedEnv). Runs
// of the mirror never overlap: a second waits for the first. Any thread.

// An agy command failed. what() is its trimmed output followed by the
// command's own error in brackets (or that error alone), with the app's
// key, header values and environment values shown as "***".
class AgyMirrorError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// The time one agy command may take before it is killed.
inline constexpr std::chrono::milliseconds kAgyCommandLimit = std::chrono::seconds(10);

// Adds the app to agy's registry (stdio: its command, arguments and
// environment; anything else as HTTP: its address and request headers),
// then enables or disables it by its Enabled flag. Nothing is removed first.
// Throws AgyMirrorError of the first command that failed.
void SyncAgyMCP(std::string_view agy_bin, const store::MCPApp& app,
                std::chrono::milliseconds limit = kAgyCommandLimit);

// Removes the app of that id (trimmed) from agy's registry; a blank id does
// nothing. Throws AgyMirrorError.
void RemoveAgyMCP(std::string_view agy_bin, std::string_view id,
                  std::chrono::milliseconds limit = kAgyCommandLimit);

}  // namespace orvi::mcpclient
