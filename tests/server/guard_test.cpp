/*
 * Checks which requests the guard lets through, first through its host, origin and peer
 * predicates, then through a real listener with a guarded router. The predicate tests are plain
 * tables of text and verdict. The served tests send one request per connection and compare the
 * status, and in the main table also the error, which shows which check refused it. The peer
 * address, the Host, the Origin and the Content-Type each have their own refusal, and the route's
 * access setting decides whether a remote peer may come in at all.
 */
#include "server/guard.h"

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/reply.h"
#include "server_fixture.h"
#include "support/http_client.h"

namespace orvi::server {
namespace {

using testing::HttpConnection;
using testing::HttpReply;
using testing::HttpRequest;

TEST(GuardTest, LoopbackHostnamesAreExactlyTheThreeNames) {
  const struct {
    const char* text;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},      {"localhost", true},         {"::1", true},
      {"LOCALHOST:3789", true}, {"[::1]:8080", true},        {"[::1]", true},
      {" 127.0.0.1:80 ", true}, {"127.0.0.2", false},        {"127.0.0.1.nip.io", false},
      {"localhost.", false},    {"evil.example", false},     {"", false},
      {"0.0.0.0", false},       {"::ffff:127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isLoopbackHostname(c.text), c.loopback);
  }
}

TEST(GuardTest, LocalOriginsAreURLsOfALoopbackHost) {
  const struct {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://localhost:5173", true},
      {"https://127.0.0.1", true},
      {"http://[::1]:3789", true},
      {"  HTTP://LOCALHOST  ", true},
      {"chrome-extension://localhost", true},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost.evil.example:3789", false},
      {"http://evil.example", false},
      {"null", false},
      {"file://", false},
      {"localhost:3789", false},
      {"http://localhost:abc", false},
      {"http://user@evil.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(isAllowedLocalOrigin(c.origin), c.allowed);
  }
}

TEST(GuardTest, MappedIPv4PeersAreReadAsTheirAddress) {
  EXPECT_TRUE(isLoopbackPeer("::ffff:127.0.0.1"));
  EXPECT_TRUE(isLoopbackPeer("::1"));
  EXPECT_FALSE(isLoopbackPeer("::ffff:127.0.0.2"));
  EXPECT_FALSE(isLoopbackPeer("192.168.1.5"));
}

// A few routes behind the guard on a real listener; each answers {"ok":true}
// without reading its body.
class GuardServeTest : public ::testing::Test {
 protected:
  // Declared before http_, so the server is destroyed first and the router outlives it.
  Router router_;
  std::unique_ptr<LoopbackServer> http_;

  void SetUp() override {
    const auto ok = [](Request&, Response& res) { writeJSON(res, 200, {{"ok", true}}); };
    // Only GET and POST exist for this path. The DELETE, PATCH and PUT cases below still expect
    // 403 or 415, which shows that the guard answers before the router looks for a route.
    router_.Handle("GET /api/tasks", ok);
    router_.Handle("POST /api/tasks", ok);
    router_.Handle("POST /other/thing", ok);
    // The one route open to remote peers; the others keep the default access.
    router_.Handle("POST /api/channels/inbound", ok, {.access = Access::Remote});
    http_ = std::make_unique<LoopbackServer>(GuardedHandler(router_));
  }
};

TEST_F(GuardServeTest, TheGuardTable) {
  // The cases change one thing at a time from a plain local request, so a failing label points at
  // one check. Media types are matched without regard to case or parameters: "TEXT/PLAIN;
  // charset=utf-8" is refused like text/plain. The unknown path from a remote peer expects 403 and
  // not 404, so the answer does not tell which routes exist.
  const struct {
    const char* label;
    const char* method;
    const char* target;
    // An empty string is not the same as std::nullopt: it stands for the case with no Host at all,
    // which is let through.
    std::optional<std::string> host;  // std::nullopt: 127.0.0.1:<port>
    const char* origin;               // "" sends none
    const char* type;                 // "" sends none
    const char* source;               // "" connects from 127.0.0.1
    int status;
    // Empty where the body is not compared, as for the 200 cases and the 400 that comes from the
    // HTTP library.
    const char* error;
  } cases[] = {
      {"plain local mutation", "POST", "/api/tasks", {}, "", "", "", 200, ""},
      {"local origin with a port",
       "POST",
       "/api/tasks",
       {},
       "http://localhost:5173",
       "application/json",
       "",
       200,
       ""},
      {"IPv6 loopback origin", "POST", "/api/tasks", {}, "http://[::1]:8080", "", "", 200, ""},
      {"origin trimmed and in capitals",
       "POST",
       "/api/tasks",
       {},
       "  HTTP://LOCALHOST  ",
       "",
       "",
       200,
       ""},
      {"origin host with a further label",
       "POST",
       "/api/tasks",
       {},
       "http://127.0.0.1.evil.example",
       "",
       "",
       403,
       "forbidden cross-origin request"},
      {"origin null",
       "DELETE",
       "/api/tasks",
       {},
       "null",
       "",
       "",
       403,
       "forbidden cross-origin request"},
      {"plain text in capitals with a charset",
       "PATCH",
       "/api/tasks",
       {},
       "",
       "TEXT/PLAIN; charset=utf-8",
       "",
       415,
       "unsupported Content-Type for API mutation"},
      {"url-encoded form",
       "PUT",
       "/api/tasks",
       {},
       "",
       "application/x-www-form-urlencoded",
       "",
       415,
       "unsupported Content-Type for API mutation"},
      {"multipart form",
       "POST",
       "/api/tasks",
       {},
       "",
       "multipart/form-data; boundary=x",
       "",
       200,
       ""},
      {"foreign Host on a mutation", "POST", "/api/tasks", "evil.example", "", "", "", 403,
       "forbidden Host header"},
      {"foreign Host on a read", "GET", "/api/tasks", "evil.example:3789", "", "", "", 403,
       "forbidden Host header"},
      {"another 127 address as Host", "GET", "/api/tasks", "127.0.0.2", "", "", "", 403,
       "forbidden Host header"},
      {"localhost in capitals with a port", "POST", "/api/tasks", "LOCALHOST:3789", "", "", "", 200,
       ""},
      {"bracketed IPv6 Host with a port", "POST", "/api/tasks", "[::1]:3789", "", "", "", 200, ""},
      {"no Host at all", "POST", "/api/tasks", "", "", "", "", 200, ""},
      {"a read is not checked for its Origin",
       "GET",
       "/api/tasks",
       {},
       "http://evil.example",
       "text/plain",
       "",
       200,
       ""},
      {"a mutation outside /api/ is not checked",
       "POST",
       "/other/thing",
       {},
       "http://evil.example",
       "text/plain",
       "",
       200,
       ""},
      {"an escaped /api/ prefix is checked too",
       "POST",
       "/%61pi/tasks",
       {},
       "http://evil.example",
       "",
       "",
       403,
       "forbidden cross-origin request"},
      // cpp-httplib refuses a method it does not know, before any handler.
      {"lower-case method", "patch", "/api/tasks", {}, "http://evil.example", "", "", 400, ""},
      {"remote peer on a local route",
       "GET",
       "/api/tasks",
       {},
       "",
       "",
       "127.0.0.2",
       403,
       "forbidden remote address"},
      {"remote peer on an unknown path",
       "GET",
       "/nowhere",
       {},
       "",
       "",
       "127.0.0.2",
       403,
       "forbidden remote address"},
      {"remote peer on the inbound route, its Host not checked", "POST", "/api/channels/inbound",
       "bridge.example", "", "application/json", "127.0.0.2", 200, ""},
      {"remote peer on the inbound route from a foreign page",
       "POST",
       "/api/channels/inbound",
       {},
       "http://evil.example",
       "",
       "127.0.0.2",
       403,
       "forbidden cross-origin request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpRequest request;
    request.method = c.method;
    request.target = c.target;
    request.host = c.host;
    // Tests the first character, so an empty string adds no header at all instead of an empty one.
    if (*c.origin) request.headers.emplace_back("Origin", c.origin);
    if (*c.type) request.headers.emplace_back("Content-Type", c.type);
    HttpConnection conn(http_->port(), {.source = c.source});
    conn.Send(request);
    const HttpReply reply = conn.ReadReply();
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (*c.error) {
      // Compares the whole object, so an additional field in the error body would fail too.
      EXPECT_EQ(base::Parse(reply.body), base::Json({{"error", c.error}}));
    }
  }
}

// Stricter than a browser needs: forms that no browser sends but that a
// lenient parser could read as this machine.
TEST_F(GuardServeTest, AmbiguousHostAndOriginFormsAreRefused) {
  // The request is written out by hand because HttpRequest has a single host field and could not
  // carry two Host headers. Each header passed in must end with its own CRLF; the blank line after
  // Content-Length closes the head.
  const auto request = [](const std::string& headers) {
    return "POST /api/tasks HTTP/1.1\r\n" + headers + "Content-Length: 0\r\n\r\n";
  };
  const struct {
    const char* label;
    std::string raw;
    int status;
  } cases[] = {
      {"a port of digits", request("Host: 127.0.0.1:3789\r\n"), 200},
      {"localhost without a port", request("Host: localhost\r\n"), 200},
      {"bracketed IPv6 without a port", request("Host: [::1]\r\n"), 200},
      {"user information after the port", request("Host: 127.0.0.1:3789@evil.test\r\n"), 403},
      {"a port that is not digits", request("Host: localhost:http\r\n"), 403},
      {"an empty port", request("Host: localhost:\r\n"), 403},
      {"an IPv4 address in brackets", request("Host: [127.0.0.1]:3789\r\n"), 403},
      {"a name in brackets", request("Host: [localhost]\r\n"), 403},
      {"doubled brackets", request("Host: [[::1]]\r\n"), 403},
      {"two Host headers", request("Host: 127.0.0.1\r\nHost: evil.test\r\n"), 403},
      {"two equal Host headers", request("Host: localhost\r\nHost: localhost\r\n"), 403},
      {"an origin with user information",
       request("Host: localhost\r\nOrigin: http://evil.test\\@127.0.0.1\r\n"), 403},
      {"an origin with a user at this machine",
       request("Host: localhost\r\nOrigin: http://user@localhost\r\n"), 403},
      {"two Origin headers",
       request("Host: localhost\r\nOrigin: http://localhost\r\nOrigin: http://localhost\r\n"), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpConnection conn(http_->port());
    // Sent byte for byte, without a client tidying up the headers.
    conn.SendRaw(c.raw);
    EXPECT_EQ(conn.ReadReply().status, c.status);
  }
}

}  // namespace
}  // namespace orvi::server
