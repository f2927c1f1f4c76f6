#include "server/engine_status.h"

#include <utility>

#include "base/log.h"

namespace orvi::server {
namespace {

constexpr std::chrono::seconds kRefreshEvery{1};

}  // namespace

EngineStatusCache::EngineStatusCache(Source source) : source_(std::move(source)) {}

EngineStatusCache::~EngineStatusCache() = default;

base::Json EngineStatusCache::Get(const store::Settings& settings) {
  std::shared_ptr<const base::Json> last;
  {
    std::lock_guard lock(mu_);
    refreshIfDue(settings);
    last = last_;
  }
  return *last;
}

void EngineStatusCache::refreshIfDue(const store::Settings& settings) {
  const auto now = std::chrono::steady_clock::now();
  if (!running_ &&
      (started_ == std::chrono::steady_clock::time_point{} || now - started_ >= kRefreshEvery)) {
    // The previous worker has finished (running_ is false); joining it is
    // immediate.
    if (worker_.joinable()) worker_.join();
    running_ = true;
    started_ = now;
    worker_ = std::jthread([this, settings] {
      base::Json status;
      bool ok = false;
      try {
        status = source_(settings);
        ok = true;
      } catch (...) {
        // The status never fails; a source that does keeps the last one.
        base::LogCaught("engine status");
      }
      std::lock_guard done(mu_);
      if (ok) last_ = std::make_shared<const base::Json>(std::move(status));
      running_ = false;
    });
  }
}

void EngineStatusCache::SetSourceForTest(Source source) {
  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    previous = std::move(worker_);
  }
  // Joined without the lock, which the worker takes at its end.
  if (previous.joinable()) previous.join();
  std::lock_guard lock(mu_);
  source_ = std::move(source);
}

}  // namespace orvi::server
