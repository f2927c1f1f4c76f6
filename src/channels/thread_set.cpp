#include "channels/thread_set.h"

#include <utility>

namespace orvi::channels {

ThreadSet::~ThreadSet() {
  JoinAll();
}

std::stop_source ThreadSet::Start(std::function<void(std::stop_token)> fn) {
  std::list<Entry> finished;
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), entries_, it);
    it = next;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  entries_.push_back(Entry{done, std::jthread([fn = std::move(fn), done](std::stop_token st) {
                             fn(st);
                             done->store(true);
                           })});
  std::stop_source source = entries_.back().thread.get_stop_source();
  // The finished ones are joined here, when `finished` goes out of scope
  // after the lock: each has returned from its function already.
  return source;
}

void ThreadSet::JoinAll() {
  for (;;) {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      all.swap(entries_);
    }
    if (all.empty()) return;
    for (Entry& e : all) e.thread.request_stop();
    for (Entry& e : all) {
      if (e.thread.joinable()) e.thread.join();
    }
  }
}

}  // namespace orvi::channels
