#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvi::testing {

// One reply as read from the wire.
struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (name in any case); "" when missing.
  std::string Header(std::string_view name) const;
  std::size_t HeaderCount(std::string_view name) const;
};

// What to send.
struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  // std::nullopt sends "Host: 127.0.0.1:<port>"; an empty text sends none.
  std::optional<std::string> host;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with its Content-Length; none when absent.
  std::optional<std::string> body;
};

struct ConnectOptions {
  // The local address to connect from ("127.0.0.2" to appear as another
  // machine to a check that only trusts 127.0.0.1); any when empty.
  std::string source{};
  // SO_RCVBUF before connecting (a small one makes a client that does not
  // read fill up quickly); the system's default when 0.
  int receive_buffer = 0;
};

// A client connection to a port on 127.0.0.1 that speaks HTTP/1.1 over a
// plain socket, so that a test controls every byte: methods in any case,
// unclean targets, bodies in chunks, reading a stream piece by piece.
// Waits have deadlines; failures throw std::runtime_error. Not thread-safe,
// except that one thread may send while another reads.
class HttpConnection {
 public:
  explicit HttpConnection(int port, const ConnectOptions& options = {});
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends a request head and its body (if any); false when the connection
  // broke first. A server may answer and close before it has read a body it
  // refuses, so a broken send is no failure by itself: the reply the server
  // wrote before closing is still there for ReadReply.
  bool Send(const HttpRequest& request);
  // Sends bytes as they are; false when the connection broke.
  bool SendRaw(std::string_view bytes);

  // Reads one whole reply; `to_head` says the request was HEAD (no body).
  HttpReply ReadReply(bool to_head = false,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads only the head of a reply whose chunked body streams on.
  HttpReply ReadHead(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Decodes the streaming chunked body until its text so far holds
  // `delimiter`, and returns that text up to and including it; std::nullopt
  // when the time runs out or the body ends first (what was read stays).
  std::optional<std::string> ReadStreamUntil(
      std::string_view delimiter, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Whether the server closed the connection (end of stream or reset)
  // within the time; data arriving meanwhile is dropped.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything the server sends until it closes the connection (what was
  // read and not yet parsed first); std::nullopt when it is still open when
  // the time runs out (what arrived by then stays for the next read).
  std::optional<std::string> ReadUntilClosed(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  void Close();

 private:
  // Reads more bytes into buf_; false at the end of the stream or time-out.
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::string readLine(std::chrono::steady_clock::time_point deadline);
  void readExactly(std::size_t n, std::string& out, std::chrono::steady_clock::time_point deadline);
  std::string readChunked(std::chrono::steady_clock::time_point deadline);
  // One chunk of a streaming body into stream_; false at its end.
  bool pumpChunk(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  int port_;
  std::string buf_;     // received, not yet parsed
  std::string stream_;  // decoded body of a streaming reply, not yet returned
  bool stream_ended_ = false;
  bool send_broke_ = false;  // said in a failure to read, which it may explain
};

// Sends one request on a fresh connection and reads its reply, also when the
// server answers before it has taken the whole body and closes.
HttpReply Fetch(int port, const HttpRequest& request);

}  // namespace orvi::testing
