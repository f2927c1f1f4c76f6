#pragma once

#include <memory>
#include <string>

#include "fakes/fake_websocket_server.h"
#include "fakes/loopback_server.h"
#include "fakes/test_certificate.h"

namespace orvi::testing {

// The stand-in of a chat platform: its HTTP API (a LoopbackServer) and its
// WebSocket endpoint (a FakeWebSocketServer) on loopback ports, both plain or
// both TLS with one test certificate. A route of the API typically hands out
// a socket address (SocketUrl) that the channel then dials, as Slack's
// apps.connections.open does. Thread rule: that of its two servers.
class FakePlatformServer {
 public:
  enum class Transport { Plain, Tls };

  explicit FakePlatformServer(Transport transport = Transport::Plain);

  LoopbackServer& Api() { return *api_; }
  FakeWebSocketServer& Sockets() { return *sockets_; }
  // The certificate the TLS servers present; nullptr for plain ones.
  const TestCertificate* Certificate() const { return cert_.get(); }

  // "http://127.0.0.1:<port>" (or https) + path of the API; starts it.
  std::string Url(const std::string& path = "/") { return api_->Url(path); }
  // "ws://127.0.0.1:<port>" (or wss) + target of the WebSocket endpoint.
  std::string SocketUrl(const std::string& target = "/") const { return sockets_->Url(target); }

 private:
  std::unique_ptr<TestCertificate> cert_;  // before the servers that use it
  std::unique_ptr<LoopbackServer> api_;
  std::unique_ptr<FakeWebSocketServer> sockets_;
};

}  // namespace orvi::testing
