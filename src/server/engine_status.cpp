#include "server/engine_status.h"

#include <utility>

#include "base/json_text.h"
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
    if (due()) refresh(settings);
    last = last_;
  }
  return *last;
}

std::shared_ptr<const std::string> EngineStatusCache::Text(
    const std::function<store::Settings()>& settings) {
  std::unique_lock lock(mu_);
  if (due()) {
    // Read without the lock: another reader meanwhile finds the refresh
    // still due and starts none, as running_ is set first.
    running_ = true;
    lock.unlock();
    store::Settings read;
    try {
      read = settings();
    } catch (...) {
      lock.lock();
      running_ = false;
      throw;
    }
    lock.lock();
    running_ = false;
    refresh(std::move(read));
  }
  return last_text_;
}

bool EngineStatusCache::due() const {
  return !running_ && (started_ == std::chrono::steady_clock::time_point{} ||
                       std::chrono::steady_clock::now() - started_ >= kRefreshEvery);
}

void EngineStatusCache::refresh(store::Settings settings) {
  // The previous worker has finished (running_ is false); joining it is
  // immediate.
  if (worker_.joinable()) worker_.join();
  running_ = true;
  started_ = std::chrono::steady_clock::now();
  worker_ = std::jthread([this, settings = std::move(settings)] {
    base::Json status;
    bool ok = false;
    try {
      status = source_(settings);
      ok = true;
    } catch (...) {
      // The status never fails; a source that does keeps the last one.
      base::LogCaught("engine status");
    }
    std::shared_ptr<const std::string> text;
    if (ok) {
      std::string written;
      base::JsonText(written, base::JsonText::Markup::Escape).Value(status);
      text = std::make_shared<const std::string>(std::move(written));
    }
    std::lock_guard done(mu_);
    if (ok) {
      last_ = std::make_shared<const base::Json>(std::move(status));
      last_text_ = std::move(text);
    }
    running_ = false;
  });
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
