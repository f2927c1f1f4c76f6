#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_platform_server.h"
#include "fakes/loopback_server.h"

namespace orvi::testing {

// How the fake Feishu/Lark open platform behaves.
struct FakeFeishuOptions {
  std::string app_id = "cli_a1b2c3d4e5f60718";
  std::string app_secret = "fake-app-secret";
  // The life of each tenant access token it gives out, in seconds.
  int token_expire_s = 7200;
  // The ClientConfig it hands out with the socket address and in every pong
  // (seconds; the platform's own defaults are 120, 120 and 30).
  int ping_interval_s = 120;
  int reconnect_interval_s = 0;
  int reconnect_nonce_s = 0;
  int reconnect_count = -1;
};

// How one event is sent over the long connection.
struct FakeFeishuPush {
  int parts = 1;          // split over this many frames
  bool reversed = false;  // the pieces last to first
};

// The Feishu/Lark open platform on loopback ports: the REST API (tenant
// access token of an internal app, message create, reply and patch, message
// resources) and the long connection (the endpoint call, the socket with its
// protobuf frames, pongs with the ClientConfig, events and their response
// frames). Every REST request is checked for a token it gave out.
//
// Tests in the same process use the methods; a program (the node test of
// the platform's own client library) uses the control routes on the same
// address: POST /fake/events {"event": envelope, "parts": n} answers
// {"message_id"}; GET /fake/responses/<message_id> waits for that event's
// response frame and answers {"headers", "payload"}; GET /fake/requests
// lists the REST requests ({"method", "path", "authorization", "body"}).
// Thread rule: any thread.
class FakeFeishuServer {
 public:
  explicit FakeFeishuServer(FakeFeishuOptions options = {});
  ~FakeFeishuServer();
  FakeFeishuServer(const FakeFeishuServer&) = delete;
  FakeFeishuServer& operator=(const FakeFeishuServer&) = delete;

  // The base address ("http://127.0.0.1:<port>"), for FEISHU_BASE_URL.
  std::string Url();

  // ---- REST ----

  // The REST requests so far whose path begins with `prefix`.
  std::vector<LoopbackServer::Seen> Requests(const std::string& prefix = "/open-apis/") const;
  // Waits until `n` requests under `prefix` came; false after `timeout`.
  bool WaitRequests(const std::string& prefix, std::size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // How many tokens were given out.
  std::size_t TokensIssued() const;
  // Message sends of this "msg_type" ("interactive", "text") are refused
  // with `code` from now on; 0 accepts them again.
  void RefuseMessages(const std::string& msg_type, long code);
  // Patches of messages are refused with `code` from now on; 0 accepts them
  // again.
  void RefusePatches(long code);
  // The bytes GET .../messages/<message_id>/resources/<key> serves.
  void AddResource(const std::string& message_id, const std::string& key, std::string bytes);

  // ---- the long connection ----

  // How many sockets were opened so far, and waiting for the n-th.
  std::size_t Connections() const;
  bool WaitConnections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Whether every socket opened so far has ended within `timeout`.
  bool WaitAllClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // How many endpoint calls came (the accepted and the refused).
  std::size_t EndpointCalls() const;
  // The endpoint refuses with this code from now on; 0 accepts again.
  void RefuseEndpoint(long code);
  // The ClientConfig's PingInterval from now on (endpoint answers and pongs).
  void SetPingInterval(int seconds);
  // Pings received so far (all sockets), and waiting for the n-th.
  std::size_t Pings() const;
  bool WaitPings(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends `envelope` as one event over the newest socket; its message id.
  // Throws std::runtime_error when no socket is open.
  std::string PushEvent(const nlohmann::ordered_json& envelope, const FakeFeishuPush& how = {});
  // The response frame of the event `message_id`: its payload as JSON with
  // "data" decoded from Base64 into "answer" when present; std::nullopt when
  // none came within `timeout`.
  std::optional<nlohmann::ordered_json> WaitResponse(
      const std::string& message_id, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Cuts the newest socket without a closing handshake.
  void DropSocket();

  struct State;

 private:
  std::shared_ptr<State> state_;
  mutable FakePlatformServer platform_;  // its servers' methods are thread-safe
};

// An "im.message.receive_v1" envelope: a text message of `open_id`
// ("p2p" chat unless `chat_type` says "group", then with one mention).
nlohmann::ordered_json FeishuTextMessageEvent(const std::string& message_id,
                                              const std::string& open_id, const std::string& text,
                                              const std::string& chat_type = "p2p");

// An "im.message.receive_v1" envelope of any message type, `content` being
// the message's content object (sent as JSON text).
nlohmann::ordered_json FeishuMessageEvent(const std::string& message_id, const std::string& open_id,
                                          const std::string& message_type,
                                          const nlohmann::ordered_json& content,
                                          const std::string& chat_type = "p2p");

// A "card.action.trigger" envelope: `open_id` pressed a button whose value
// is `value`.
nlohmann::ordered_json FeishuCardActionEvent(const std::string& open_id,
                                             const nlohmann::ordered_json& value);

}  // namespace orvi::testing
