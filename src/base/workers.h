#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvi::base {

// Short-lived threads (the scheduler's job runs and pushes, a chat channel's
// connection loops and received messages): each is owned here until it has
// ended and been joined, so that closing joins every one still running.
// Thread-safe.
class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Close().
  ~Workers();

  // Runs `work` on a thread of its own; what it throws is logged under
  // `what`. Joins the threads that have ended meanwhile. False, with nothing
  // run, once closed.
  bool Run(std::string what, std::function<void()> work);

  // Refuses further work and waits for every thread still running.
  // Harmless when repeated.
  void Close();

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };

  std::mutex mu_;
  bool closed_ = false;        // guarded by mu_
  std::list<Worker> running_;  // guarded by mu_
};

}  // namespace orvi::base
