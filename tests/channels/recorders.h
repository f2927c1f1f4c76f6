#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "channels/types.h"

namespace orvi::channels::testing {

// Stands in for a channel's back-off wait: records each delay asked for and
// returns at once (unless the loop is being stopped), so a test sees the
// whole schedule without waiting it out. `observe` runs at every pause, with
// no channel lock held. Thread-safe.
class PauseRecorder {
 public:
  std::function<bool(std::chrono::milliseconds, std::stop_token)> Hook(
      std::function<void()> observe = {}) {
    return [this, observe](std::chrono::milliseconds delay, std::stop_token stop) {
      if (observe) observe();
      {
        std::lock_guard lock(mu_);
        delays_.push_back(delay);
      }
      changed_.notify_all();
      return !stop.stop_requested();
    };
  }

  // The first `n` delays; throws when fewer came within `timeout`.
  std::vector<std::chrono::milliseconds> WaitFor(
      std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return delays_.size() >= n; })) {
      throw std::runtime_error("fewer than " + std::to_string(n) + " pauses came");
    }
    return {delays_.begin(), delays_.begin() + static_cast<std::ptrdiff_t>(n)};
  }

  std::size_t Count() {
    std::lock_guard lock(mu_);
    return delays_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::chrono::milliseconds> delays_;
};

// Counts the calls of a hook. Thread-safe.
class Counter {
 public:
  std::function<void()> Hook() {
    return [this] {
      {
        std::lock_guard lock(mu_);
        ++count_;
      }
      changed_.notify_all();
    };
  }

  // Waits until `n` calls came; throws when they did not within `timeout`.
  void WaitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return count_ >= n; })) {
      throw std::runtime_error("fewer than " + std::to_string(n) + " calls came");
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// An InboundHandler and a CardActionHandler that record what reaches them.
// Thread-safe.
class Inbox {
 public:
  struct Press {
    std::string action;
    std::int64_t message_id = 0;
    int index = 0;
  };

  InboundHandler Handler() {
    return [this](const CallContext&, const InboundEvent& event) -> std::optional<InboundReply> {
      {
        std::lock_guard lock(mu_);
        events_.push_back(event);
      }
      changed_.notify_all();
      return InboundReply{.Reply = "ok"};
    };
  }

  CardActionHandler ActionHandler() {
    return [this](const CallContext&, const std::string& action, std::int64_t id, int index) {
      {
        std::lock_guard lock(mu_);
        presses_.push_back({action, id, index});
      }
      changed_.notify_all();
      return 1;
    };
  }

  std::vector<InboundEvent> WaitEvents(
      std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; })) {
      throw std::runtime_error("fewer than " + std::to_string(n) + " events came");
    }
    return events_;
  }

  std::vector<Press> WaitPresses(std::size_t n,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return presses_.size() >= n; })) {
      throw std::runtime_error("fewer than " + std::to_string(n) + " presses came");
    }
    return presses_;
  }

  std::vector<InboundEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::vector<Press> Presses() {
    std::lock_guard lock(mu_);
    return presses_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<InboundEvent> events_;
  std::vector<Press> presses_;
};

}  // namespace orvi::channels::testing
