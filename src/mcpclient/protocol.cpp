/*
 * Builds the JSON-RPC messages an MCP client sends and turns the replies into typed values or
 * text; sending and receiving are left to the callers. The decoders share one scheme: "error" and
 * "result" are read from the reply, null counts as missing, and a value of the wrong type raises
 * base::JsonError. DecodeInitializeReply and DecodeToolsListReply hand an "error" back for the
 * caller to check, whereas ToolResultText throws it as MCPError.
 */
#include "mcpclient/protocol.h"

#include <algorithm>

#include "base/text.h"
#include "store/json_fields.h"

namespace orvi::mcpclient {
namespace {

using base::Json;

// Rebuilds a value with the members of its objects in byte order of their names, at each depth.
// Arrays keep their order, since it carries meaning. Equal messages thus give equal text, in
// whatever order their members were added.
Json sortedMembers(const Json& value) {
  if (value.is_object()) {
    std::vector<std::string> names;
    names.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    Json out = Json::object();
    for (const std::string& name : names) out[name] = sortedMembers(value.at(name));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(sortedMembers(item));
    return out;
  }
  return value;
}

[[noreturn]] void wrongType(std::string_view name) {
  throw base::JsonError("The JSON member \"" + std::string(name) +
                        "\" has a value of the wrong type.");
}

// An object member read as raw JSON; std::nullopt when missing or null.
std::optional<Json> member(store::JsonReader& reader, std::string_view name) {
  std::optional<Json> value;
  reader.Optional(name, value);
  return value;
}

std::optional<RPCError> readError(store::JsonReader& reply) {
  std::optional<Json> error = member(reply, "error");
  if (!error) return std::nullopt;
  if (!error->is_object()) wrongType("error");
  store::JsonReader in(*error);
  RPCError e;
  in.Int("code", e.code);
  in.Text("message", e.message);
  return e;
}

// The reply's "result" object; an empty object when it is missing or null.
Json readResult(store::JsonReader& reply) {
  std::optional<Json> result = member(reply, "result");
  if (!result) return Json::object();
  if (!result->is_object()) wrongType("result");
  return *result;
}

struct CallReply {
  std::optional<RPCError> error;
  bool is_error = false;
  std::vector<std::string> texts;
};

// Gives nothing when the text is not JSON or a member has the wrong type. One malformed content
// part therefore discards the parts read before it, and ToolResultText falls back to the whole
// text.
std::optional<CallReply> decodeCallReply(std::string_view text) {
  std::optional<Json> parsed = base::TryParse(text);
  if (!parsed) return std::nullopt;
  try {
    store::JsonReader reply(*parsed);
    CallReply out;
    out.error = readError(reply);
    Json result = readResult(reply);
    store::JsonReader in(result);
    in.Bool("isError", out.is_error);
    std::optional<Json> content = member(in, "content");
    if (content) {
      if (!content->is_array()) wrongType("content");
      for (const Json& part : *content) {
        store::JsonReader p(part);
        std::string type, part_text;
        p.Text("type", type);
        p.Text("text", part_text);
        out.texts.push_back(std::move(part_text));
      }
    }
    return out;
  } catch (const base::JsonError&) {
    return std::nullopt;
  }
}

std::string capped(std::string text) {
  if (text.size() <= kMaxToolResultBytes) return text;
  // The marker is added after the cut, so a capped text can exceed kMaxToolResultBytes by the
  // marker's 15 bytes.
  return base::TruncateBytes(text, kMaxToolResultBytes) + "\n...(truncated)";
}

}  // namespace

Json ToJson(const ProbeResult& r) {
  store::JsonWriter w;
  w.Bool("ok", r.OK);
  w.Text("serverInfo", r.ServerInfo);
  w.Text("instructions", r.Instructions);
  w.Optional("tools", r.Tools);
  w.Text("error", r.Error, store::IfEmpty::Omit);
  return w.Take();
}

std::string WireText(const Json& message) {
  return base::Dump(sortedMembers(message));
}

Json InitializeRequest(std::string_view client_version) {
  return {{"id", 1},
          {"jsonrpc", "2.0"},
          {"method", "initialize"},
          {"params",
           {{"capabilities", Json::object()},
            {"clientInfo", {{"name", "orvi"}, {"version", client_version}}},
            {"protocolVersion", kProtocolVersion}}}};
}

Json InitializedNotification() {
  // There is no "id" member: in JSON-RPC that makes the message a notification, to which no reply
  // is due.
  return {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
}

Json ToolsListRequest(std::int64_t id, const std::optional<std::string>& cursor) {
  // The params object is sent even when it is empty. A cursor is added only when the caller
  // continues a list from an earlier page.
  Json params = Json::object();
  if (cursor) params["cursor"] = *cursor;
  return {{"id", id}, {"jsonrpc", "2.0"}, {"method", "tools/list"}, {"params", params}};
}

Json ToolsCallRequest(std::string_view tool, const Json& arguments) {
  // The fixed id 2 differs from the 1 of initialize, and CallToolHTTP makes one call per session,
  // so its requests do not share an id. Arguments that are not an object, null included, go out as
  // an empty object.
  return {{"id", 2},
          {"jsonrpc", "2.0"},
          {"method", "tools/call"},
          {"params",
           {{"arguments", arguments.is_object() ? arguments : Json::object()}, {"name", tool}}}};
}

std::string RPCErrorText(const RPCError& e) {
  return "MCP 错误 (" + std::to_string(e.code) + "): " + e.message;
}

InitializeReply DecodeInitializeReply(const Json& reply) {
  store::JsonReader in(reply);
  InitializeReply out;
  out.error = readError(in);
  // For a reply that carries only an error this is an empty object, so error replies pass through
  // the same reads as successful ones.
  Json result = readResult(in);
  store::JsonReader r(result);
  if (std::optional<Json> info = member(r, "serverInfo")) {
    if (!info->is_object()) wrongType("serverInfo");
    store::JsonReader s(*info);
    s.Text("name", out.server_name);
    s.Text("version", out.server_version);
  }
  r.Text("instructions", out.instructions);
  return out;
}

ToolsListReply DecodeToolsListReply(const Json& reply) {
  store::JsonReader in(reply);
  ToolsListReply out;
  out.error = readError(in);
  Json result = readResult(in);
  store::JsonReader r(result);
  r.List("tools", out.tools);
  r.Text("nextCursor", out.next_cursor);
  return out;
}

std::string ServerInfoText(const InitializeReply& reply) {
  const std::string name = base::TrimSpace(reply.server_name);
  const std::string version = base::TrimSpace(reply.server_version);
  // "files" and "1.2" give "files v1.2". When one of them is blank the other stands alone, and two
  // blanks give an empty text.
  if (!name.empty() && !version.empty()) return name + " v" + version;
  return name.empty() ? version : name;
}

std::string ToolResultText(std::string_view reply_text) {
  std::optional<CallReply> reply = decodeCallReply(reply_text);
  // Not a reply we can read: the text itself is the result (within the cap,
  // as every result is).
  if (!reply) return capped(std::string(reply_text));
  // The protocol error goes first: a reply with both an error and content throws, and its content
  // is not used.
  if (reply->error) throw MCPError(RPCErrorText(*reply->error));
  std::string joined;
  for (const std::string& part : reply->texts) {
    if (base::TrimSpace(part).empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += part;
  }
  std::string text = base::TrimSpace(joined);
  // When no part has any text, the JSON of the whole reply becomes the result, so that data in
  // other members still reaches the caller.
  if (text.empty()) text = std::string(reply_text);
  text = capped(std::move(text));
  // Comes last so that the tool's own text, joined and capped like a normal result, becomes the
  // message of the exception.
  if (reply->is_error) throw MCPError(text);
  return text;
}

}  // namespace orvi::mcpclient
