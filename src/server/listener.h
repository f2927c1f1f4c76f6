#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "server/request.h"

namespace orvi::server {

// What a request may send before its body.
struct HeadLimits {
  std::size_t max_line = 8 * 1024;    // the request line and each header line, with its end
  std::size_t max_fields = 100;       // header lines
  std::size_t max_total = 64 * 1024;  // the whole head
};

// How many connections the server holds and how long a head may take.
struct ServerLimits {
  HeadLimits head;
  // The whole head of a request must arrive within this time of its first
  // byte; bodies and streams keep their own time limits once it is in.
  std::chrono::seconds head_timeout{10};
  // Connections served at once, event streams included. Beyond them a few
  // more are taken, for the health probe only (the background control and
  // the tray read a service that does not answer it as not running); a
  // connection beyond those is answered 503 and closed at once.
  std::size_t max_connections = 256;
  std::size_t health_reserve = 16;
};

// The address could not be bound, or serving could not start.
class ListenError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// An HTTP/1.1 server on one address with one handler for every request,
// built on cpp-httplib. Each connection runs on a thread of its own, so a
// long-lived reply (the event stream) holds no one else up. Bodies are read
// only when the handler asks, never beyond the route's limit; a connection
// whose body was left unread is closed after the reply. Thread rule: Stop
// may be called from any thread; the rest from the owner's.
class HttpServer {
 public:
  // `handler` runs on the connection threads, many at once.
  explicit HttpServer(HttpHandler handler);
  // Stops the listener; Serve must have returned before the destructor.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `host`:`port` (0 picks a free port) and returns the port. Throws
  // ListenError ("listen tcp <host>:<port>: <reason>").
  int Bind(const std::string& host, int port);

  // Accepts connections until Stop, then waits for every connection to end.
  // Returns at once when Stop came first. Throws ListenError when nothing was
  // bound or the listener failed.
  void Serve();

  // Closes the listener; open connections end after their current request
  // (streams within a fraction of a second).
  void Stop();

  // The time allowed to read each part of a request and to write each part
  // of a reply (5 s each unless changed). Call before Serve.
  void SetTimeouts(std::chrono::seconds read, std::chrono::seconds write);

  // Replaces the default limits. Call before Serve.
  void SetLimits(const ServerLimits& limits);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvi::server
