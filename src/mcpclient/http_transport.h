#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/json.h"
#include "mcpclient/protocol.h"
#include "store/records.h"

namespace orvi::mcpclient {

// MCP over HTTP: every JSON-RPC message is the body of one POST to the app's
// address, and the reply is a JSON body or an event stream. Each operation
// opens a session of its own (initialize, the initialized notification, one
// request) and keeps nothing afterwards. Any thread.

// The time limit per request of the client an operation makes for itself
// when the caller gives none.
inline constexpr std::chrono::milliseconds kHTTPProbeTimeout = std::chrono::seconds(18);
inline constexpr std::chrono::milliseconds kHTTPCallTimeout = std::chrono::seconds(25);
// The most of a reply body that is read.
inline constexpr std::size_t kMaxReplyBody = 4 * 1024 * 1024;

// The app's request headers: its extra headers trimmed (blank names or
// values left out) and the authentication header, which wins over an extra
// header of the same name in any letter case. Entries that HTTP cannot carry
// (a name that is not a token, a value with CR, LF or NUL) are left out, so
// that a value from an app record can never add header lines. The one
// source of an app's headers: the HTTP transport, the agy registry mirror
// and the MCP configuration of a local agent tool.
std::map<std::string, std::string> BuildHeaders(const store::MCPApp& app);

// Where the messages of one MCP session go. `client` is borrowed and must
// outlive every post.
struct RPCSession {
  const base::HttpClient* client = nullptr;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string session_id;  // empty until the server named one
};

// One POST of `message`: Content-Type and Accept first, then the session's
// headers, then Mcp-Session-Id when the session has an id (each replacing the
// one before of the same name). At most 4 MiB of the body is read; a failure
// while reading keeps what came. Throws base::HttpError when no response
// came.
base::HttpResponse postRPC(const CallContext& ctx, const RPCSession& session,
                           const base::Json& message);

// The JSON text of the reply in a body: of an event stream the last event
// that is a reply (or else the last JSON event), otherwise the whole body.
// Throws MCPError ("empty MCP response", "非 JSON MCP 响应: %.180s").
std::string decodeMCPPayload(std::string_view content_type, std::string_view body);

// The HTTP probe: initialize, the notification and one tools/list. Never
// fails; a tool list that cannot be had is an empty one. `client` may be
// null (a client with kHTTPProbeTimeout is used).
ProbeResult probeHTTP(const CallContext& ctx, const base::HttpClient* client,
                      const store::MCPApp& app);

// Calls one tool of an app whose transport is exactly "http" and whose
// address is not blank; `client` may be null (kHTTPCallTimeout). Throws
// MCPError.
std::string CallToolHTTP(const CallContext& ctx, std::string_view tool, const base::Json& arguments,
                         const base::HttpClient* client, const store::MCPApp& app);

}  // namespace orvi::mcpclient
