/*
 * Answers JSON-RPC messages posted to /mcp on a loopback server and can be told to misbehave. Each
 * request goes through handle(), which applies the delay, then the header and session checks, then
 * dropped and canned methods, and last the built-in answers; the first step that fills the
 * response ends the request. Built-in replies leave as plain JSON or, through asEventStream(), as
 * server-sent events. The settings are plain members read without a lock here, so they have to be
 * in place before requests arrive.
 */
#include "fakes/fake_mcp_http_server.h"

#include <algorithm>

namespace orvi::testing {
namespace {

using Json = nlohmann::ordered_json;

Json callResult(const Json& params) {
  const std::string tool = params.value("name", "");
  // Missing arguments become null, so echo then answers with the text "null".
  const Json arguments = params.value("arguments", Json());
  if (tool == "echo") {
    return {{"content", Json::array({{{"type", "text"}, {"text", arguments.dump()}}})}};
  }
  // Reached by "fail" and by unknown names alike.
  return {{"isError", true},
          {"content", Json::array({{{"type", "text"}, {"text", "the tool failed"}}})}};
}

// The reply as one event of two "data:" lines, neither JSON on its own,
// after a progress notification event.
std::string asEventStream(const std::string& reply) {
  // The +1 leaves the comma on the first line: {"jsonrpc":"2.0","id":1, and then "result":{...}}.
  // A reader joins the data lines with a newline, which JSON allows at that place.
  const std::size_t cut = reply.find(",\"result\"");
  const std::size_t at = cut == std::string::npos ? reply.size() / 2 : cut + 1;
  const Json progress = {
      {"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"progress", 1}}}};
  return "event: message\ndata: " + progress.dump() +
         "\n\nevent: message\ndata: " + reply.substr(0, at) + "\ndata: " + reply.substr(at) +
         "\n\n";
}

}  // namespace

FakeMcpHttpServer::FakeMcpHttpServer() {
  server_.Route("POST", "/mcp",
                [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
}

// Gives one entry per request, at the same index as in Requests(). A body that is not JSON becomes
// a discarded value instead of throwing.
std::vector<Json> FakeMcpHttpServer::Messages() const {
  std::vector<Json> out;
  for (const LoopbackServer::Seen& seen : server_.Requests()) {
    out.push_back(Json::parse(seen.body, nullptr, false));
  }
  return out;
}

void FakeMcpHttpServer::handle(const httplib::Request& req, httplib::Response& res) {
  const Json msg = Json::parse(req.body, nullptr, false);
  const std::string method = msg.is_object() ? msg.value("method", "") : "";
  if (delay_.count() > 0) server_.Pause(delay_);
  if (!required_header_.first.empty() &&
      req.get_header_value(required_header_.first) != required_header_.second) {
    res.status = 401;
    res.set_content(R"({"error":"unauthorized"})", "application/json");
    return;
  }
  // initialize is exempt because the client learns the id from its reply. An empty session_ turns
  // the check off.
  if (!session_.empty() && method != "initialize" &&
      req.get_header_value("Mcp-Session-Id") != session_) {
    res.status = 400;
    res.set_content("Bad Request: No valid session ID provided", "text/plain");
    return;
  }
  if (std::find(dropped_.begin(), dropped_.end(), method) != dropped_.end()) {
    // Promises 100 bytes, but the provider fails at once, so the client gets the head and then a
    // closed connection.
    res.set_content_provider(100, "application/json",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  // Comes before the id check, so notifications can have canned answers too.
  if (auto it = canned_.find(method); it != canned_.end()) {
    res.status = it->second.status;
    for (const auto& [name, value] : it->second.headers) res.set_header(name, value);
    res.set_content(it->second.body, it->second.content_type.c_str());
    return;
  }
  if (!msg.contains("id")) {
    res.status = 202;  // a notification
    return;
  }
  // The id goes in before the result, an order that ordered_json keeps and asEventStream() needs
  // for its cut.
  Json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
  const Json params = msg.value("params", Json::object());
  if (method == "initialize") {
    reply["result"] = {{"protocolVersion", "2025-03-26"},
                       {"capabilities", {{"tools", Json::object()}}},
                       {"serverInfo", {{"name", "fake-http"}, {"version", "2.0"}}},
                       {"instructions", "Call echo."}};
    if (!session_.empty()) res.set_header("Mcp-Session-Id", session_);
  } else if (method == "tools/list") {
    reply["result"] = {
        {"tools", Json::array({{{"name", "echo"}, {"description", "Echoes its arguments"}},
                               {{"name", "fail"}}})}};
  } else if (method == "tools/call") {
    reply["result"] = callResult(params);
  } else {
    reply["error"] = {{"code", -32601}, {"message", "no such method"}};
  }
  if (event_stream_) {
    res.set_content(asEventStream(reply.dump()), "text/event-stream");
  } else {
    res.set_content(reply.dump(), "application/json");
  }
}

}  // namespace orvi::testing
