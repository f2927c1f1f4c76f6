#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orvi::server {

// One published event: its name and its JSON payload, encoded once and
// shared read-only by every queue it was offered to.
struct SseEvent {
  std::string name;
  std::shared_ptr<const std::string> data;
};

// The events waiting for one stream client. Thread-safe: publishers offer,
// the client's stream takes.
class EventQueue {
 public:
  static constexpr std::size_t kCapacity = 32;

  // Adds the event unless the queue is full or closed; never waits.
  bool Offer(SseEvent event);

  enum class Next { Event, Timeout, Closed };
  // Waits at most `timeout` for an event and moves it into `out`.
  Next Take(std::chrono::milliseconds timeout, SseEvent& out);

  void Close();

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<SseEvent> events_;
  bool closed_ = false;
};

// Fans each published event out to every connected stream without waiting
// for any of them: a client whose queue is full misses the event and stays
// subscribed. Thread-safe.
class EventBroker {
 public:
  // A registered queue; destroying it (or Unsubscribe) removes and closes it.
  // The broker must outlive it.
  class Subscription {
   public:
    Subscription(EventBroker& broker, std::shared_ptr<EventQueue> queue);
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    EventQueue& queue() { return *queue_; }
    // Harmless when repeated.
    void Unsubscribe();

   private:
    EventBroker& broker_;
    std::shared_ptr<EventQueue> queue_;
  };

  // A new queue of 32 slots, already registered.
  std::unique_ptr<Subscription> Subscribe();

  // Encodes the payload once and offers it to every queue. An event that
  // cannot be encoded is dropped.
  void Publish(std::string_view name, const base::Json& payload);

  // The number of subscribed queues.
  std::size_t ClientCount() const;

  // How often an idle stream sends its keep-alive comment (25 s; tests
  // shorten it).
  std::chrono::milliseconds KeepAliveInterval() const;
  void SetKeepAliveInterval(std::chrono::milliseconds interval);

 private:
  void remove(const std::shared_ptr<EventQueue>& queue);

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<EventQueue>> clients_;
  mutable std::mutex interval_mu_;
  std::chrono::milliseconds keep_alive_{std::chrono::seconds(25)};
};

}  // namespace orvi::server
