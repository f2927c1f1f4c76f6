#include "server/listener.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "server/body_reader.h"
#include "server/connection.h"
#include "server/reply.h"

namespace orvi::server {
namespace {

// One thread per connection instead of cpp-httplib's fixed pool: an open
// event stream holds its thread for as long as the page stays open. Finished
// threads are joined on the next connection and at shutdown.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::jthread([fn = std::move(fn), done] {
                          try {
                            fn();
                          } catch (...) {
                            // The connection is lost either way; the
                            // exception must not end the process.
                            base::LogCaught("http connection");
                          }
                          done->store(true);
                        }),
                        done});
  }

  void shutdown() override {
    std::list<Worker> all;
    {
      std::lock_guard lock(mu_);
      all.swap(workers_);
    }
    for (Worker& w : all) w.thread.join();
  }

  void on_idle() override {
    std::lock_guard lock(mu_);
    reap();
  }

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void reap() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<Worker> workers_;
};

// Counts a connection for as long as it is open.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::atomic<std::size_t>& open) : open_(open), count_(++open) {}
  ~ConnectionSlot() { --open_; }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  // The connections open when this one came, itself included.
  std::size_t count() const { return count_; }

 private:
  std::atomic<std::size_t>& open_;
  std::size_t count_;
};

bool isHealthProbe(const httplib::Request& raw) {
  return (raw.method == "GET" || raw.method == "HEAD") && raw.path == "/api/health";
}

// The connection whose request this thread is serving; set by the connection
// loop, read by the handlers it calls.
thread_local SocketConnection* current_connection = nullptr;

bool isAllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// How the request announces its body, or the reply to a head that frames
// it in a way this server does not read.
struct Framing {
  BodyFraming body;
  int refuse_status = 0;
  std::string refuse_text;
};

Framing framingOf(const httplib::Request& raw) {
  Framing f;
  const std::size_t te_count = raw.get_header_value_count("Transfer-Encoding");
  if (te_count > 0) {
    if (te_count > 1 ||
        !base::EqualFoldAscii(base::TrimSpace(raw.get_header_value("Transfer-Encoding")),
                              "chunked")) {
      f.refuse_status = 501;
      f.refuse_text = "Unsupported transfer encoding\n";
      return f;
    }
    f.body.chunked = true;
  }
  const std::size_t cl_count = raw.get_header_value_count("Content-Length");
  if (cl_count > 0 && !f.body.chunked) {
    const std::string first = base::TrimSpace(raw.get_header_value("Content-Length"));
    bool ok = isAllDigits(first) && first.size() <= 18;
    for (std::size_t i = 1; ok && i < cl_count; ++i) {
      ok = base::TrimSpace(raw.get_header_value("Content-Length", i)) == first;
    }
    if (!ok) {
      f.refuse_status = 400;
      f.refuse_text = "400 Bad Request: invalid Content-Length\n";
      return f;
    }
    f.body.content_length = std::stoull(first);
  }
  return f;
}

// The request record is cpp-httplib's own mutable object, handed to us as
// const; these adjust how it answers and frames the connection.
httplib::Request& mutableRequest(const httplib::Request& raw) {
  return const_cast<httplib::Request&>(raw);
}

void askToClose(const httplib::Request& raw) {
  httplib::Request& req = mutableRequest(raw);
  req.headers.erase("Connection");
  req.headers.emplace("Connection", "close");
}

}  // namespace

class HttpServer::Impl : public httplib::Server {
 public:
  explicit Impl(HttpHandler handler) : handler_(std::move(handler)) {
    new_task_queue = [] {
      // cpp-httplib takes ownership of the queue it is given.
      return std::make_unique<ThreadPerConnection>().release();
    };
    set_keep_alive_max_count(100000);
    set_pre_routing_handler(
        [this](const httplib::Request& raw, httplib::Response& res) { return preRoute(raw, res); });
  }

  int Bind(const std::string& host, int port) {
    // cpp-httplib's default options add SO_REUSEPORT, which would let a second
    // service share a port that is already taken; only SO_REUSEADDR is set.
    set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    errno = 0;
    const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
    if (bound < 0) {
      const int err = errno;
      throw ListenError("listen tcp " + host + ":" + std::to_string(port) + ": " +
                        (err != 0 ? std::strerror(err) : "cannot bind"));
    }
    // The layer listens with a backlog of 5, so a burst of connects would
    // wait for retransmits; listening again raises it to the system's most.
    ::listen(svr_sock_.load(), std::numeric_limits<int>::max());  // capped at somaxconn
    std::lock_guard lock(state_mu_);
    bound_ = true;
    return bound;
  }

  void Serve() {
    {
      std::lock_guard lock(state_mu_);
      if (stopping_) return;
      if (!bound_) throw ListenError("listen: no address bound");
    }
    if (!listen_after_bind() && !stopping_) throw ListenError("listen: the listener failed");
  }

  void Stop() {
    stopping_ = true;
    // Closing the socket ourselves (rather than httplib's stop(), which only
    // acts once its loop runs) also ends a Serve that has not begun.
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }

  void SetTimeouts(std::chrono::seconds read, std::chrono::seconds write) {
    set_read_timeout(read.count(), 0);
    set_write_timeout(write.count(), 0);
  }

  void SetLimits(const ServerLimits& limits) { limits_ = limits; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    SocketConnection conn(sock, std::chrono::seconds(read_timeout_sec_),
                          std::chrono::seconds(write_timeout_sec_), stopping_);
    const ConnectionSlot slot(open_connections_);
    if (slot.count() > limits_.max_connections + limits_.health_reserve) {
      conn.WriteClosingAnswer(503, "Service Unavailable", "503 too many connections\n");
      conn.Close();
      return false;
    }
    if (slot.count() > limits_.max_connections) conn.SetHealthOnly();
    current_connection = &conn;
    bool ok = true;
    try {
      for (std::size_t count = keep_alive_max_count_; count > 0; --count) {
        if (!conn.WaitForRequest(std::chrono::seconds(keep_alive_timeout_sec_))) break;
        conn.BeginRequest();
        if (!readHead(conn)) break;
        bool closed = false;
        ok = process_request(conn, count == 1, closed, nullptr);
        // A request the HTTP layer could not parse never reached us; what
        // follows it on the connection cannot be told from a request.
        if (!ok || closed || conn.MustClose() || !conn.Dispatched()) break;
      }
    } catch (...) {
      // A reply that failed half-way: the connection cannot be trusted.
      ok = false;
      conn.MarkClose();
    }
    current_connection = nullptr;
    conn.Close();
    return ok;
  }

  // Buffers the next request's head, or answers a head that is too large or
  // too slow and gives false (the connection then closes).
  bool readHead(SocketConnection& conn) {
    const auto deadline = std::chrono::steady_clock::now() + limits_.head_timeout;
    switch (conn.ReadHead(deadline, limits_.head)) {
      case HeadRead::Ready:
        return true;
      case HeadRead::Closed:
        return false;
      case HeadRead::TimedOut:
        conn.WriteClosingAnswer(408, "Request Timeout", "408 request head took too long\n");
        return false;
      case HeadRead::RequestLine:
        conn.WriteClosingAnswer(414, "URI Too Long", "414 request line too long\n");
        return false;
      case HeadRead::FieldsTooLarge:
        conn.WriteClosingAnswer(431, "Request Header Fields Too Large",
                                "431 request header fields too large\n");
        return false;
    }
    return false;
  }

  httplib::Server::HandlerResponse preRoute(const httplib::Request& raw, httplib::Response& res) {
    SocketConnection* conn = current_connection;
    if (conn != nullptr) conn->MarkDispatched();
    const Framing framing = framingOf(raw);
    if (framing.refuse_status != 0) {
      if (conn != nullptr) conn->MarkClose();
      askToClose(raw);
      res.status = framing.refuse_status;
      res.set_content(framing.refuse_text, "text/plain; charset=utf-8");
      return HandlerResponse::Handled;
    }
    if (conn != nullptr && conn->HealthOnly() && !isHealthProbe(raw)) {
      // A connection taken from the slots kept for the health probe.
      conn->MarkClose();
      askToClose(raw);
      res.status = 503;
      res.set_header("Retry-After", "1");
      res.set_content("503 too many connections\n", "text/plain; charset=utf-8");
      return HandlerResponse::Handled;
    }
    // Bodies are read here, from the connection, by our own reader; the HTTP
    // layer never reads one, so what it would make of a malformed body
    // cannot matter.
    Request::ContentReader reader;
    if (framing.body.HasBody() && conn != nullptr) {
      reader = [conn, body = framing.body](const auto& receiver) {
        return BodyStreamReader(*conn, body).Read(receiver);
      };
    }
    dispatch(raw, res, std::move(reader));
    return HandlerResponse::Handled;
  }

  void dispatch(const httplib::Request& raw, httplib::Response& res,
                Request::ContentReader reader) {
    const Framing framing = framingOf(raw);
    Request req(raw, framing.body, std::move(reader), current_connection);
    try {
      handler_(req, res);
    } catch (...) {
      base::LogCaught(raw.method + " " + raw.path);
      res = httplib::Response();
      writeErr(res, 500, "internal server error");
    }
    if (!req.FinishBody()) {
      if (current_connection) current_connection->MarkClose();
      askToClose(raw);
    }
    // Range requests are not served for replies built in memory: httplib
    // would cut the JSON and still answer 200.
    mutableRequest(raw).ranges.clear();
  }

  HttpHandler handler_;
  ServerLimits limits_;
  std::atomic<std::size_t> open_connections_{0};
  std::atomic<bool> stopping_{false};
  std::mutex state_mu_;
  bool bound_ = false;
};

HttpServer::HttpServer(HttpHandler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

HttpServer::~HttpServer() {
  impl_->Stop();
}

int HttpServer::Bind(const std::string& host, int port) {
  return impl_->Bind(host, port);
}

void HttpServer::Serve() {
  impl_->Serve();
}

void HttpServer::Stop() {
  impl_->Stop();
}

void HttpServer::SetTimeouts(std::chrono::seconds read, std::chrono::seconds write) {
  impl_->SetTimeouts(read, write);
}

void HttpServer::SetLimits(const ServerLimits& limits) {
  impl_->SetLimits(limits);
}

}  // namespace orvi::server
