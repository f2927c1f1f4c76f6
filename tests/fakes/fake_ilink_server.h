#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/loopback_server.h"

namespace orvi::testing {

// The WeChat iLink bot API and its media CDN on a loopback port: QR codes
// and their login status, the long poll "getupdates", "sendmessage", and
// AES-128-ECB encrypted blobs under /c2c/download. A test scripts what the
// login status and the polls answer; every poll and send is checked for the
// headers the platform wants. Thread rule: any thread.
class FakeILinkServer {
 public:
  using Json = nlohmann::ordered_json;

  FakeILinkServer();
  // Wakes every held request first.
  ~FakeILinkServer();
  FakeILinkServer(const FakeILinkServer&) = delete;
  FakeILinkServer& operator=(const FakeILinkServer&) = delete;

  // "http://127.0.0.1:<port>": the API base and the CDN base.
  std::string Url();

  // ---- login ----

  // The content of QR code number `n` (1, 2, ...): the login address.
  std::string LoginAddress(int n) const;
  // How many QR codes were handed out.
  std::size_t QRCodes() const;
  // The next status answers, in order; with none queued the answer is
  // {"status": "wait"}.
  void QueueLoginStatus(Json reply);
  // Login status requests answered so far, and waiting for the n-th.
  std::size_t StatusRequests() const;
  bool WaitStatusRequests(std::size_t n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // A "confirmed" status for `token` naming this server as the base.
  Json Confirmed(const std::string& token, const std::string& user_id = "wx-owner");

  // ---- polling and sending ----

  // The token polls and sends must carry.
  void SetToken(const std::string& token);
  // Messages for the next poll (each an iLink message object).
  void QueueMessages(std::vector<Json> msgs);
  // The whole reply of the next poll instead (e.g. {"errcode": -14}).
  void QueuePollReply(Json reply);
  // Polls are held until Release (a poll in flight); false releases.
  void HoldPolls(bool hold);
  // How long a poll waits for messages before it answers empty, and the
  // "longpolling_timeout_ms" it names.
  void SetPollWait(std::chrono::milliseconds wait);
  // Polls answered so far (and those being held), waiting for the n-th.
  std::size_t Polls() const;
  bool WaitPolls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Requests that lacked or had wrong headers (names the first problem).
  std::vector<std::string> HeaderProblems() const;
  // The bodies of "sendmessage" requests, and waiting for the n-th.
  std::vector<Json> Sent() const;
  bool WaitSent(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // ---- the media CDN ----

  // Serves `plain` encrypted with the 16-byte `key` under
  // /c2c/download?encrypted_query_param=<param>.
  void AddMedia(const std::string& param, const std::string& plain, const std::string& key);
  // Serves `bytes` as they are under that address.
  void AddRawMedia(const std::string& param, std::string bytes);
  // Downloads of blobs it does not hold answer 404 with a JSON error body.
  // How many downloads came.
  std::size_t MediaRequests() const;

  // A text message from `from` with the given context token.
  static Json TextMessage(const std::string& from, const std::string& text,
                          const std::string& context_token = "ctx-1", int message_type = 1);

  struct State;

 private:
  // POST /__fake/confirm {"token", "user_id"?} queues a "confirmed" login
  // status; POST /__fake/messages {"from", "text", "context_token"?} queues
  // a text for the next poll; GET /__fake/state gives the counts, the
  // header problems and the sent bodies.
  void addControlRoutes();

  std::shared_ptr<State> state_;
  LoopbackServer server_;
};

}  // namespace orvi::testing
