#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_platform_server.h"

namespace orvi::testing {

// Slack on loopback ports: the Web API under "/api/<method>" (a JSON or form
// body, the token as bearer or as the "token" parameter) with auth.test,
// apps.connections.open, chat.postMessage and chat.update, and the Socket
// Mode endpoint that apps.connections.open hands out, which greets each
// connection with "hello", sends envelopes, records what the app writes
// back (its acknowledgements) and can send "disconnect" or cut the
// connection. Tokens it does not know get "invalid_auth". Posted messages are
// kept with their blocks (an update replaces both); blocks that Block Kit
// would refuse get "invalid_blocks". Private files are served under
// "/api/files-pri/" to the bot token only. Control routes for
// programs that start it as a process: POST "/__fake/envelope" ({type,
// payload}; answers {envelope_id}), GET "/__fake/ack/<envelope_id>" (waits
// for its acknowledgement; answers {acknowledged}), POST "/__fake/disconnect",
// GET "/__fake/frames", GET "/__fake/message?channel=&ts=" and GET
// "/__fake/calls". Thread rule: any thread.
class FakeSlackServer {
 public:
  using Json = nlohmann::ordered_json;

  struct App {
    std::string bot_token;
    std::string app_token;
    std::string team = "Orvi Test Team";
    std::string bot_user_id = "UORVIBOT";
    std::string bot_name = "orvi";
  };

  struct Call {
    std::string method;
    std::string token;
    Json params;  // object
  };

  explicit FakeSlackServer(App app);
  ~FakeSlackServer();
  FakeSlackServer(const FakeSlackServer&) = delete;
  FakeSlackServer& operator=(const FakeSlackServer&) = delete;

  // "http://127.0.0.1:<port>/api"; starts serving.
  std::string ApiBase() { return platform_.Url("/api"); }
  // Another app whose tokens are accepted.
  void AddApp(App app);
  // The error code of a refused token; "{token}" in it stands for the token.
  void SetInvalidAuthError(std::string text);
  // apps.connections.open hands out this address instead of its own.
  void SetSocketUrl(std::string url);
  // Upgrades from now on are refused with this status (0: accepted again).
  void RefuseUpgrades(int status);

  // Connections opened so far, and waiting for the n-th.
  std::size_t Connections() const;
  void WaitConnections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until a connection to the address apps.connections.open handed out
  // last is open: a change that asks for a new address while an earlier one
  // is still being dialled may leave that earlier one undialled.
  void WaitConnectedToNewestAddress(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Whether every connection has ended within `timeout`.
  bool WaitAllClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Sends an envelope with a fresh id on the newest connection; the id.
  // Throws std::runtime_error when no connection is open.
  std::string SendEnvelope(const std::string& type, const Json& payload);
  // Sends a raw text frame on the newest connection.
  void SendFrame(const std::string& text);
  // {"type":"disconnect"} on the newest connection.
  void SendDisconnect();
  // Cuts the newest connection without a closing handshake.
  void DropConnection();

  // The text frames received on all connections, in order.
  std::vector<std::string> Frames() const;
  // Waits for the acknowledgement {"envelope_id": id}; false when none came
  // within `timeout`.
  bool WaitAck(const std::string& envelope_id,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // A file of a message; its url_private_download.
  std::string AddFile(const std::string& name, std::string bytes);
  // The Authorization header of each file request, in order.
  std::vector<std::string> FileRequests() const;

  // A message as it stands now ({"text", "blocks" when it has any,
  // "thread_ts" when posted into a thread}); std::nullopt when none has that ts.
  std::optional<Json> Message(const std::string& channel, const std::string& ts) const;

  std::vector<Call> Calls(const std::string& method = "") const;
  std::vector<Call> WaitForCalls(const std::string& method, std::size_t n,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  using Peer = FakeWebSocketServer::Peer;

  void serve(const std::string& method, const httplib::Request& req, httplib::Response& res);
  void accept(std::stop_token stop);
  void read(std::shared_ptr<Peer> peer, std::stop_token stop);
  std::shared_ptr<Peer> newest() const;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<App> apps_;
  std::string invalid_auth_ = "invalid_auth";
  std::optional<std::string> socket_url_;
  std::string newest_target_;  // of the address handed out last
  std::vector<std::shared_ptr<Peer>> peers_;
  std::vector<std::string> frames_;
  std::vector<Call> calls_;
  std::map<std::pair<std::string, std::string>, Json> messages_;  // by channel and ts
  std::map<std::string, std::string> files_;                      // by path
  std::vector<std::string> file_requests_;
  int next_envelope_ = 1;
  int next_file_ = 1;
  int next_ts_ = 1;
  std::vector<std::jthread> readers_;  // guarded by mu_
  std::jthread acceptor_;
  // Last, so that its servers stop before the fields their handlers use go;
  // the threads above are joined before it stops.
  FakePlatformServer platform_;
};

}  // namespace orvi::testing
