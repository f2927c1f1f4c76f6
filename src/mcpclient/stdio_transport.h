#pragma once

#include <chrono>
#include <string_view>

#include "base/json.h"
#include "mcpclient/protocol.h"
#include "store/records.h"

namespace orvi::mcpclient {

// MCP over a child's standard input and output: each operation starts the
// app's command (Command, Args, Env) afresh, exchanges JSON lines with it and
// kills it at the end, whatever happened. Operations run on the caller's
// thread and may run at the same time.

// Time limits of one stdio session (tests shorten them).
struct StdioLimits {
  std::chrono::milliseconds session{std::chrono::seconds(30)};
  // When the program's file name is exactly "npx" (any case): its first run
  // downloads the server.
  std::chrono::milliseconds npx_session{std::chrono::seconds(90)};
  // How long the error output is still awaited once the child's output has
  // ended, so that an early exit can say why.
  std::chrono::milliseconds error_output_grace{std::chrono::milliseconds(200)};
};

// The handshake and up to 5 pages of tools. Never fails: a failure is a
// result with OK false and Error set. After an npm cache failure the cache is
// wiped and the probe made once more.
ProbeResult ProbeStdio(const CallContext& ctx, const store::MCPApp& app,
                       const StdioLimits& limits = {});

// Calls one tool and gives its result text (see ToolResultText); `arguments`
// that are not an object are sent as {}. After an npm cache failure the cache
// is wiped and the call made once more. Throws MCPError.
std::string CallToolStdio(const CallContext& ctx, std::string_view tool,
                          const base::Json& arguments, const store::MCPApp& app,
                          const StdioLimits& limits = {});

}  // namespace orvi::mcpclient
