#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "store/store.h"

namespace orvi::store {

// One value read from the database, kept for as long as the database has
// not changed. Every Get takes the store's ChangeStamp first and hands out
// the value kept under that same stamp instead of reading again. Since the
// stamp is taken before the read, a kept value is never older than its
// stamp: a commit that ended before a Get began, from this process or
// another, is always seen. Without a stamp (inside a transaction, a
// database in memory) every Get reads and keeps nothing. Only values that
// depend on nothing but the database may be kept. Thread-safe.
template <class T>
class KeptValue {
 public:
  // `read` gives the value from the database; what it throws passes through
  // and nothing is kept.
  template <class Read>
  T Get(Store& store, Read&& read) {
    return *Share(store, std::forward<Read>(read));
  }

  // Get without the copy: the value as kept, shared with later readers.
  template <class Read>
  std::shared_ptr<const T> Share(Store& store, Read&& read) {
    const std::optional<std::int64_t> stamp = store.ChangeStamp();
    if (auto kept = keptAt(stamp)) return kept;
    auto fresh = std::make_shared<const T>(std::forward<Read>(read)());
    keep(stamp, fresh);
    return fresh;
  }

 private:
  std::shared_ptr<const T> keptAt(const std::optional<std::int64_t>& stamp) {
    if (!stamp) return nullptr;
    std::lock_guard lock(mu_);
    return value_ && stamp_ == *stamp ? value_ : nullptr;
  }

  void keep(const std::optional<std::int64_t>& stamp, const std::shared_ptr<const T>& fresh) {
    if (!stamp) return;
    std::lock_guard lock(mu_);
    // A slower read that began before a newer one kept its value must not
    // replace it; the stamps only grow.
    if (!value_ || *stamp >= stamp_) {
      stamp_ = *stamp;
      value_ = fresh;
    }
  }

  std::mutex mu_;
  std::int64_t stamp_ = 0;          // guarded by mu_
  std::shared_ptr<const T> value_;  // guarded by mu_
};

// One value that depends on the board alone (the tasks, their log entries,
// the projects), kept until the board changes: under Store::BoardVersion,
// taken before the value is read, so a value found under a version is never
// older than the board that version stands for. Writes elsewhere in the
// database leave it kept. Versions are not ordered: the last value kept
// stands. Without a version nothing is found or kept. Thread-safe.
template <class T>
class KeptOnBoard {
 public:
  // The value kept under `version`. One kept under another version is let
  // go: no later version is that one again, and its successor, read next,
  // need not be held beside it.
  std::shared_ptr<const T> Find(const std::optional<std::int64_t>& version) {
    if (!version) return nullptr;
    std::shared_ptr<const T> stale;
    {
      std::lock_guard lock(mu_);
      if (value_ && version_ == *version) return value_;
      stale = std::move(value_);
    }
    return nullptr;  // `stale` goes here, outside the lock
  }

  // Keeps `value`, read after `version` was taken.
  void Keep(const std::optional<std::int64_t>& version, std::shared_ptr<const T> value) {
    if (!version) return;
    std::lock_guard lock(mu_);
    version_ = *version;
    value_ = std::move(value);
  }

 private:
  std::mutex mu_;
  std::int64_t version_ = 0;        // guarded by mu_
  std::shared_ptr<const T> value_;  // guarded by mu_
};

}  // namespace orvi::store
