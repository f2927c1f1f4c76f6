#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/change_watch.h"

namespace orvi::platform {

// Answers read from the file system, one per key, handed out again for as
// long as nothing they were read from has changed (see change_watch.h), so
// a kept answer is never stale. Thread-safe.
template <class T>
class KeptWhileUnchanged {
 public:
  // The answer for `key`: the kept one while the change epoch is still the
  // one at which its watches stood, else `compute()`. `paths()` names the
  // files the answer depends on (as WatchPaths reads them); it is asked
  // before computing and again after, and the answer is kept only when both
  // lists are the same and every watch could be set. `key` holds everything
  // else the answer depends on (the environment it reads). What `compute`
  // throws passes through and nothing is kept.
  template <class Paths, class Compute>
  T Get(const std::string& key, Paths&& paths, Compute&& compute) {
    if (const std::optional<std::uint64_t> now = ChangeEpoch()) {
      // Shared: the many readers of a kept answer do not wait for each other.
      std::shared_lock lock(mu_);
      if (auto it = kept_.find(key); it != kept_.end() && it->second.epoch == *now) {
        return it->second.value;
      }
    }
    const std::vector<std::string> watched = paths();
    // Read before computing, so a change made while computing shows as a
    // newer epoch at the next Get.
    const std::optional<std::uint64_t> epoch = WatchPaths(watched);
    T value = compute();
    if (epoch && paths() == watched) keep(key, *epoch, value);
    return value;
  }

 private:
  // More keys than a process asks about (each name looked up, each
  // environment): past this the old ones go at once.
  static constexpr std::size_t kMaxKeys = 64;

  struct Entry {
    std::uint64_t epoch;
    T value;
  };

  void keep(const std::string& key, std::uint64_t epoch, const T& value) {
    std::unique_lock lock(mu_);
    auto it = kept_.find(key);
    if (it == kept_.end()) {
      if (kept_.size() >= kMaxKeys) kept_.clear();
      kept_.emplace(key, Entry{epoch, value});
    } else if (epoch >= it->second.epoch) {
      // A slower compute that began before a newer one was kept must not
      // replace it.
      it->second = Entry{epoch, value};
    }
  }

  std::shared_mutex mu_;
  std::map<std::string, Entry> kept_;  // guarded by mu_
};

}  // namespace orvi::platform
