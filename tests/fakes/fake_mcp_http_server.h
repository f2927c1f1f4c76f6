#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/loopback_server.h"

namespace orvi::testing {

// An MCP server over HTTP on a loopback port, in the test process. It
// answers initialize (server "fake-http" version "2.0", instructions "Call
// echo."), the initialized notification (202), tools/list (echo and fail)
// and tools/call (echo gives its arguments as text, fail an error result),
// and misbehaves on demand. Set it up before the first Url() call.
class FakeMcpHttpServer {
 public:
  // A canned answer to one JSON-RPC method.
  struct Reply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::map<std::string, std::string> headers;
  };

  FakeMcpHttpServer();

  // The MCP endpoint, "http://127.0.0.1:<port>/mcp".
  std::string Url() { return server_.Url("/mcp"); }
  LoopbackServer& loopback() { return server_; }

  // initialize hands out this session id, and every later request without
  // it is answered 400.
  void RequireSession(const std::string& id) { session_ = id; }
  // Requests without this header value are answered 401.
  void RequireHeader(const std::string& name, const std::string& value) {
    required_header_ = {name, value};
  }
  // Replies come as an event stream: a progress notification first, then
  // the reply spread over two "data:" lines of one event.
  void ReplyAsEventStream() { event_stream_ = true; }
  // Every reply waits this long first (less when the server closes).
  void Delay(std::chrono::milliseconds d) { delay_ = d; }
  // `method` ("initialize", "tools/list", "tools/call", ...) gets `reply`.
  void Answer(const std::string& method, Reply reply) { canned_[method] = std::move(reply); }
  // `method` gets a response whose body never comes: the connection closes
  // after the head.
  void Drop(const std::string& method) { dropped_.push_back(method); }

  // The JSON-RPC messages received, in order.
  std::vector<nlohmann::ordered_json> Messages() const;
  // The HTTP requests received, in order.
  std::vector<LoopbackServer::Seen> Requests() const { return server_.Requests(); }

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  LoopbackServer server_;
  std::string session_;
  std::pair<std::string, std::string> required_header_;
  bool event_stream_ = false;
  std::chrono::milliseconds delay_{0};
  std::map<std::string, Reply> canned_;
  std::vector<std::string> dropped_;
};

}  // namespace orvi::testing
