// One request as a client sends it: the head read within its limits, the
// guard and the route table of the real service, then the body as the head
// frames it (strict chunks or a length). Any bytes give an answer, never a
// crash, a hang or a read past the limit.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/text.h"
#include "server/body_reader.h"
#include "server/connection.h"
#include "server/guard.h"
#include "server/server.h"
#include "store/store.h"

namespace {

using namespace orvi;

// The real route table over a scratch store, made once.
struct Service {
  std::filesystem::path dir;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<server::Server> server;

  // mkdtemp replaces the six X's in place, so the pattern has to be a writable array and not a
  // string literal.
  Service() {
    char pattern[] = "/tmp/orvi-fuzz-XXXXXX";
    dir = ::mkdtemp(pattern);
    store = store::Store::Open((dir / "orvi.db").string(), (dir / "mounts").string(), "");
    server = server::Server::New(*store, nullptr, nullptr, "fuzz");
  }
  // The server goes first because it was built over *store. The error_code form of remove_all
  // keeps a failed cleanup from throwing out of a destructor.
  ~Service() {
    server.reset();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first input that gets this far and kept until the process exits, so later inputs
// share one store and one route table.
Service& service() {
  static Service s;
  return s;
}

// The head as the HTTP layer would hand it on: request line and fields.
bool parseHead(const std::string& head, httplib::Request& raw) {
  std::size_t at = head.find("\r\n");
  if (at == std::string::npos) return false;
  const std::string line = head.substr(0, at);
  // First and last space: "GET /a b HTTP/1.1" gives the target "/a b", while a line with a single
  // space has sp1 == sp2 and is refused.
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  raw.method = line.substr(0, sp1);
  raw.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::size_t q = raw.target.find('?');
  raw.path = raw.target.substr(0, q);
  raw.remote_addr = "127.0.0.1";
  // Starts past the request line's CRLF; a field of zero length (end == at) is the blank line that
  // closes the head.
  for (at += 2; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    const std::string field = head.substr(at, end - at);
    const std::size_t colon = field.find(':');
    if (colon == std::string::npos) return false;
    raw.headers.emplace(field.substr(0, colon), orvi::base::TrimSpace(field.substr(colon + 1)));
    at = end + 2;
  }
  return true;
}

// Transfer-Encoding wins over Content-Length, and its mere presence selects chunked whatever its
// value.
server::BodyFraming framingOf(const httplib::Request& raw) {
  server::BodyFraming framing;
  if (raw.has_header("Transfer-Encoding")) {
    framing.chunked = true;
  } else if (raw.has_header("Content-Length")) {
    const std::string value = raw.get_header_value("Content-Length");
    // Eighteen digits stay below 2^64, so stoull cannot throw here; any other value leaves
    // content_length as BodyFraming initialised it.
    if (!value.empty() && value.size() <= 18 &&
        value.find_first_not_of("0123456789") == std::string::npos) {
      framing.content_length = std::stoull(value);
    }
  }
  return framing;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 96 * 1024) return 0;
  Service& s = service();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // Sending needs its own thread: an input larger than the socket buffer would block until the
  // code below reads it. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and
  // the shutdown lets the reader see end of input.
  std::thread writer([&] {
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
  });
  {
    std::atomic<bool> stopping{false};
    server::SocketConnection conn(fds[0], std::chrono::seconds(1), std::chrono::seconds(1),
                                  stopping);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    server::HeadLimits limits;
    limits.max_total = 16 * 1024;
    if (conn.ReadHead(deadline, limits) == server::HeadRead::Ready) {
      std::string head;
      char c;
      // Takes one byte at a time and stops right after the blank line, so that the body's first
      // byte is still unread when BodyStreamReader starts.
      while (head.size() < limits.max_total + 4 && conn.read(&c, 1) == 1) {
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
      }
      httplib::Request raw;
      if (parseHead(head, raw)) {
        const server::BodyFraming framing = framingOf(raw);
        server::Request::ContentReader reader;
        if (framing.HasBody()) {
          // conn is held by reference and must outlive req, which its earlier declaration ensures;
          // framing is copied.
          reader = [&conn, framing](const auto& receiver) {
            return server::BodyStreamReader(conn, framing).Read(receiver);
          };
        }
        server::Request req(raw, framing, std::move(reader), &conn);
        const server::RouteMatch match =
            s.server->mux().Find(req.Method(), req.Path(), req.RawQuery());
        // A request that matches no route is guarded as Local. The verdict is dropped, so the body
        // is read even after a refusal.
        const server::Access access = match.kind == server::RouteMatch::Kind::Route
                                          ? match.route->options.access
                                          : server::Access::Local;
        (void)server::GuardRequest(req, access);
        req.SetBodyLimit(8 * 1024);
        try {
          const server::BodyText body = req.ReadBodyText(8 * 1024);
          // Exactly 8192 bytes may come back; one more traps, which the fuzzer records as a crash.
          if (body.bytes.size() > 8 * 1024) __builtin_trap();
        } catch (const server::BodyReadError&) {
          // A malformed or cut body: the connection closes.
        }
        (void)req.FinishBody();
      }
    }
  }
  // Join before closing: the thread still uses fds[1] and refers to locals of this call.
  writer.join();
  ::close(fds[1]);
  return 0;
}
