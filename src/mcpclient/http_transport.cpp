/*
 * Speaks JSON-RPC with an MCP server over HTTP POST. A probe and a tool call take the same path:
 * an RPCSession is made from the app's URL and headers, initialize is posted, the session id from
 * its response is stored in the session, and the initialized notification and the actual request
 * follow with that id. Reply bodies go through decodeMCPPayload, which unwraps event streams,
 * before the protocol functions read them. The probe reports failures in its result, while the
 * call throws MCPError.
 */
#include "mcpclient/http_transport.h"

#include <optional>
#include <vector>

#include "base/text.h"

namespace orvi::mcpclient {
namespace {

using base::Json;

// A CR or LF in a value would end the header line and let the rest pass as another header. The
// length 3 is given because a string_view made from the bare literal would end at the NUL and
// leave it out of the search.
bool carriable(std::string_view name, std::string_view value) {
  return base::IsHttpToken(name) &&
         value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string statusText(long status) {
  return std::to_string(status);
}

// At most the first `n` characters of the trimmed body.
std::string bodyExcerpt(std::string_view body, std::size_t n) {
  return base::TruncateRunes(base::TrimSpace(body), n);
}

std::string sessionIdOf(const base::HttpResponse& response) {
  return base::TrimSpace(response.headers.Get("Mcp-Session-Id").value_or(""));
}

std::string contentTypeOf(const base::HttpResponse& response) {
  return response.headers.Get("Content-Type").value_or("");
}

// The last reply event, else the last JSON event, of an event stream.
std::optional<std::string> eventStreamPayload(std::string_view body) {
  std::optional<std::string> last_reply;
  std::optional<std::string> last_json;
  std::vector<std::string> data;
  // Ends the event collected so far: its data lines are joined by newlines and kept only when they
  // parse as JSON. An object with "result" or "error" is also remembered as a reply, so a
  // notification that comes after the reply does not displace it.
  auto flush = [&] {
    if (data.empty()) return;
    std::string joined;
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += data[i];
    }
    data.clear();
    std::string text = base::TrimSpace(joined);
    if (text.empty() || text == "[DONE]") return;
    std::optional<Json> value = base::TryParse(text);
    if (!value) return;
    if (value->is_object() && (base::FindMember(*value, "result") != nullptr ||
                               base::FindMember(*value, "error") != nullptr)) {
      last_reply = text;
    }
    last_json = std::move(text);
  };
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (base::TrimSpace(line).empty()) {
      flush();
      continue;
    }
    if (!line.starts_with("data:")) continue;  // event:, id:, comments and the rest
    std::string payload = base::TrimSpace(line.substr(5));
    if (payload.empty() || payload == "[DONE]") continue;
    // A line that is JSON by itself ends its event at once, so messages without a blank line
    // between them stay apart. JSON spread over lines, such as {"id":1, and then "result":{}},
    // parses only once it is joined at the blank line.
    const bool whole = base::TryParse(payload).has_value();
    data.push_back(std::move(payload));
    if (whole) flush();
  }
  // The last event may lack its closing blank line, for example when the body was cut short.
  flush();
  return last_reply ? last_reply : last_json;
}

// A caller's client, or one of our own with the operation's time limit.
class ClientChoice {
 public:
  // client_ may point at own_ in this same object, so a copy would still point into the first one.
  // The object must outlive the RPCSession that borrows its client.
  ClientChoice(const base::HttpClient* given, std::chrono::milliseconds timeout)
      : own_(timeout), client_(given != nullptr ? given : &own_) {}
  const base::HttpClient& get() const { return *client_; }

 private:
  base::HttpClient own_;
  const base::HttpClient* client_;
};

}  // namespace

std::map<std::string, std::string> BuildHeaders(const store::MCPApp& app) {
  std::map<std::string, std::string> headers;
  for (const auto& [raw_name, raw_value] : app.Headers) {
    std::string name = base::TrimSpace(raw_name);
    std::string value = base::TrimSpace(raw_value);
    if (name.empty() || value.empty() || !carriable(name, value)) continue;
    // Raw names that are equal once trimmed share one entry, and the later one replaces the
    // earlier.
    headers[name] = value;
  }
  const std::string key = base::TrimSpace(app.APIKey);
  if (key.empty() || app.AuthType == "none") return headers;
  std::string name = base::TrimSpace(app.AuthHeader);
  if (name.empty()) name = "Authorization";
  std::string value = key;
  // For "bearer" on the Authorization header, the key "abc" goes out as "Bearer abc", and "bearer
  // abc" stays as it is. Under another header name, or with another type, the key is sent bare.
  if (app.AuthType == "bearer" && base::EqualFoldAscii(name, "Authorization") &&
      !base::AsciiLower(key).starts_with("bearer ")) {
    value = "Bearer " + key;
  }
  // Tested before the erase, so a key that cannot be sent leaves an extra header of the same name
  // in place.
  if (!carriable(name, value)) return headers;
  // Sent under one name only: the key's entry, not an extra header in
  // another letter case beside it.
  std::erase_if(headers,
                [&name](const auto& entry) { return base::EqualFoldAscii(entry.first, name); });
  headers[name] = value;
  return headers;
}

base::HttpResponse postRPC(const CallContext& ctx, const RPCSession& session, const Json& message) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = session.url;
  request.headers.Set("Content-Type", "application/json");
  request.headers.Set("Accept", "application/json, text/event-stream");
  for (const auto& [name, value] : session.headers) request.headers.Set(name, value);
  if (!session.session_id.empty()) request.headers.Set("Mcp-Session-Id", session.session_id);
  request.body = WireText(message);
  request.deadline = ctx.deadline;
  request.stop = ctx.stop;
  request.max_body = kMaxReplyBody;
  // A server may hold an event stream open after its reply. What had arrived when the read failed
  // can already contain that reply, so it is kept for decoding.
  request.partial_body = base::PartialBody::Keep;
  return session.client->Send(request);
}

std::string decodeMCPPayload(std::string_view content_type, std::string_view body) {
  const std::string trimmed = base::TrimSpace(body);
  if (trimmed.empty()) throw MCPError("empty MCP response");
  // The start of the body is looked at as well, for event streams sent under another content type.
  // In the other direction, plain JSON labelled as a stream yields no event and is taken by the
  // test of the whole body below.
  const bool event_stream =
      base::AsciiLower(content_type).find("text/event-stream") != std::string::npos ||
      trimmed.starts_with("event:") || trimmed.starts_with("data:");
  if (event_stream) {
    if (std::optional<std::string> payload = eventStreamPayload(body)) return *payload;
  }
  if (base::TryParse(trimmed)) return trimmed;
  throw MCPError("非 JSON MCP 响应: " + base::TruncateRunes(trimmed, 180));
}

ProbeResult probeHTTP(const CallContext& ctx, const base::HttpClient* client,
                      const store::MCPApp& app) {
  const ClientChoice http(client, kHTTPProbeTimeout);
  RPCSession rpc{&http.get(), app.URL, BuildHeaders(app), ""};
  ProbeResult result;
  base::HttpResponse init;
  try {
    init = postRPC(ctx, rpc, InitializeRequest(kHTTPProbeClientVersion));
  } catch (const base::HttpError& e) {
    result.Error = std::string("连接失败：") + e.what();
    return result;
  }
  // Has to come before the general test for 400 and above, which would also match and hide the
  // hint about the key.
  if (init.status == 401 || init.status == 403) {
    result.Error = "鉴权失败（HTTP " + statusText(init.status) + "），请检查 API Key 或 Header";
    return result;
  }
  if (init.status >= 400) {
    result.Error =
        "MCP 服务返回 HTTP " + statusText(init.status) + ": " + bodyExcerpt(init.body, 180);
    return result;
  }
  InitializeReply reply;
  try {
    const std::string payload = decodeMCPPayload(contentTypeOf(init), init.body);
    // The inner handler is for JSON of the wrong shape, which gets a parse message. A body that
    // holds no JSON throws MCPError from the line above and keeps its own text.
    try {
      reply = DecodeInitializeReply(base::Parse(payload));
    } catch (const base::JsonError& e) {
      result.Error = std::string("解析 initialize 响应失败: ") + e.what();
      return result;
    }
  } catch (const MCPError& e) {
    result.Error = e.what();
    return result;
  }
  if (reply.error) {
    result.Error = RPCErrorText(*reply.error);
    return result;
  }
  // Set before the next post, because postRPC sends the id only when the session holds one. A
  // server that names none leaves it empty, and the header is then left out.
  rpc.session_id = sessionIdOf(init);
  result.ServerInfo = ServerInfoText(reply);
  try {
    postRPC(ctx, rpc, InitializedNotification());
  } catch (const base::HttpError&) {
    // The notification's outcome is not looked at.
  }

  std::vector<store::MCPTool> tools;
  try {
    base::HttpResponse listed = postRPC(ctx, rpc, ToolsListRequest(2, std::nullopt));
    if (listed.status < 400) {
      tools =
          DecodeToolsListReply(base::Parse(decodeMCPPayload(contentTypeOf(listed), listed.body)))
              .tools;
    }
  } catch (const orvi::Error&) {
    // A probe that got this far succeeds, with no tools.
    tools.clear();
  }
  result.OK = true;
  result.Instructions = base::TrimSpace(reply.instructions);
  result.Tools = std::move(tools);
  return result;
}

std::string CallToolHTTP(const CallContext& ctx, std::string_view tool, const Json& arguments,
                         const base::HttpClient* client, const store::MCPApp& app) {
  if (app.Transport != "http" || base::TrimSpace(app.URL).empty()) {
    throw MCPError("仅支持 HTTP MCP 应用工具调用");
  }
  const ClientChoice http(client, kHTTPCallTimeout);
  RPCSession rpc{&http.get(), app.URL, BuildHeaders(app), ""};
  base::HttpResponse init;
  try {
    init = postRPC(ctx, rpc, InitializeRequest(kHTTPCallClientVersion));
  } catch (const base::HttpError& e) {
    throw MCPError(std::string("MCP 初始化连接失败: ") + e.what());
  }
  // Unlike the probe, a call does not decode the initialize body; the status and the session id
  // are what it takes from this response.
  if (init.status >= 400) {
    throw MCPError("MCP initialize 返回 HTTP " + statusText(init.status) + ": " +
                   bodyExcerpt(init.body, 160));
  }
  rpc.session_id = sessionIdOf(init);
  try {
    postRPC(ctx, rpc, InitializedNotification());
  } catch (const base::HttpError&) {
    // The notification's outcome is not looked at.
  }
  base::HttpResponse called;
  try {
    called = postRPC(ctx, rpc, ToolsCallRequest(tool, arguments));
  } catch (const base::HttpError& e) {
    throw MCPError(std::string("MCP tools/call 失败: ") + e.what());
  }
  if (called.status >= 400) {
    throw MCPError("MCP tools/call 返回 HTTP " + statusText(called.status) + ": " +
                   bodyExcerpt(called.body, 180));
  }
  // A body without JSON already throws in decodeMCPPayload. The raw-text fallback in
  // ToolResultText is therefore met here only by JSON of an unexpected shape, such as a "result"
  // that is a number.
  return ToolResultText(decodeMCPPayload(contentTypeOf(called), called.body));
}

}  // namespace orvi::mcpclient
