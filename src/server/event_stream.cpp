#include "server/event_stream.h"

#include <memory>

#include "base/log.h"
#include "base/time.h"
#include "server/reply.h"

namespace orvi::server {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting stream looks whether its client is still there.
constexpr std::chrono::milliseconds kPeerCheck{200};

constexpr char kReady[] = "event: ready\ndata: {\"ok\":true}\n\n";
constexpr char kPing[] = ": ping\n\n";

// The state of one open stream, shared by the reply's provider calls.
struct Stream {
  std::unique_ptr<EventBroker::Subscription> subscription;
  Connection* connection = nullptr;
  std::chrono::milliseconds keep_alive{};
  bool started = false;
  Clock::time_point next_ping{};
};

bool write(httplib::DataSink& sink, const std::string& text) {
  return sink.write(text.data(), text.size());
}

// Writes the next piece of the stream: "ready" first, then each event as it
// comes and a ping when the keep-alive interval passes without one. False
// ends the stream (client gone, server stopping, write failed).
bool nextPiece(Stream& s, httplib::DataSink& sink) {
  if (!s.started) {
    s.started = true;
    s.next_ping = Clock::now() + s.keep_alive;
    return write(sink, kReady);
  }
  while (true) {
    if (s.connection->PeerGone() || s.connection->Stopping()) return false;
    const auto now = Clock::now();
    if (now >= s.next_ping) {
      s.next_ping = now + s.keep_alive;
      return write(sink, kPing);
    }
    const auto until_ping =
        std::chrono::duration_cast<std::chrono::milliseconds>(s.next_ping - now);
    SseEvent event;
    switch (s.subscription->queue().Take(
        std::min(kPeerCheck, until_ping + std::chrono::milliseconds(1)), event)) {
      case EventQueue::Next::Event:
        return write(sink, "event: " + event.name + "\ndata: " + *event.data + "\n\n");
      case EventQueue::Next::Closed:
        sink.done();
        return true;
      case EventQueue::Next::Timeout:
        break;
    }
  }
}

}  // namespace

void ServeEventStream(EventBroker& events, Request& req, Response& res) {
  Connection* connection = req.connection();
  if (connection == nullptr) {
    writeErr(res, 500, "streaming unsupported");
    return;
  }
  // Compressing the stream would hold its events back.
  req.DisableReplyCompression();
  res.status = 200;
  res.set_header("Cache-Control", "no-cache, no-transform");
  res.set_header("Connection", "keep-alive");
  res.set_header("X-Accel-Buffering", "no");

  auto stream = std::make_shared<Stream>();
  stream->subscription = events.Subscribe();
  stream->connection = connection;
  stream->keep_alive = events.KeepAliveInterval();
  res.set_chunked_content_provider(
      "text/event-stream; charset=utf-8",
      [stream](std::size_t /*offset*/, httplib::DataSink& sink) {
        try {
          return nextPiece(*stream, sink);
        } catch (...) {
          // The stream ends; the client reconnects and reads the board again.
          base::LogCaught("event stream");
          return false;
        }
      },
      [stream](bool /*success*/) { stream->subscription->Unsubscribe(); });
}

}  // namespace orvi::server
