/*
 * Drives a real listener over loopback sockets and checks where it stops serving: the size and
 * duration of a request head, malformed chunked bodies, the number of connections and the length
 * of the listen queue. The fixture's Start registers the routes and only then creates the server,
 * so a test calls it before port(), which reads the server pointer. Requests are mostly written as
 * raw bytes, and the status line and the closing of the connection are the evidence. The server
 * runs in the test process, which lets one test measure its memory.
 */
#include "server/listener.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "server/event_stream.h"
#include "server/guard.h"
#include "server/reply.h"
#include "server_fixture.h"
#include "support/http_client.h"

namespace orvi::server {
namespace {

using testing::HttpConnection;
using testing::HttpReply;
using testing::HttpRequest;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The resident memory of this process (the server runs in it), in bytes.
std::size_t residentBytes() {
  // The kernel gives the figure in kB: "VmRSS:   2048 kB" is cut after its six-character label,
  // stoull skips the blanks and stops at the unit, and 2048 * 1024 gives 2097152. Without such a
  // line the result is 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// How many replies' status lines a raw answer holds.
int statusLines(const std::string& raw) {
  // A match counts at the very start or right after a newline, so the same words in the middle of
  // a line add nothing.
  int n = 0;
  for (std::size_t at = raw.find("HTTP/1.1 "); at != std::string::npos;
       at = raw.find("HTTP/1.1 ", at + 1)) {
    if (at == 0 || raw[at - 1] == '\n') ++n;
  }
  return n;
}

// A few routes behind the guard on a real listener with limits of the
// test's own: /api/health and /api/echo answer at once, /api/events streams.
class ListenerTest : public ::testing::Test {
 protected:
  Router router_;
  EventBroker events_;
  // Declared last and so destroyed first, while the broker and the router that its handlers use
  // still exist.
  std::unique_ptr<LoopbackServer> http_;

  void Start(const ServerLimits& limits = {}) {
    // The reply carries the number of body bytes read, so the key "bytes" in an answer shows that
    // this handler ran.
    const auto ok = [](Request& req, Response& res) {
      const BodyText body = req.ReadBodyText(req.BodyLimit());
      writeJSON(res, 200, {{"bytes", body.bytes.size()}});
    };
    router_.Handle("GET /api/health", ok);
    router_.Handle("GET /api/tasks", ok);
    router_.Handle("POST /api/echo", ok);
    router_.Handle("GET /api/events",
                   [this](Request& req, Response& res) { ServeEventStream(events_, req, res); });
    http_ =
        std::make_unique<LoopbackServer>(GuardedHandler(router_), std::chrono::seconds(5), limits);
  }
  int port() const { return http_->port(); }

  // Sends raw bytes and reads until the server closes ("<still open>"
  // appended when it does not).
  std::string Exchange(const std::string& raw) {
    HttpConnection conn(port());
    conn.SendRaw(raw);
    return conn.ReadUntilClosed().value_or("<still open>");
  }
};

TEST_F(ListenerTest, AHeadWithoutEndIsRefusedWithoutGrowingTheService) {
  Start();
  const std::size_t before = residentBytes();
  HttpConnection conn(port());
  conn.SendRaw("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: ");
  const std::string block(64 * 1024, 'a');
  // At most 1024 blocks of 64 KiB are offered; the loop is expected to end early, when a send
  // fails because the server has closed.
  std::size_t sent = 0;
  while (sent < 64 * kMiB && conn.SendRaw(block)) sent += block.size();
  const HttpReply reply = conn.ReadReply();
  EXPECT_EQ(reply.status, 431);
  EXPECT_TRUE(conn.WaitClosed());
  // 8 MiB, or 128 blocks, leaves room for what the socket buffers take in after the server has
  // stopped reading.
  EXPECT_LT(sent, 8 * kMiB) << "the server stops reading long before";
  EXPECT_LT(residentBytes(), before + 16 * kMiB);
}

TEST_F(ListenerTest, TheHeadIsBoundedInLinesAndInSize) {
  Start();
  const auto head = [](std::size_t fields, std::size_t field_size) {
    std::string raw = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // Host is the first field, so counting starts at 1: head(100, 10) adds X-1 to X-99, and
    // head(1, 0) adds none.
    for (std::size_t i = 1; i < fields; ++i) {
      raw += "X-" + std::to_string(i) + ": " + std::string(field_size, 'v') + "\r\n";
    }
    return raw + "\r\n";
  };
  // The line limit counts the name and the line end: "X: " is 3 bytes, and 3 + 8187 + 2 = 8192. In
  // head(20, 4000) the field count and the single lines are within bounds, but 19 lines of about
  // 4007 bytes come to over 76000, past 65536, so the total size decides.
  const struct {
    const char* label;
    std::string raw;
    int status;
  } cases[] = {
      {"100 fields", head(100, 10), 200},
      {"101 fields", head(101, 10), 431},
      {"a field line of 8 KiB with its end",
       "GET /api/health HTTP/1.1\r\nX: " + std::string(8187, 'v') + "\r\n\r\n", 200},
      {"a field line a byte over",
       "GET /api/health HTTP/1.1\r\nX: " + std::string(8188, 'v') + "\r\n\r\n", 431},
      {"a head over 64 KiB", head(20, 4000), 431},
      {"a request line over 8 KiB",
       "GET /api/health?" + std::string(8200, 'q') + " HTTP/1.1\r\n\r\n", 414},
      {"blank lines before the request line", "\r\n\r\n" + head(1, 0), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpConnection conn(port());
    conn.SendRaw(c.raw);
    EXPECT_EQ(conn.ReadReply().status, c.status);
    if (c.status != 200) {
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
}

TEST_F(ListenerTest, AHeadThatTricklesInIsCutAtItsDeadline) {
  ServerLimits limits;
  limits.head_timeout = std::chrono::seconds(1);
  Start(limits);
  HttpConnection conn(port());
  conn.SendRaw("GET /api/health HTTP/1.1\r\n");
  // One header line now and then, each well within the read time-out, for
  // as long as the server keeps the connection open.
  std::optional<std::string> answer;
  // The loop could run for a minute, but with a deadline of one second about ten lines go out, far
  // below the 100 fields past which the answer would be 431 instead.
  for (int i = 0; i < 600 && !answer; ++i) {
    conn.SendRaw("X-" + std::to_string(i) + ": v\r\n");
    answer = conn.ReadUntilClosed(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(answer) << "the connection stayed open";
  EXPECT_EQ(answer->rfind("HTTP/1.1 408 ", 0), 0u) << *answer;
}

TEST_F(ListenerTest, ARequestThatCannotBeParsedClosesTheConnection) {
  Start();
  // A complete request placed behind each bad one. If the server went on reading the connection it
  // would answer this too, and a second status line would show.
  const std::string smuggled = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto chunked = [&](const std::string& size_line) {
    return "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           size_line + "\r\nx\r\n0\r\n\r\n" + smuggled;
  };
  // Under a lenient number parser, sizes such as +1 or 0x1 would match the one data byte x, so a
  // refusal shows that the digits themselves are checked.
  const struct {
    const char* label;
    std::string raw;
  } cases[] = {
      {"lower-case method", "post /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
      {"chunk size with a sign", chunked("+1")},
      {"chunk size of 16 digits", chunked("7fffffffffffffff")},
      {"chunk size with blanks inside", chunked("1 1")},
      {"chunk size in decimal words", chunked("0x1")},
      {"chunk data longer than its size",
       "POST /api/echo HTTP/1.1\r\nTransfer-Encoding: chunked"
       "\r\n\r\n1\r\nxy\r\n0\r\n\r\n" +
           smuggled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string answer = Exchange(c.raw);
    EXPECT_EQ(statusLines(answer), 1) << answer;
    EXPECT_EQ(answer.find("\"bytes\""), std::string::npos) << "nothing was served: " << answer;
  }

  // A well-formed body still leaves the connection open for the next request.
  HttpConnection conn(port());
  // The extension after the size and the trailer after the last chunk are accepted but are not
  // part of the body, so the count is 3, for abc.
  conn.SendRaw(
      "POST /api/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;name=v\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n" +
      smuggled);
  EXPECT_EQ(base::Parse(conn.ReadReply().body)["bytes"], 3);
  EXPECT_EQ(conn.ReadReply().status, 200);
}

TEST_F(ListenerTest, ConnectionsAreCappedWithSlotsKeptForTheHealthProbe) {
  ServerLimits limits;
  limits.max_connections = 2;
  limits.health_reserve = 1;
  Start(limits);
  HttpRequest stream;
  stream.target = "/api/events";
  // Held until the test ends, since a closed stream could free its slot. The two streams fill
  // max_connections, and waiting for each head makes sure the slot is taken before the next step.
  std::vector<std::unique_ptr<HttpConnection>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<HttpConnection>(port()));
    streams.back()->Send(stream);
    ASSERT_EQ(streams.back()->ReadHead().status, 200);
  }

  HttpConnection probe(port());
  HttpRequest health;
  health.target = "/api/health";
  probe.Send(health);
  EXPECT_EQ(probe.ReadReply().status, 200) << "the kept slot serves the probe";

  // Two streams and the probe use up 2 + 1 slots, so a fourth connection is refused even for the
  // health route.
  HttpConnection beyond(port());
  beyond.SendRaw("GET /api/health HTTP/1.1\r\n\r\n");
  const std::optional<std::string> refused = beyond.ReadUntilClosed();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("HTTP/1.1 503 ", 0), 0u) << *refused;

  HttpRequest other;
  other.target = "/api/tasks";
  probe.Send(other);
  EXPECT_EQ(probe.ReadReply().status, 503) << "the kept slot serves nothing else";
  EXPECT_TRUE(probe.WaitClosed());
}

TEST_F(ListenerTest, TheListenBacklogIsTheSystemsMost) {
  Start();
  std::ifstream max_file("/proc/sys/net/core/somaxconn");
  std::string max;
  max_file >> max;
  base::RunOptions run;
  // ss prints one line without a header for this port. For a listening socket the third column is
  // the backlog, so "LISTEN 0 4096" yields 4096, compared as text with the kernel's cap.
  run.argv = {"ss", "-Hltn", "sport = :" + std::to_string(port())};
  const base::RunResult listed = base::RunProcess(run);
  ASSERT_EQ(listed.status.code, 0) << listed.err;
  // LISTEN, the queue now, then the backlog.
  std::istringstream columns(listed.out);
  std::string state, queued, backlog;
  columns >> state >> queued >> backlog;
  EXPECT_EQ(state, "LISTEN");
  EXPECT_EQ(backlog, max);
}

}  // namespace
}  // namespace orvi::server
