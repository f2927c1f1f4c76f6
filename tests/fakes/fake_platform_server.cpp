/*
 * Builds the HTTP and WebSocket servers of one transport; for TLS the certificate is made first,
 * because both servers are constructed from it.
 */
#include "fakes/fake_platform_server.h"

namespace orvi::testing {

FakePlatformServer::FakePlatformServer(Transport transport) {
  if (transport == Transport::Tls) {
    cert_ = std::make_unique<TestCertificate>();
    api_ = std::make_unique<LoopbackServer>(cert_->cert_file(), cert_->key_file());
    sockets_ = std::make_unique<FakeWebSocketServer>(*cert_);
  } else {
    api_ = std::make_unique<LoopbackServer>();
    sockets_ = std::make_unique<FakeWebSocketServer>();
  }
}

}  // namespace orvi::testing
