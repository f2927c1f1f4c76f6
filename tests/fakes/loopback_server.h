#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvi::testing {

// An HTTP server on 127.0.0.1 at a free port, for tests of outbound HTTP.
// Routes are added before the first Url() call, which starts serving on a
// thread of its own; the destructor wakes every paused handler, stops the
// server and joins it. Thread rule: Route before serving; the rest from any
// thread.
class LoopbackServer {
 public:
  // What one request that reached a route looked like.
  struct Seen {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    httplib::MultipartFormDataMap files;

    // The value of a header, "" when absent; `count` tells how often it came.
    std::string Header(const std::string& name) const;
    std::size_t HeaderCount(const std::string& name) const;
  };

  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  LoopbackServer();
  // A TLS server with the given certificate and key (PEM files).
  LoopbackServer(const std::string& cert_file, const std::string& key_file);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Serves `method` ("GET", "POST", "PUT", "PATCH", "DELETE") on `pattern`
  // (a regular expression of httplib's), recording each request first.
  void Route(const std::string& method, const std::string& pattern, Handler handler);

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https) + path; starts serving.
  std::string Url(const std::string& path = "/");

  // The requests that reached a route so far, in order of arrival.
  std::vector<Seen> Requests() const;
  // Waits until `n` requests have reached a route; false when `timeout`
  // passes first.
  bool WaitForRequests(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // For slow handlers: waits `d`, or less when the server is being closed.
  void Pause(std::chrono::milliseconds d) const;

  // The connections served to their close so far, and the time spent on
  // them, each from the moment a worker took it up (reading the request,
  // the route, the reply) to its close: the peer's own share of an
  // exchange, for benchmarks that time ours apart from it.
  std::size_t ServedConnections() const;
  std::chrono::nanoseconds ServedTime() const;
  // Waits until `n` connections have been served to their close; false when
  // `timeout` passes first.
  bool WaitForServed(std::size_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  class TimedQueue;

  void bind();
  void start();
  void served(std::chrono::nanoseconds took);

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::once_flag started_;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool closing_ = false;
  std::vector<Seen> seen_;
  std::size_t served_connections_ = 0;       // guarded by mu_
  std::chrono::nanoseconds served_time_{0};  // guarded by mu_
};

}  // namespace orvi::testing
