#include "server/client_watch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvi::server {
namespace {

// How often the socket is looked at; a client that left is noticed this late.
constexpr std::chrono::milliseconds kLook{200};

}  // namespace

ClientWatch::ClientWatch(Request& req) {
  Connection* connection = req.connection();
  if (connection == nullptr) return;
  watch_ = std::jthread([this, connection](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    while (!done.stop_requested()) {
      if (connection->PeerGone()) {
        gone_.request_stop();
        return;
      }
      wake.wait_for(lock, done, kLook, [] { return false; });
    }
  });
}

ClientWatch::~ClientWatch() = default;

}  // namespace orvi::server
