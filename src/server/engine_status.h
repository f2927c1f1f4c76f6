#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "store/settings.h"

namespace orvi::server {

// The engine status as last computed, refreshed on a thread of its own: the
// status probes the local agent tools, and a reader that must answer at once
// (the health record, which the background control gives 800 ms) never
// waits for that probe. Thread-safe.
class EngineStatusCache {
 public:
  using Source = std::function<base::Json(const store::Settings&)>;

  explicit EngineStatusCache(Source source);
  // Waits for a refresh that is running.
  ~EngineStatusCache();
  EngineStatusCache(const EngineStatusCache&) = delete;
  EngineStatusCache& operator=(const EngineStatusCache&) = delete;

  // The last status computed ({} before the first one is ready), without
  // waiting; starts a refresh with `settings` unless one is running or one
  // began less than a second ago.
  base::Json Get(const store::Settings& settings);

  // Get as JSON text (written with JsonText's Markup::Escape), shared with
  // the other readers; `settings` is called only when a refresh begins.
  std::shared_ptr<const std::string> Text(const std::function<store::Settings()>& settings);

  // Replaces the source (tests). Not while a refresh may run.
  void SetSourceForTest(Source source);

 private:
  // Whether a refresh is due. The caller holds mu_.
  bool due() const;
  // Starts a refresh. The caller holds mu_.
  void refresh(store::Settings settings);

  Source source_;
  std::mutex mu_;
  // Shared, so that a reader copies it outside the lock.
  std::shared_ptr<const base::Json> last_ =
      std::make_shared<const base::Json>(base::Json::object());
  // last_ as text; guarded by mu_.
  std::shared_ptr<const std::string> last_text_ = std::make_shared<const std::string>("{}");
  bool running_ = false;
  std::chrono::steady_clock::time_point started_{};
  std::jthread worker_;  // last: joined before the fields it uses go
};

}  // namespace orvi::server
