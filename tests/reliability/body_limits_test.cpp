// Request bodies at and around each route's limit, sent whole, in chunks and
// with lengths that lie: a body within the limit is read, one beyond it is
// refused without being read to its end, and the service stays up.

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "reliability_support.h"
#include "server/server_fixture.h"
#include "store/settings.h"
#include "support/http_client.h"

namespace orvi::reliability {
namespace {

using testing::HttpConnection;
using testing::HttpReply;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// `json` followed by blanks up to `size` bytes: valid JSON at any size, so
// that only the length decides.
std::string padded(const std::string& json, std::size_t size) {
  std::string body = json;
  body.resize(size, ' ');
  return body;
}

std::string head(const std::string& method, const std::string& path, const std::string& framing) {
  return method + " " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "X-Bridge-Secret: bridge-secret-for-limits\r\n" +
         framing + "\r\n";
}

std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::size_t n = std::min(piece, body.size() - at);
    std::snprintf(size, sizeof(size), "%zx\r\n", n);
    out += size;
    out.append(body, at, n);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

bool isInvalidJSON(const HttpReply& reply) {
  return reply.status == 400 && reply.body.find("JSON 格式无效") != std::string::npos;
}

class BodyLimitsTest : public server::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    store::UpdateSettings(*store_, {{"bridge_secret", "bridge-secret-for-limits"}});
  }

  std::size_t limitOf(const std::string& pattern) {
    for (const RouteTarget& target : RouteTargets(server_->mux())) {
      if (target.pattern == pattern) return target.body_limit;
    }
    ADD_FAILURE() << "no route " << pattern;
    return 0;
  }

  HttpReply exchange(const std::string& bytes) {
    HttpConnection connection(port());
    connection.SendRaw(bytes);
    return connection.ReadReply(false, std::chrono::seconds(60));
  }

  void expectHealthy() {
    testing::HttpRequest request;
    request.target = "/api/health";
    EXPECT_EQ(testing::Fetch(port(), request).status, 200);
  }
};

// The JSON routes, one of each limit: the usual 2 MiB, the channel-inbound
// route's 25 MiB and the archive's 52 MiB. `json` names a fresh record for
// each request (%d).
struct JsonRoute {
  const char* pattern;
  const char* method;
  const char* path;
  const char* json;
  bool try_at_limit;  // whether a valid body at the limit may run the handler here
};
const JsonRoute kJsonRoutes[] = {
    {"POST /api/projects", "POST", "/api/projects", R"({"name":"limit %d"})", true},
    {"PATCH /api/settings", "PATCH", "/api/settings", R"({"assistant_name":"limit %d"})", true},
    {"POST /api/memories", "POST", "/api/memories", R"({"content":"limit %d"})", true},
    {"POST /api/channels/inbound", "POST", "/api/channels/inbound", R"({"text":"%d"})", false},
    {"POST /api/notes/archive", "POST", "/api/notes/archive",
     R"({"title":"limit %d","transcript":"x"})", true},
};

class BodyLimitPerRouteTest : public BodyLimitsTest,
                              public ::testing::WithParamInterface<JsonRoute> {};

TEST_P(BodyLimitPerRouteTest, ReadsUpToTheLimitAndRefusesBeyond) {
  const JsonRoute& route = GetParam();
  const std::size_t limit = limitOf(route.pattern);
  ASSERT_GE(limit, 2 * kMiB) << route.pattern;
  const struct {
    const char* label;
    std::size_t size;
    bool within;
  } sizes[] = {{"limit-1", limit - 1, true}, {"limit", limit, true}, {"limit+1", limit + 1, false}};
  int n = 0;
  for (const auto& size : sizes) {
    if (size.within && !route.try_at_limit) continue;
    for (const bool in_chunks : {false, true}) {
      SCOPED_TRACE(std::string(size.label) + (in_chunks ? " in chunks" : ""));
      char json[128];
      std::snprintf(json, sizeof(json), route.json, ++n);
      const std::string body = padded(json, size.size);
      const HttpReply reply =
          in_chunks ? exchange(head(route.method, route.path, "Transfer-Encoding: chunked\r\n") +
                               chunked(body, 256 * 1024))
                    : exchange(head(route.method, route.path,
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                               body);
      if (size.within) {
        EXPECT_FALSE(isInvalidJSON(reply)) << reply.status << " " << reply.body;
        EXPECT_LT(reply.status, 300) << reply.body;
      } else {
        EXPECT_TRUE(isInvalidJSON(reply)) << reply.status << " " << reply.body;
      }
    }
  }
  expectHealthy();
}

INSTANTIATE_TEST_SUITE_P(JsonRoutes, BodyLimitPerRouteTest, ::testing::ValuesIn(kJsonRoutes),
                         [](const ::testing::TestParamInfo<JsonRoute>& route_info) {
                           std::string name;
                           for (const char* c = route_info.param.path; *c; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

// Far over the limit: a length that announces terabytes is answered before a
// byte of it is read; a chunked body that goes on and on is cut off at the
// limit. Neither holds the service up.
TEST_F(BodyLimitsTest, FarOverTheLimitIsRefusedWithoutReadingIt) {
  for (const JsonRoute& route : kJsonRoutes) {
    SCOPED_TRACE(route.pattern);
    HttpConnection connection(port());
    connection.SendRaw(head(route.method, route.path, "Content-Length: 1099511627776\r\n") +
                       "{\"a\":1}");
    const HttpReply reply = connection.ReadReply(false, std::chrono::seconds(30));
    EXPECT_TRUE(isInvalidJSON(reply)) << reply.status << " " << reply.body;
    EXPECT_TRUE(connection.WaitClosed(std::chrono::seconds(30)));
  }
  expectHealthy();

  // An endless chunked body: the service answers and closes while the
  // client is still sending.
  for (const JsonRoute& route : kJsonRoutes) {
    SCOPED_TRACE(std::string(route.pattern) + " endless chunks");
    const std::size_t limit = limitOf(route.pattern);
    HttpConnection connection(port());
    connection.SendRaw(head(route.method, route.path, "Transfer-Encoding: chunked\r\n"));
    const std::string piece = "40000\r\n" + std::string(0x40000, ' ') + "\r\n";
    std::size_t sent = 0;
    while (sent < 4 * limit && connection.SendRaw(piece)) sent += 0x40000;
    EXPECT_LT(sent, 4 * limit) << "the service read far beyond the limit";
    const HttpReply reply = connection.ReadReply(false, std::chrono::seconds(60));
    EXPECT_TRUE(isInvalidJSON(reply)) << reply.status << " " << reply.body;
  }
  expectHealthy();
}

// Lengths that do not match what follows.
TEST_F(BodyLimitsTest, LyingAndMalformedFramingNeverReachesAHandlerAsARequest) {
  const std::string before = DatabaseFingerprint(home_.home() + "/data/orvi.db");
  const struct {
    const char* label;
    std::string framing;
    std::string body;
  } cases[] = {
      {"negative length", "Content-Length: -1\r\n", "{}"},
      {"length with a sign", "Content-Length: +2\r\n", "{}"},
      {"length in hex", "Content-Length: 0x2\r\n", "{}"},
      {"two different lengths", "Content-Length: 2\r\nContent-Length: 3\r\n", "{} "},
      {"length past 64 bits", "Content-Length: 99999999999999999999999\r\n", "{}"},
      {"an encoding other than chunked", "Transfer-Encoding: gzip\r\n", "{}"},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n"},
      {"chunk size not hex", "Transfer-Encoding: chunked\r\n", "zz\r\n{}\r\n0\r\n\r\n"},
      {"chunk size with a sign", "Transfer-Encoding: chunked\r\n", "-2\r\n{}\r\n0\r\n\r\n"},
      {"chunk longer than its size", "Transfer-Encoding: chunked\r\n", "1\r\n{}\r\n0\r\n\r\n"},
      {"chunk line ends in a bare LF", "Transfer-Encoding: chunked\r\n", "2\n{}\n0\n\n"},
      {"chunk size past 64 bits", "Transfer-Encoding: chunked\r\n",
       "10000000000000000\r\n{}\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpConnection connection(port());
    // A request hidden in the body must never be served as one.
    connection.SendRaw(head("POST", "/api/projects", c.framing) + c.body +
                       "POST /api/projects HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: application/json\r\nContent-Length: 17\r\n\r\n"
                       "{\"name\":\"smug\"}\r\n");
    const HttpReply reply = connection.ReadReply(false, std::chrono::seconds(30));
    EXPECT_GE(reply.status, 400) << reply.body;
    EXPECT_TRUE(connection.WaitClosed(std::chrono::seconds(30)));
  }
  EXPECT_EQ(DatabaseFingerprint(home_.home() + "/data/orvi.db"), before);

  // A length longer than what comes, the client then going quiet or away:
  // the service gives up on its own and serves others meanwhile.
  {
    HttpConnection quiet(port());
    quiet.SendRaw(head("POST", "/api/projects", "Content-Length: 100\r\n") + "{\"name\":");
    expectHealthy();
    HttpConnection gone(port());
    gone.SendRaw(head("POST", "/api/projects", "Content-Length: 100\r\n") + "{\"name\":");
    gone.Close();
    expectHealthy();
    const auto rest = quiet.ReadUntilClosed(std::chrono::seconds(60));
    EXPECT_TRUE(rest.has_value()) << "the service still waits for a body that never comes";
  }
  EXPECT_EQ(DatabaseFingerprint(home_.home() + "/data/orvi.db"), before);
  expectHealthy();
}

}  // namespace
}  // namespace orvi::reliability
