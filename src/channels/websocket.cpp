#include "channels/websocket.h"

#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "channels/websocket_link.h"
#include "channels/websocket_url.h"

namespace orvi::channels {

// The connection's network thread and what it runs. Members are destroyed
// bottom up: the stop callback first (it posts to the context), the thread
// after it has been joined, the context last (the link's sockets belong to
// it).
struct WebSocket::Impl {
  boost::asio::io_context ioc{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(ioc);
  std::shared_ptr<Link> link;
  std::jthread thread;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;

  Impl(const WebSocketAddress& address, const WebSocketOptions& options)
      : link(MakeLink(ioc, address, options)) {
    thread = std::jthread([this] { run(); });
  }

  ~Impl() {
    on_stop.reset();
    link->close(WebSocketError::Kind::Closed);
    // The thread ends once the closing handshake and every pending
    // operation are done; each of them is bounded by a time-out.
    work.reset();
    if (thread.joinable()) thread.join();
  }

  void run() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (...) {
        // Handlers do not throw by design; should one, the connection ends
        // here and the context runs on so that everything still settles.
        base::LogCaught("websocket");
        boost::asio::post(ioc, [l = link] { l->abandon("internal failure"); });
      }
    }
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() = default;

std::unique_ptr<WebSocket> WebSocket::Dial(std::string_view url, const WebSocketOptions& options) {
  std::optional<WebSocketAddress> address = parseWebSocketAddress(url);
  if (!address) {
    throw WebSocketError("not a WebSocket address (ws:// or wss:// with a host)",
                         WebSocketError::Kind::Refused);
  }
  if (options.stop.stop_requested()) {
    throw WebSocketError(address->shown + ": cancelled", WebSocketError::Kind::Cancelled);
  }
  auto impl = std::make_unique<Impl>(*address, options);
  std::weak_ptr<Link> weak = impl->link;
  impl->on_stop.emplace(options.stop, [weak] {
    if (std::shared_ptr<Link> l = weak.lock()) l->close(WebSocketError::Kind::Cancelled);
  });
  boost::asio::post(impl->ioc, [l = impl->link] { l->start(); });
  impl->link->awaitDial();
  return std::make_unique<WebSocket>(std::move(impl));
}

WebSocketMessage WebSocket::Read() {
  return impl_->link->read();
}

void WebSocket::WriteText(std::string_view text) {
  impl_->link->write({WebSocketMessage::Kind::Text, std::string(text)});
}

void WebSocket::WriteBinary(std::string_view data) {
  impl_->link->write({WebSocketMessage::Kind::Binary, std::string(data)});
}

void WebSocket::Close() {
  impl_->link->close(WebSocketError::Kind::Closed);
}

const std::string& WebSocket::address() const {
  return impl_->link->address().shown;
}

}  // namespace orvi::channels
