#pragma once

#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/json.h"
#include "mcpclient/protocol.h"
#include "store/records.h"

namespace orvi::mcpclient {

// The two entry points that reach an app over whichever transport it uses.
// Any thread; nothing is kept between calls.

// Probes a stored app: transport exactly "stdio" through its command,
// exactly "http" over HTTP (`client` may be null: one with an 18 s limit per
// request is used); any other transport succeeds at once with the app's
// stored tools, contacting nothing. Never fails.
ProbeResult ProbeHTTP(const CallContext& ctx, const base::HttpClient* client,
                      const store::MCPApp& app);

// Calls one tool: a transport that reads "stdio" (trimmed, any case) through
// the app's command, anything else over HTTP (`client` may be null: 25 s
// per request). Gives the tool's result text. Throws MCPError.
std::string CallTool(const CallContext& ctx, std::string_view tool, const base::Json& arguments,
                     const base::HttpClient* client, const store::MCPApp& app);

}  // namespace orvi::mcpclient
