// The request guard over the whole route table of the real service: foreign
// Host values (DNS rebinding) and foreign origins never reach a handler and
// never change what is stored. The routes come from the router itself, so a
// route added later is covered without a change here.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "reliability_support.h"
#include "server/server_fixture.h"
#include "support/http_client.h"

namespace orvi::reliability {
namespace {

using testing::Fetch;
using testing::HttpReply;
using testing::HttpRequest;

// Names a rebinding page could send, look-alikes of ours and the malformed
// forms a strict reading refuses.
const std::vector<std::string> kForeignHosts = {
    "evil.example",
    "evil.example:3789",
    "127.0.0.1.evil.example",
    "localhost.evil.example:3789",
    "127.0.0.2",
    "0.0.0.0:3789",
    "[::2]:3789",
    "localhost.",
    "localhost:",
    "localhost:http",
    "127.0.0.1:3789@evil.example",
    "[127.0.0.1]:3789",
    "[localhost]",
    "[[::1]]",
    "127.0.0.1:99999999",
};

class GuardMatrixTest : public server::ServiceTest {
 protected:
  std::string dbPath() const { return home_.home() + "/data/orvi.db"; }

  HttpReply send(const std::string& method, const std::string& path,
                 std::optional<std::string> host,
                 std::vector<std::pair<std::string, std::string>> headers = {},
                 std::optional<std::string> body = std::nullopt) {
    HttpRequest request;
    request.method = method;
    request.target = path;
    request.host = std::move(host);
    request.headers = std::move(headers);
    request.body = std::move(body);
    return Fetch(port(), request);
  }
};

TEST_F(GuardMatrixTest, ForeignHostsAreRefusedOnEveryRouteWithNoDataAndNoChange) {
  const std::string before = DatabaseFingerprint(dbPath());
  const std::vector<RouteTarget> targets = RouteTargets(server_->mux());
  ASSERT_FALSE(targets.empty());
  for (const RouteTarget& target : targets) {
    for (const std::string& host : kForeignHosts) {
      SCOPED_TRACE(target.pattern + " Host: " + host);
      const bool mutation = IsMutation(target.method);
      const HttpReply reply =
          send(target.method, target.path, host, {{"Content-Type", "application/json"}},
               mutation ? std::optional<std::string>("{}") : std::nullopt);
      if (target.access == server::Access::Remote) {
        // Routes open to other machines check a secret of their own; from
        // this machine the Host rule still holds.
        EXPECT_EQ(reply.status, 403);
        continue;
      }
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(base::Parse(reply.body), base::Json({{"error", "forbidden Host header"}}));
    }
  }
  // Two Host headers, one of them ours, are refused as well.
  for (const RouteTarget& target : targets) {
    SCOPED_TRACE(target.pattern);
    testing::HttpConnection connection(port());
    connection.SendRaw(target.method + " " + target.path +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n"
                       "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(connection.ReadReply(target.method == "HEAD").status, 403);
  }
  EXPECT_EQ(DatabaseFingerprint(dbPath()), before);
}

TEST_F(GuardMatrixTest, LoopbackNamesAndAnEmptyHostReachEveryReadRoute) {
  const std::string ours = std::to_string(port());
  const std::vector<std::optional<std::string>> hosts = {
      std::nullopt,  // 127.0.0.1:<port>
      "localhost:" + ours,
      "LOCALHOST",
      "[::1]:" + ours,
      "[::1]",
      " 127.0.0.1 ",
      "",  // no Host header at all
  };
  for (const RouteTarget& target : RouteTargets(server_->mux())) {
    if (target.method != "GET") continue;
    for (const auto& host : hosts) {
      SCOPED_TRACE(target.pattern + " Host: " + host.value_or("(ours)"));
      if (target.path == "/api/events") {
        testing::HttpConnection stream(port());
        HttpRequest request;
        request.target = target.path;
        request.host = host;
        stream.Send(request);
        EXPECT_EQ(stream.ReadHead().status, 200);
        continue;
      }
      // "skipList=1": the e-mail app's status would otherwise list the
      // accounts through the outside mail tool (npx), which is no part of
      // the guard and may reach the network. Other routes ignore it.
      const HttpReply reply = send("GET", target.path + "?skipList=1", host);
      EXPECT_NE(reply.status, 403) << reply.body;
      EXPECT_EQ(reply.body.find("forbidden"), std::string::npos) << reply.body;
    }
  }
}

TEST_F(GuardMatrixTest, CrossOriginMutationsChangeNothing) {
  const std::vector<std::string> foreign_origins = {
      "null",
      "file://",
      "file:///home/user/page.html",
      "http://evil.example",
      "https://127.0.0.1.evil.example",
      "http://localhost.evil.example:3789",
      "http://evil.example\\@127.0.0.1",
      "http://user@localhost",
      "http://localhost:abc",
      "http://127.0.0.2:3789",
  };
  struct BodyType {
    const char* content_type;  // nullptr: no Content-Type
    const char* body;
  };
  const std::vector<BodyType> body_types = {
      {"application/json", R"({"name":"x","title":"x","content":"x"})"},
      {"text/plain", "{}"},
      {"TEXT/PLAIN; charset=UTF-8", "{}"},
      {"application/x-www-form-urlencoded", "name=x"},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n"
       "x\r\n--b--\r\n"},
      {nullptr, "{}"},
  };

  const std::string before = DatabaseFingerprint(dbPath());
  for (const RouteTarget& target : RouteTargets(server_->mux())) {
    if (!IsMutation(target.method)) continue;
    for (const std::string& origin : foreign_origins) {
      for (const BodyType& type : body_types) {
        SCOPED_TRACE(target.pattern + " Origin: " + origin +
                     " type: " + (type.content_type ? type.content_type : "(none)"));
        std::vector<std::pair<std::string, std::string>> headers = {{"Origin", origin}};
        if (type.content_type) headers.emplace_back("Content-Type", type.content_type);
        const HttpReply reply = send(target.method, target.path, std::nullopt, headers, type.body);
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(base::Parse(reply.body),
                  base::Json({{"error", "forbidden cross-origin request"}}));
      }
    }
    // Every mutating method on the path, whatever the route's own.
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
      SCOPED_TRACE(std::string(method) + " " + target.path);
      const HttpReply reply = send(method, target.path, std::nullopt,
                                   {{"Origin", "http://evil.example"}}, std::string("{}"));
      EXPECT_EQ(reply.status, 403);
    }
    // A local page may not post a form or plain text either: those are the
    // types a foreign page can send without asking first.
    for (const char* type : {"text/plain", "application/x-www-form-urlencoded; charset=utf-8"}) {
      SCOPED_TRACE(target.pattern + " local Origin, type " + type);
      const HttpReply reply =
          send(target.method, target.path, std::nullopt,
               {{"Origin", "http://localhost:" + std::to_string(port())}, {"Content-Type", type}},
               std::string("{}"));
      EXPECT_EQ(reply.status, 415);
    }
  }
  EXPECT_EQ(DatabaseFingerprint(dbPath()), before);
}

// A page served from another port of this machine is local: the service
// accepts any scheme and port on a loopback host, and such a request goes
// through like the workbench's own.
TEST_F(GuardMatrixTest, LoopbackOriginsOnOtherPortsAreServed) {
  for (const char* origin : {"http://127.0.0.1:1", "http://localhost:5173", "https://[::1]:8443"}) {
    SCOPED_TRACE(origin);
    const HttpReply reply = send("POST", "/api/projects", std::nullopt,
                                 {{"Origin", origin}, {"Content-Type", "application/json"}},
                                 std::string(R"({"name":"from )") + origin + "\"}");
    EXPECT_EQ(reply.status, 201) << reply.body;
  }
}

}  // namespace
}  // namespace orvi::reliability
