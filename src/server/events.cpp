/*
 * A subscriber's queue is held both by its Subscription and by the broker's client list, so it
 * stays valid whichever lets go first. Publish encodes the payload before taking the broker's
 * lock, then offers the same shared text to the listed queues, while each stream takes from its
 * own queue at its own pace. Unsubscribing removes the queue from the list and closes it, which
 * wakes a reader waiting in Take.
 */
#include "server/events.h"

#include <algorithm>
#include <exception>

#include "base/log.h"
#include "server/reply.h"

namespace orvi::server {

bool EventQueue::Offer(SseEvent event) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || events_.size() >= kCapacity) return false;
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
  return true;
}

EventQueue::Next EventQueue::Take(std::chrono::milliseconds timeout, SseEvent& out) {
  std::unique_lock lock(mu_);
  ready_.wait_for(lock, timeout, [&] { return closed_ || !events_.empty(); });
  // Looked at before closed_, so events queued before Close are still handed out; Closed is
  // returned once the queue is empty.
  if (!events_.empty()) {
    out = std::move(events_.front());
    events_.pop_front();
    return Next::Event;
  }
  return closed_ ? Next::Closed : Next::Timeout;
}

void EventQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

EventBroker::Subscription::Subscription(EventBroker& broker, std::shared_ptr<EventQueue> queue)
    : broker_(broker), queue_(std::move(queue)) {}

EventBroker::Subscription::~Subscription() {
  Unsubscribe();
}

void EventBroker::Subscription::Unsubscribe() {
  broker_.remove(queue_);
}

std::unique_ptr<EventBroker::Subscription> EventBroker::Subscribe() {
  auto queue = std::make_shared<EventQueue>();
  {
    std::unique_lock lock(mu_);
    clients_.push_back(queue);
  }
  return std::make_unique<Subscription>(*this, std::move(queue));
}

void EventBroker::remove(const std::shared_ptr<EventQueue>& queue) {
  std::unique_lock lock(mu_);
  const auto it = std::find(clients_.begin(), clients_.end(), queue);
  // A second Unsubscribe, such as the destructor's after an explicit one, finds nothing and ends
  // here.
  if (it == clients_.end()) return;
  clients_.erase(it);
  // The queue's lock is taken while mu_ is held, here as in Publish; taking them in the opposite
  // order could deadlock.
  queue->Close();
}

void EventBroker::Publish(std::string_view name, const base::Json& payload) {
  std::shared_ptr<const std::string> data;
  try {
    data = std::make_shared<const std::string>(EncodeJSON(payload));
  } catch (...) {
    // The readers miss this one event; the next "sync" brings them current.
    base::LogCaught("event " + std::string(name));
    return;
  }
  std::shared_lock lock(mu_);
  for (const auto& queue : clients_) queue->Offer(SseEvent{std::string(name), data});
}

std::size_t EventBroker::ClientCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

std::chrono::milliseconds EventBroker::KeepAliveInterval() const {
  std::lock_guard lock(interval_mu_);
  return keep_alive_;
}

void EventBroker::SetKeepAliveInterval(std::chrono::milliseconds interval) {
  std::lock_guard lock(interval_mu_);
  keep_alive_ = interval;
}

}  // namespace orvi::server
