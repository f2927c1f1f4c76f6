/*
 * Speaks HTTP/1.1 over a blocking socket, with poll() bounding the waits for data. Received bytes
 * collect in buf_, from which readLine and readExactly take lines and counted pieces; decoded
 * chunks collect in stream_. ReadReply reads a head and then its body, while a streaming test
 * calls ReadHead once and then ReadStreamUntil repeatedly. Each public read turns its timeout into
 * one deadline, which its inner steps share.
 */
#include "support/http_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace orvi::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, which a plain char may hold,
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  // A copy, because callers pass views of temporary strings.
  return std::string(s);
}

sockaddr_in loopback(int port, const std::string& address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("bad address " + address);
  }
  return addr;
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

}  // namespace

std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return "";
}

std::size_t HttpReply::HeaderCount(std::string_view name) const {
  return std::count_if(headers.begin(), headers.end(),
                       [&](const auto& h) { return equalFold(h.first, name); });
}

HttpConnection::HttpConnection(int port, const ConnectOptions& options) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket: " + std::string(std::strerror(errno)));
  // Set before connect(), because TCP settles its window scaling during the handshake.
  if (options.receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer,
                 sizeof(options.receive_buffer));
  }
  if (!options.source.empty()) {
    // Port 0 lets the kernel choose the local port.
    sockaddr_in local = loopback(0, options.source);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      fail("bind " + options.source + ": " + std::strerror(errno));
    }
  }
  sockaddr_in addr = loopback(port, "127.0.0.1");
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    fail("connect: " + std::string(std::strerror(errno)));
  }
}

HttpConnection::~HttpConnection() {
  Close();
}

void HttpConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the descriptor makes a second Close, such as the destructor's, harmless; its number
  // may by then belong to another file.
  fd_ = -1;
}

bool HttpConnection::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a write to a closed connection into an error instead of a SIGPIPE that would end the
    // test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      send_broke_ = true;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool HttpConnection::Send(const HttpRequest& request) {
  std::string head = request.method + " " + request.target + " HTTP/1.1\r\n";
  const std::string host = request.host.value_or("127.0.0.1:" + std::to_string(port_));
  if (!host.empty()) head += "Host: " + host + "\r\n";
  for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
  // A body that is present but empty still sends "Content-Length: 0"; an absent one sends no
  // length.
  if (request.body) head += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  head += "\r\n";
  if (request.body) head += *request.body;
  return SendRaw(head);
}

bool HttpConnection::fill(Clock::time_point deadline) {
  std::array<char, 65536> chunk;
  while (true) {
    // Worked out again in each round, so that interrupted calls cannot stretch the wait. Less than
    // a whole millisecond left counts as timed out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }
}

std::string HttpConnection::readLine(Clock::time_point deadline) {
  while (true) {
    // Searches the whole buffer, so a line end split over two receives is found. From "A: 1\r\nB"
    // it returns "A: 1" and leaves "B" for the next read.
    const std::size_t eol = buf_.find("\r\n");
    if (eol != std::string::npos) {
      std::string line = buf_.substr(0, eol);
      buf_.erase(0, eol + 2);
      return line;
    }
    if (!fill(deadline)) {
      fail(send_broke_ ? "no complete line from the server, which closed while we were sending"
                       : "no complete line from the server");
    }
  }
}

void HttpConnection::readExactly(std::size_t n, std::string& out, Clock::time_point deadline) {
  // Nothing is moved until all n bytes are there, so a failure leaves both out and buf_ without a
  // partial cut.
  while (buf_.size() < n) {
    if (!fill(deadline)) fail("the reply body ended early");
  }
  out.append(buf_, 0, n);
  buf_.erase(0, n);
}

std::string HttpConnection::readChunked(Clock::time_point deadline) {
  while (pumpChunk(deadline)) {
  }
  std::string body;
  body.swap(stream_);
  return body;
}

bool HttpConnection::pumpChunk(Clock::time_point deadline) {
  // Past the last chunk, buf_ may already hold the next reply, which must not be read as a chunk.
  if (stream_ended_) return false;
  const std::string size_line = readLine(deadline);
  // The size is hexadecimal and may be followed by an extension: "1a;x" gives 26. Without a
  // semicolon, find() returns npos and the whole line is taken.
  const std::size_t size = std::stoul(size_line.substr(0, size_line.find(';')), nullptr, 16);
  if (size == 0) {
    // Trailer lines may follow the last chunk; they are dropped up to the empty line that ends the
    // body.
    while (!readLine(deadline).empty()) {
    }
    stream_ended_ = true;
    return false;
  }
  readExactly(size, stream_, deadline);
  // Takes the line end after the chunk's data, which would otherwise be read as the next size
  // line.
  readLine(deadline);
  return true;
}

HttpReply HttpConnection::ReadHead(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  HttpReply reply;
  // A 100 reply is only interim, so its head is dropped and the next one read, under the same
  // deadline.
  do {
    const std::string status_line = readLine(deadline);
    if (status_line.rfind("HTTP/1.", 0) != 0) fail("not a status line: " + status_line);
    // In "HTTP/1.1 200 OK" the status is the three characters from index 9.
    reply.status = std::stoi(status_line.substr(9, 3));
    reply.headers.clear();
    for (std::string line = readLine(deadline); !line.empty(); line = readLine(deadline)) {
      // Splits at the first colon only, so "Host: a:1" keeps "a:1" as its value.
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) fail("bad header line: " + line);
      reply.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
  } while (reply.status == 100);
  // Decoded text left from an earlier reply must not mix with this one. buf_ stays, as it may
  // already hold the start of the body.
  stream_.clear();
  stream_ended_ = false;
  return reply;
}

HttpReply HttpConnection::ReadReply(bool to_head, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  HttpReply reply = ReadHead(timeout);
  // These replies have no body whatever their headers say; waiting for one would use up the
  // timeout.
  if (to_head || reply.status == 204 || reply.status == 304) return reply;
  if (equalFold(reply.Header("Transfer-Encoding"), "chunked")) {
    reply.body = readChunked(deadline);
  } else if (!reply.Header("Content-Length").empty()) {
    readExactly(std::stoull(reply.Header("Content-Length")), reply.body, deadline);
  } else {
    // With no length given, the body runs until the server closes. fill() also returns false at
    // the deadline, so a connection kept open yields what came by then.
    while (fill(deadline)) {
    }
    reply.body.swap(buf_);
  }
  return reply;
}

std::optional<std::string> HttpConnection::ReadStreamUntil(std::string_view delimiter,
                                                           std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Looks at all the undelivered text, so a delimiter split over two chunks is found. With
    // "a\n\nb" and delimiter "\n\n" it returns "a\n\n" and keeps "b" for the next call.
    const std::size_t at = stream_.find(delimiter);
    if (at != std::string::npos) {
      std::string piece = stream_.substr(0, at + delimiter.size());
      stream_.erase(0, at + delimiter.size());
      return piece;
    }
    try {
      if (!pumpChunk(deadline)) return std::nullopt;
    } catch (const std::runtime_error&) {
      return std::nullopt;
    }
  }
}

bool HttpConnection::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::array<char, 65536> chunk;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset counts as closed, like a plain end of stream.
    if (n <= 0) return true;
  }
}

std::optional<std::string> HttpConnection::ReadUntilClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::array<char, 65536> chunk;
  std::string got;
  // Earlier unparsed bytes go first, keeping the order in which they came.
  got.swap(buf_);
  // Still open at the deadline: what arrived stays for the next read, so that
  // an answer whose close comes late is not lost between two waits.
  const auto still_open = [&] {
    buf_ = std::move(got);
    return std::nullopt;
  };
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return still_open();
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return still_open();
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

HttpReply Fetch(int port, const HttpRequest& request) {
  HttpConnection conn(port);
  // Whether the whole body went out is for the reply to tell.
  conn.Send(request);
  // Only the exact text "HEAD" skips the body; a method in other case is read as having one.
  return conn.ReadReply(request.method == "HEAD");
}

}  // namespace orvi::testing
