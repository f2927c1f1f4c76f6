#pragma once

// Helpers for the tests that run the real service on a loopback port.

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/http_client.h"

namespace orvi::cli::service_testing {

// A port on 127.0.0.1 kept for one test while it lives. Closing a probe
// socket and handing its number on would leave the port free for anyone in
// between: the outgoing connections of tests running alongside take their
// local ports from the same range. Instead a socket stays bound to it, not
// listening, with SO_REUSEADDR: the kernel hands the port to nobody else,
// while a service that binds it with SO_REUSEADDR (as ours does) may still
// listen there. A connection to it is refused until a service listens.
class ReservedPort {
 public:
  ReservedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~ReservedPort() { ::close(fd_); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The status of GET /api/health on the port, or 0 when nothing answers.
inline int HealthStatus(int port) {
  try {
    testing::HttpRequest request;
    request.target = "/api/health";
    return testing::Fetch(port, request).status;
  } catch (const std::exception&) {
    return 0;
  }
}

// Polls `condition` until it holds or the time is up; gives its last value.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

}  // namespace orvi::cli::service_testing
