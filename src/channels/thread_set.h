#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace orvi::channels {

// The threads a channel starts (connection loops, one per received
// message), so that the channel can stop and join every one of them before
// it goes away. Threads that have ended are joined when the next one starts.
// Thread rule: any thread, a thread of the set included.
class ThreadSet {
 public:
  ThreadSet() = default;
  // JoinAll.
  ~ThreadSet();
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs `fn` on a new thread, handing it the thread's stop token; returns
  // the stop source of that token. `fn` must not throw.
  std::stop_source Start(std::function<void(std::stop_token)> fn);

  // Asks every thread to stop and waits until all have ended, those they
  // start meanwhile included. Must not be called from a thread of the set.
  void JoinAll();

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  std::mutex mu_;
  std::list<Entry> entries_;
};

}  // namespace orvi::channels
