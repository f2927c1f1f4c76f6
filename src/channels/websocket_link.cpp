/*
 * Passes messages, the dial's outcome and the reason for the end between the network thread and
 * the user's threads. Received messages go from deliver through the inbox to read, while requests
 * go the other way as handlers posted to ioc_, each holding a shared_ptr so that the link outlives
 * them. The first recorded end stays, and later ones leave it unchanged.
 */
#include "channels/websocket_link.h"

#include <utility>

#include <boost/asio/post.hpp>

namespace orvi::channels {

Link::Link(boost::asio::io_context& ioc, WebSocketAddress address, WebSocketOptions options)
    : ioc_(ioc), address_(std::move(address)), options_(std::move(options)) {}

void Link::awaitDial() {
  // A promise gives out its future once, so a second call would throw.
  dialed_.get_future().get();
}

WebSocketMessage Link::read() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !inbox_.empty() || ended_; });
  // Messages queued before a failure are still handed out first; close empties the inbox, so after
  // it the reader gets here at once.
  if (inbox_.empty()) throw *ended_;
  WebSocketMessage message = std::move(inbox_.front());
  inbox_.pop_front();
  // Clearing paused_ posts one resume per pause: the 64th message sets it, and the next read,
  // leaving 63, clears it.
  if (paused_ && !ended_) {
    paused_ = false;
    boost::asio::post(ioc_, [self = shared_from_this()] { self->resume(); });
  }
  return message;
}

void Link::write(WebSocketMessage message) {
  if (std::optional<WebSocketError> why = ended()) throw *why;
  auto out = std::make_shared<Outgoing>();
  out->message = std::move(message);
  // The future is taken before the post, since the network thread may settle the promise straight
  // away.
  std::future<void> written = out->written.get_future();
  boost::asio::post(ioc_, [self = shared_from_this(), out] { self->send(out); });
  written.get();
}

void Link::close(WebSocketError::Kind kind) {
  {
    std::lock_guard lock(mu_);
    // If the connection had already ended, its reason and unread messages stay.
    if (!ended_) {
      ended_ = error(kind, kind == WebSocketError::Kind::Cancelled ? "cancelled" : "closed");
      by_user_ = true;
      inbox_.clear();
    }
  }
  changed_.notify_all();
  boost::asio::post(ioc_, [self = shared_from_this()] { self->closeGracefully(); });
}

void Link::abandon(const std::string& detail) {
  const WebSocketError why = error(WebSocketError::Kind::Failed, detail);
  end(why);
  settleDial(std::make_exception_ptr(why));
  teardown();
}

WebSocketError Link::error(WebSocketError::Kind kind, const std::string& detail) const {
  return WebSocketError(address_.shown + ": " + detail, kind);
}

void Link::end(const WebSocketError& why) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = why;
  }
  changed_.notify_all();
}

std::optional<WebSocketError> Link::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

bool Link::endedByUser() const {
  std::lock_guard lock(mu_);
  return by_user_;
}

bool Link::deliver(WebSocketMessage message) {
  bool more = true;
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    inbox_.push_back(std::move(message));
    // The message that fills the inbox is kept; false only holds back the next one.
    if (inbox_.size() >= kMaxInbox) {
      paused_ = true;
      more = false;
    }
  }
  changed_.notify_all();
  return more;
}

void Link::settleDial(std::exception_ptr failure) {
  // Setting a promise twice throws, so later outcomes are dropped here.
  if (std::exchange(dial_settled_, true)) return;
  if (failure) {
    dialed_.set_exception(failure);
  } else {
    dialed_.set_value();
  }
}

}  // namespace orvi::channels
