#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/test_certificate.h"

namespace orvi::testing {

// One frame as the fake received it.
struct WsFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string data;    // the payload; for Close the reason
  int close_code = 0;  // for Close
};

// How the fake answers the upgrade requests that arrive after it is set.
struct WsScript {
  // Answer the upgrade with this HTTP status instead of accepting it.
  int refuse_status = 0;
  // Wait this long before answering the upgrade.
  std::chrono::milliseconds accept_delay{0};
  // False: never read from the connection, so that pings and a close go
  // unanswered (a half-open peer).
  bool read = true;
  // Text frames sent right after the upgrade (a platform's "hello").
  std::vector<std::string> greeting;
};

// A WebSocket server on 127.0.0.1 at a free port, plain or TLS, for tests of
// the WebSocket client and of the channels that use it: a test waits for each
// connection, sends frames, pings, closes or cuts it, and sees every frame it
// received. Runs on a network thread of its own from construction on; the
// destructor cuts every connection and joins the thread. Thread rule: any
// thread; peers must not be used after the server is gone.
class FakeWebSocketServer {
 public:
  class Peer;

  FakeWebSocketServer();
  // wss with the server certificate of `cert` (which must outlive the server).
  explicit FakeWebSocketServer(const TestCertificate& cert);
  ~FakeWebSocketServer();
  FakeWebSocketServer(const FakeWebSocketServer&) = delete;
  FakeWebSocketServer& operator=(const FakeWebSocketServer&) = delete;

  void SetScript(WsScript script);

  int port() const;
  // "ws://127.0.0.1:<port>" (or wss) + target.
  std::string Url(const std::string& target = "/") const;

  // The next connection that was upgraded, in order of arrival. Throws
  // std::runtime_error when none comes within `timeout`.
  std::shared_ptr<Peer> NextPeer(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // How many upgrade requests arrived so far, refused ones included.
  std::size_t Upgrades() const;
  // Waits until `n` upgrade requests have arrived; false when `timeout`
  // passes first.
  bool WaitUpgrades(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One accepted connection. Sends, pings, Close and Drop are carried out in the
// order they are asked for.
class FakeWebSocketServer::Peer {
 public:
  virtual ~Peer() = default;

  // The upgrade request's target (path and query) and one of its headers.
  virtual std::string Target() const = 0;
  virtual std::string Header(const std::string& name) const = 0;
  // The server name the client sent in the TLS handshake; "" for none.
  virtual std::string ServerName() const = 0;

  virtual void SendText(std::string text) = 0;
  virtual void SendBinary(std::string data) = 0;
  virtual void Ping(std::string payload) = 0;
  // Starts the closing handshake.
  virtual void Close(int code = 1000, std::string reason = "") = 0;
  // Cuts the connection without a closing handshake.
  virtual void Drop() = 0;

  // The next frame received, pings, pongs and the peer's close included;
  // std::nullopt when none came within `timeout` or the connection ended.
  virtual std::optional<WsFrame> Next(
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) = 0;
  // Whether the connection has ended within `timeout`.
  virtual bool WaitEnded(std::chrono::milliseconds timeout = std::chrono::seconds(20)) = 0;
};

}  // namespace orvi::testing
