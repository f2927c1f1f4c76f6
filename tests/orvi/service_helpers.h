#pragma once

// Helpers for the tests that run the real service on a loopback port.

#include <chrono>
#include <thread>

#include "support/http_client.h"
#include "support/reserved_port.h"

namespace orvi::cli::service_testing {

using testing::ReservedPort;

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
