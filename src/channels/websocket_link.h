#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "channels/websocket.h"
#include "channels/websocket_url.h"

namespace orvi::channels {

// One message waiting to be written, and the promise its writer waits on.
struct Outgoing {
  WebSocketMessage message;
  std::promise<void> written;
};

// What the user's threads and the network thread of one connection share:
// the received messages, why the connection ended, the dial's outcome. The
// network side (websocket_session.cpp) derives from it. Held in a shared_ptr
// because the pending network operations keep it alive.
//
// Methods under "the user's threads" may be called from any thread; those
// under "the network thread" only from the thread that runs `ioc_`.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(boost::asio::io_context& ioc, WebSocketAddress address, WebSocketOptions options);
  virtual ~Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // ---- the user's threads ----

  // Waits until the dial has ended; throws its WebSocketError.
  void awaitDial();
  WebSocketMessage read();
  void write(WebSocketMessage message);
  // Ends the connection for its user at once (`kind` is Closed or Cancelled)
  // and has the network thread close it.
  void close(WebSocketError::Kind kind);
  const WebSocketAddress& address() const { return address_; }

  // ---- the network thread ----

  // Begins the dial.
  virtual void start() = 0;
  // Ends the connection after a handler failed unexpectedly.
  void abandon(const std::string& detail);

 protected:
  // Queues one message for writing.
  virtual void send(std::shared_ptr<Outgoing> out) = 0;
  // The closing handshake, or the end of a dial in progress.
  virtual void closeGracefully() = 0;
  // Reads on after the reader made room in the inbox.
  virtual void resume() = 0;
  // Closes the socket at once; every pending operation then ends.
  virtual void teardown() = 0;

  WebSocketError error(WebSocketError::Kind kind, const std::string& detail) const;
  // Records why the connection ended, unless an earlier end was recorded,
  // and wakes the reader.
  void end(const WebSocketError& why);
  // The recorded end, if any.
  std::optional<WebSocketError> ended() const;
  // Whether the user (Close, a stop) ended the connection.
  bool endedByUser() const;
  // Hands a received message to the reader; false when reading should wait
  // (the inbox is full: the reader calls resume) or stop.
  bool deliver(WebSocketMessage message);
  // Settles the dial once: success for nullptr, else that failure.
  void settleDial(std::exception_ptr failure);

  boost::asio::io_context& ioc_;
  const WebSocketAddress address_;
  const WebSocketOptions options_;

 private:
  // Received and not yet read; beyond this many the network thread waits.
  static constexpr std::size_t kMaxInbox = 64;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<WebSocketMessage> inbox_;
  std::optional<WebSocketError> ended_;
  bool by_user_ = false;
  bool paused_ = false;
  // Network thread only.
  bool dial_settled_ = false;
  std::promise<void> dialed_;
};

// The network side of a connection to `address`. Throws WebSocketError when
// the trusted authorities cannot be read.
std::shared_ptr<Link> MakeLink(boost::asio::io_context& ioc, const WebSocketAddress& address,
                               const WebSocketOptions& options);

}  // namespace orvi::channels
