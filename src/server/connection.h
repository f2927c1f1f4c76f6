#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <httplib.h>
#include <string>
#include <vector>

#include "server/listener.h"
#include "server/request.h"

namespace orvi::server {

// How reading a request head ended.
enum class HeadRead {
  Ready,          // the whole head is buffered
  Closed,         // the client closed, or the server is stopping
  TimedOut,       // the head did not arrive in time
  RequestLine,    // the request line is too long
  FieldsTooLarge  // a header line, the number of lines or the whole head is too large
};

// One accepted client socket, as the stream cpp-httplib reads requests from
// and writes replies to, with a read buffer that lasts across the requests
// of the connection. Owns the socket: Close (or the destructor) shuts it
// down. Used by the connection's own thread only; `stopping` must outlive it.
class SocketConnection : public httplib::Stream, public Connection {
 public:
  SocketConnection(int fd, std::chrono::seconds read_timeout, std::chrono::seconds write_timeout,
                   const std::atomic<bool>& stopping);
  ~SocketConnection() override;
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  // Waits up to `idle` for the next request to begin; false when the client
  // closed, the time ran out or the server is stopping.
  bool WaitForRequest(std::chrono::seconds idle);
  // Reads until the buffer holds the next request's whole head (leading
  // blank lines are dropped), within `limits` and before `deadline`; never
  // buffers much more than the limit.
  HeadRead ReadHead(std::chrono::steady_clock::time_point deadline, const HeadLimits& limits);
  // Writes a whole short answer that closes the connection (the head of a
  // request that is refused before it is parsed).
  void WriteClosingAnswer(int status, const char* reason, const std::string& text);

  void BeginRequest() {
    must_close_ = false;
    dispatched_ = false;
  }
  // The request reached our handler: the HTTP layer parsed its head. A
  // request that did not (the layer answered 400 itself) closes the
  // connection, since what follows its head cannot be trusted.
  void MarkDispatched() { dispatched_ = true; }
  bool Dispatched() const { return dispatched_; }
  // The connection holds one of the slots kept for the health probe: it
  // serves GET /api/health only.
  void SetHealthOnly() { health_only_ = true; }
  bool HealthOnly() const { return health_only_; }
  // The current request left the connection unusable (a body not read to
  // its end); it is closed after the reply.
  void MarkClose() { must_close_ = true; }
  bool MustClose() const { return must_close_; }

  // Shuts the socket down; after MarkClose, first reads and drops a little of
  // what the client is still sending, so that it can read the reply before
  // the connection resets. Harmless when repeated.
  void Close();

  // httplib::Stream
  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  // Connection
  bool PeerGone() override;
  bool Stopping() override { return stopping_.load(); }

 private:
  bool buffered() const { return buf_off_ < buf_len_; }
  // Receives more bytes into the buffer, waiting until `deadline` at most;
  // false when the client closed, the time ran out or the server stops.
  bool receiveMore(std::chrono::steady_clock::time_point deadline, bool* timed_out);

  int fd_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  const std::atomic<bool>& stopping_;
  bool must_close_ = false;
  bool dispatched_ = false;
  bool health_only_ = false;
  std::string remote_ip_;
  int remote_port_ = -1;
  std::string local_ip_;
  int local_port_ = -1;
  std::vector<char> buf_;
  std::size_t buf_off_ = 0;
  std::size_t buf_len_ = 0;
};

}  // namespace orvi::server
