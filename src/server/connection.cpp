/*
 * Moves bytes between one client socket and the HTTP layer through a single receive buffer, where
 * buf_off_ to buf_len_ marks what has been received but not yet consumed. For one request,
 * WaitForRequest watches for the first bytes, ReadHead fills the buffer to the end of the head,
 * and read hands out those same bytes before it turns to the socket again. The first two wait in
 * short slices so that they see the stop flag; is_readable and is_writable wait out their own
 * time-outs. must_close_ decides whether Close drains the client's input first.
 */
#include "server/connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvi::server {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often waits look at the server's stop flag.
constexpr milliseconds kStopCheck{100};

// How much one receive into the buffer asks for.
constexpr std::size_t kReceiveChunk = 16 * 1024;

// What Close reads and drops of a body the client is still sending.
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr milliseconds kLingerTime{500};

// poll() on one descriptor; the events seen, 0 on time-out, -1 on error.
int pollOne(int fd, short events, milliseconds timeout) {
  pollfd p{fd, events, 0};
  while (true) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n;
    return p.revents;
  }
}

// The numeric flags keep getnameinfo from asking a name server. If it fails, ip and port keep what
// they held, which for the constructor's fields is an empty string and -1.
void addressOf(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> serv{};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host.data(), host.size(),
                    serv.data(), serv.size(), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host.data();
    port = std::atoi(serv.data());
  }
}

}  // namespace

SocketConnection::SocketConnection(int fd, std::chrono::seconds read_timeout,
                                   std::chrono::seconds write_timeout,
                                   const std::atomic<bool>& stopping)
    : fd_(fd),
      read_timeout_(read_timeout),
      write_timeout_(write_timeout),
      stopping_(stopping),
      buf_(kReceiveChunk) {
  // Replies go out in several writes (head, body, stream pieces); waiting to
  // merge them with later data would only delay each one.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    addressOf(addr, len, remote_ip_, remote_port_);
  }
  // getpeername stored the actual address length in len, so the full size is set again before the
  // next call.
  len = sizeof(addr);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    addressOf(addr, len, local_ip_, local_port_);
  }
}

SocketConnection::~SocketConnection() {
  Close();
}

bool SocketConnection::WaitForRequest(std::chrono::seconds idle) {
  // Bytes of the next request may have come in with an earlier receive; poll cannot report them,
  // since they have already left the socket.
  if (buffered()) return true;
  const auto deadline = Clock::now() + idle;
  while (!stopping_.load()) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds::zero()) return false;
    // With 250 ms left, the polls take at most 100, 100 and 50 ms, and a stop is noticed between
    // them.
    const int ev = pollOne(fd_, POLLIN, std::min(left, kStopCheck));
    if (ev < 0) return false;
    if (ev == 0) continue;
    // Readable: a request, or the end of the connection (read then sees 0).
    return true;
  }
  return false;
}

bool SocketConnection::receiveMore(Clock::time_point deadline, bool* timed_out) {
  *timed_out = false;
  // Unread bytes move to the front, so the buffer only grows with the head.
  if (buf_off_ > 0) {
    std::memmove(buf_.data(), buf_.data() + buf_off_, buf_len_ - buf_off_);
    buf_len_ -= buf_off_;
    buf_off_ = 0;
  }
  // recv below may fill a whole chunk past the unread bytes. With 10,000 unread in a buffer of
  // 16,384, only 6,384 are free, so it grows to 26,384.
  if (buf_.size() - buf_len_ < kReceiveChunk) buf_.resize(buf_len_ + kReceiveChunk);
  while (!stopping_.load()) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds::zero()) {
      *timed_out = true;
      return false;
    }
    const int ev = pollOne(fd_, POLLIN, std::min(left, kStopCheck));
    if (ev < 0) return false;
    if (ev == 0) continue;
    ssize_t n;
    do {
      n = ::recv(fd_, buf_.data() + buf_len_, kReceiveChunk, 0);
    } while (n < 0 && errno == EINTR);
    // The end of the connection and an error both return with timed_out still false, which
    // ReadHead reports as Closed.
    if (n <= 0) return false;
    buf_len_ += static_cast<std::size_t>(n);
    return true;
  }
  return false;
}

// The scan keeps its place across receives, so earlier bytes are not searched again. On Ready,
// buf_off_ still points at the request line, because the parser has yet to get the head through
// read; bytes of a body may already follow it.
HeadRead SocketConnection::ReadHead(Clock::time_point deadline, const HeadLimits& limits) {
  // Where the scan of the buffered bytes goes on after each receive. Sizes
  // count each line with its line end.
  std::size_t line_start = buf_off_;
  std::size_t scanned = buf_off_;
  std::size_t lines = 0;  // complete lines of this head, the request line included
  const auto tooLarge = [&] {
    return lines == 0 ? HeadRead::RequestLine : HeadRead::FieldsTooLarge;
  };
  while (true) {
    for (; scanned < buf_len_; ++scanned) {
      if (buf_[scanned] != '\n') continue;
      const std::size_t size = scanned + 1 - line_start;
      if (size > limits.max_line) return tooLarge();
      if (scanned + 1 - buf_off_ > limits.max_total) return HeadRead::FieldsTooLarge;
      const bool blank = size == 1 || (size == 2 && buf_[line_start] == '\r');
      if (blank && lines > 0) return HeadRead::Ready;
      if (blank) {
        // Blank lines before a request line are dropped.
        buf_off_ = scanned + 1;
      } else if (++lines > limits.max_fields + 1) {
        // The one extra line is the request line: with max_fields at 100, the 102nd line is
        // refused.
        return HeadRead::FieldsTooLarge;
      }
      line_start = scanned + 1;
    }
    // An unfinished line still needs its line feed, hence >=: with max_line at 8,192, that many
    // bytes without one can only become a line of 8,193 or more.
    if (buf_len_ - line_start >= limits.max_line) return tooLarge();
    if (buf_len_ - buf_off_ > limits.max_total) return HeadRead::FieldsTooLarge;
    // The old offset is needed after the move: with buf_off_ 300, line_start 340 and scanned 350,
    // they become 0, 40 and 50.
    const std::size_t base = buf_off_;
    bool timed_out = false;
    if (!receiveMore(deadline, &timed_out)) {
      return timed_out ? HeadRead::TimedOut : HeadRead::Closed;
    }
    // receiveMore moved the unread bytes to the front.
    line_start -= base;
    scanned -= base;
  }
}

void SocketConnection::WriteClosingAnswer(int status, const char* reason, const std::string& text) {
  const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                             "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                             "X-Content-Type-Options: nosniff\r\nContent-Length: " +
                             std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
  std::size_t sent = 0;
  while (sent < answer.size()) {
    const ssize_t n = write(answer.data() + sent, answer.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  must_close_ = true;
}

void SocketConnection::Close() {
  if (fd_ < 0) return;
  // Closing a socket with unread input can reset the connection and cost the client a reply it has
  // not read yet. So the sending side ends first, which shows the client where the reply stops,
  // and its input is dropped until it closes or a limit is reached.
  if (must_close_) {
    ::shutdown(fd_, SHUT_WR);
    std::array<char, 16384> sink{};
    std::size_t dropped = 0;
    const auto deadline = Clock::now() + kLingerTime;
    while (dropped < kLingerBytes) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      // The deadline spans the whole drain, so input that arrives in small pieces does not renew
      // the 500 ms.
      if (left <= milliseconds::zero() || pollOne(fd_, POLLIN, left) <= 0) break;
      const ssize_t n = ::recv(fd_, sink.data(), sink.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      dropped += static_cast<std::size_t>(n);
    }
  }
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
}

bool SocketConnection::is_readable() const {
  if (buffered()) return true;
  const int ev = pollOne(fd_, POLLIN, read_timeout_);
  return ev > 0;
}

bool SocketConnection::is_writable() const {
  const int ev = pollOne(fd_, POLLOUT, write_timeout_);
  return ev > 0 && (ev & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

ssize_t SocketConnection::read(char* ptr, size_t size) {
  // Buffered bytes go out alone, even when fewer than size, so a call does not wait while it has
  // something to give.
  if (buffered()) {
    const std::size_t n = std::min(size, buf_len_ - buf_off_);
    std::memcpy(ptr, buf_.data() + buf_off_, n);
    buf_off_ += n;
    return static_cast<ssize_t>(n);
  }
  if (!is_readable()) return -1;
  if (size >= kReceiveChunk) {
    ssize_t n;
    do {
      n = ::recv(fd_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  ssize_t n;
  do {
    n = ::recv(fd_, buf_.data(), buf_.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  buf_len_ = static_cast<std::size_t>(n);
  // A 1-byte read that receives 500 bytes leaves buf_off_ at 1 and buf_len_ at 500; the other 499
  // are then served without a system call.
  buf_off_ = std::min(size, buf_len_);
  std::memcpy(ptr, buf_.data(), buf_off_);
  return static_cast<ssize_t>(buf_off_);
}

ssize_t SocketConnection::write(const char* ptr, size_t size) {
  while (true) {
    if (!is_writable()) return -1;
    // Never block in send: a client that stops reading must not hold the
    // thread beyond the write time-out.
    const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    // A full send buffer or a signal leads back to is_writable, which waits afresh for up to the
    // write time-out.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
  }
}

void SocketConnection::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = remote_ip_;
  port = remote_port_;
}

void SocketConnection::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = local_ip_;
  port = local_port_;
}

bool SocketConnection::PeerGone() {
  if (fd_ < 0) return true;
  const int ev = pollOne(fd_, POLLIN | POLLRDHUP, milliseconds::zero());
  if (ev < 0) return true;
  if (ev == 0) return false;
  if (ev & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
  char probe;
  // Waiting input may be data or the end of the stream; peeking tells them apart and leaves the
  // byte for the next read.
  const ssize_t n = ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace orvi::server
