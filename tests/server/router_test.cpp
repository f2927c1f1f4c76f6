/*
 * Checks the route table at two levels. The first tests register patterns on a bare Router, to see
 * which are accepted, which conflict and which are malformed, and call CleanPath directly. The
 * RouterServeTest ones put a small table behind GuardedHandler on a loopback listener and send
 * requests to it. Each handler there echoes its own pattern and path values, so a test can tell
 * from the answer which route was chosen and how the path was decoded.
 */
#include "server/router.h"

#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/guard.h"
#include "server/reply.h"
#include "server_fixture.h"
#include "support/http_client.h"

namespace orvi::server {
namespace {

using testing::Fetch;
using testing::HttpReply;
using testing::HttpRequest;

// The patterns of the service's whole route table.
const char* const kServiceTable[] = {
    "GET /api/health",
    "GET /api/bootstrap",
    "GET /api/events",
    "GET /api/projects",
    "POST /api/projects",
    "PATCH /api/projects/{id}",
    "DELETE /api/projects/{id}",
    "GET /api/projects/{id}/jobs",
    "POST /api/projects/{id}/jobs",
    "PATCH /api/project-jobs/{jobId}",
    "DELETE /api/project-jobs/{jobId}",
    "POST /api/project-jobs/{jobId}/run",
    "GET /api/tasks",
    "POST /api/tasks",
    "GET /api/tasks/{id}",
    "PATCH /api/tasks/{id}",
    "DELETE /api/tasks/{id}",
    "POST /api/tasks/{id}/updates",
    "GET /api/updates",
    "POST /api/assistant/command",
    "POST /api/assistant/new-topic",
    "POST /api/assistant/upload",
    "POST /api/assistant/messages/{id}/apply",
    "POST /api/assistant/messages/{id}/undo",
    "POST /api/assistant/messages/{id}/save-suggestion",
    "POST /api/assistant/brief",
    "POST /api/transcribe",
    "GET /api/notes",
    "POST /api/notes/archive",
    "PATCH /api/notes/inbox/digest",
    "POST /api/notes/inbox/analyze",
    "GET /api/notes/{name}",
    "DELETE /api/notes/{name}",
    "GET /inbox/{rest...}",
    "GET /api/reviews",
    "POST /api/reviews",
    "POST /api/reviews/generate",
    "PATCH /api/reviews/{id}",
    "DELETE /api/reviews/{id}",
    "GET /api/mounts",
    "POST /api/mounts",
    "POST /api/mounts/batch",
    "POST /api/mounts/pick-folder",
    "DELETE /api/mounts/{alias}",
    "GET /api/mounts/{alias}/browse",
    "GET /api/mounts/{alias}/preview",
    "GET /api/mounts/search",
    "GET /api/fs/dirs",
    "GET /mounts/{alias}/{rest...}",
    "GET /api/memories",
    "POST /api/memories",
    "POST /api/memories/distill",
    "PATCH /api/memories/{id}",
    "DELETE /api/memories/{id}",
    "GET /api/reminders",
    "POST /api/reminders",
    "PATCH /api/reminders/{id}",
    "DELETE /api/reminders/{id}",
    "POST /api/reminders/check",
    "POST /api/reminders/test-notify",
    "POST /api/channels/inbound",
    "POST /api/channels/wechat",
    "GET /api/bridge/status",
    "POST /api/bridge/start",
    "POST /api/bridge/stop",
    "POST /api/bridge/restart",
    "POST /api/bridge/wechat/bind",
    "GET /api/bridge/wechat/status",
    "POST /api/bridge/wechat/unbind",
    "GET /api/bridge/feishu/status",
    "POST /api/bridge/feishu/config",
    "POST /api/bridge/feishu/disconnect",
    "POST /api/bridge/feishu/allowlist",
    "GET /api/bridge/telegram/status",
    "POST /api/bridge/telegram/config",
    "POST /api/bridge/telegram/disconnect",
    "GET /api/bridge/slack/status",
    "POST /api/bridge/slack/config",
    "POST /api/bridge/slack/disconnect",
    "POST /api/bridge/send",
    "GET /api/mcp-apps",
    "POST /api/mcp-apps",
    "POST /api/mcp-apps/{id}/test",
    "PATCH /api/mcp-apps/{id}/toggle",
    "DELETE /api/mcp-apps/{id}",
    "GET /api/apps/feishu-oauth/status",
    "POST /api/apps/feishu-oauth/setup",
    "POST /api/apps/feishu-oauth/login",
    "POST /api/apps/feishu-oauth/cancel",
    "POST /api/apps/feishu-oauth/logout",
    "GET /api/apps/email-mcp/status",
    "POST /api/apps/email-mcp/setup",
    "POST /api/apps/email-mcp/accounts",
    "POST /api/apps/email-mcp/accounts/{accountId}/test",
    "DELETE /api/apps/email-mcp/accounts/{accountId}",
    "GET /api/system/autostart",
    "POST /api/system/autostart",
    "GET /api/system/update",
    "POST /api/system/update/check",
    "POST /api/system/update/apply",
    "PUT /api/sectors",
    "POST /api/sectors/rename",
    "POST /api/settings/test-api",
    "POST /api/settings/test-cli",
    "POST /api/onboarding/complete",
    "GET /api/settings",
    "PATCH /api/settings",
    "GET /api/export",
    "POST /api/reset-seed",
    "GET /",
};

// Registers the patterns above on one router, so a clash between two of them fails at the later
// one, which the trace names.
TEST(RouterTest, TheServiceTableRegistersWithoutConflicts) {
  Router router;
  for (const char* pattern : kServiceTable) {
    SCOPED_TRACE(pattern);
    EXPECT_NO_THROW(router.Handle(pattern, [](Request&, Response&) {}));
  }
  // The total is kept by hand: adding or removing a route in the table means changing this number
  // too.
  EXPECT_EQ(router.Patterns().size(), 110u);
}

TEST(RouterTest, ConflictingOrMalformedPatternsAreRefused) {
  // Two patterns conflict when a request can match both and neither is the narrower one.
  // "/a/{x}/c" and "/a/b/{y}" both match /a/b/c, each with one fixed segment the other lacks. GET
  // also serves HEAD, so "HEAD /a/b" fits both patterns of the fourth case. A trailing slash acts
  // as an unnamed rest, so "/f/" equals "/f/{rest...}".
  const struct {
    const char* label;
    const char* first;
    const char* second;
    bool refused;
  } cases[] = {
      {"the same pattern twice", "GET /api/tasks", "GET /api/tasks", true},
      {"the same shape under another name", "GET /a/{id}", "GET /a/{name}", true},
      {"each more specific in one segment", "GET /a/{x}/c", "GET /a/b/{y}", true},
      {"GET path more specific, HEAD method more specific", "GET /a/b", "HEAD /a/{x}", true},
      {"two rests of the same prefix", "GET /f/{rest...}", "GET /f/", true},
      {"other methods", "GET /a/{x}", "POST /a/{x}", false},
      {"a literal under a value", "GET /a/{x}", "GET /a/b", false},
      {"HEAD of a narrower path", "GET /a/{x}", "HEAD /a/b", false},
      {"a rest under the catch-all", "GET /", "GET /inbox/{rest...}", false},
      {"different lengths", "GET /a/{x}", "GET /a/{x}/y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new router for each case keeps patterns of earlier cases from causing the conflict.
    Router router;
    router.Handle(c.first, [](Request&, Response&) {});
    if (c.refused) {
      EXPECT_THROW(router.Handle(c.second, [](Request&, Response&) {}), RouteError);
    } else {
      EXPECT_NO_THROW(router.Handle(c.second, [](Request&, Response&) {}));
    }
  }

  // In order: no method, a lower-case method, a path without its slash, a rest that is not last
  // (twice), two values in one segment, an empty segment, a name starting with a digit, a repeated
  // name, a dot segment and an empty name.
  for (const char* bad :
       {"/api/tasks", "get /x", "GET api", "GET /a/{x...}/b", "GET /a/{x...}/", "GET /a/{x}{y}",
        "GET /a//b", "GET /a/{1x}", "GET /a/{x}/{x}", "GET /a/../b", "GET /a/{}"}) {
    SCOPED_TRACE(bad);
    Router router;
    EXPECT_THROW(router.Handle(bad, [](Request&, Response&) {}), RouteError);
  }
}

TEST(RouterTest, CleanPathResolvesDotsAndSlashesKeepingTheTrailingOne) {
  // For "/a//b/../c/" the double slash shrinks to one, ".." removes b, and the final slash stays,
  // giving "/a/c/". Dots at the root have nothing to remove. A final "." or ".." leaves no slash
  // behind, and "%2e" is not decoded, so it does not count as a dot.
  const std::map<std::string, std::string> cases = {
      {"", "/"},
      {"/", "/"},
      {"/a//b/../c/", "/a/c/"},
      {"/../a", "/a"},
      {"/a/.", "/a"},
      {"/.", "/"},
      {"/a/b/..", "/a"},
      {"//", "/"},
      {"/a/./b", "/a/b"},
      {"/a%2e%2e/b", "/a%2e%2e/b"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), out);
  }
}

// A route table on a real listener whose handlers tell which pattern they
// are and what values they were given.
class RouterServeTest : public ::testing::Test {
 protected:
  // Declared before http_, so it is destroyed after the server whose handler is built from it.
  Router router_;
  std::unique_ptr<LoopbackServer> http_;

  void SetUp() override {
    // The catch-all and the wildcards come first: the order must not matter.
    add("GET /", {});
    add("GET /api/tasks/{id}", {"id"});
    add("GET /api/tasks", {});
    add("POST /api/tasks", {});
    add("PATCH /api/tasks/{id}", {"id"});
    add("DELETE /api/tasks/{id}", {"id"});
    add("GET /api/tasks/stats", {});
    add("POST /api/tasks/{id}/updates", {"id"});
    add("GET /inbox/{rest...}", {"rest"});
    add("GET /mounts/{alias}/{rest...}", {"alias", "rest"});
    // The listener starts once the table is complete, so no request meets a half-filled router.
    http_ = std::make_unique<LoopbackServer>(GuardedHandler(router_));
  }

  // Registers a handler that reports itself. It holds its own copies of pattern and names, because
  // it runs long after this call has returned.
  void add(const std::string& pattern, std::vector<std::string> names) {
    router_.Handle(pattern, [pattern, names](Request& req, Response& res) {
      base::Json body = base::Json::object();
      body["pattern"] = pattern;
      for (const std::string& name : names) body[name] = req.PathValue(name);
      // Repeats the pattern outside the body, which is what the HEAD test reads.
      res.set_header("X-Pattern", pattern);
      writeJSON(res, 200, body);
    });
  }

  // The target is handed over with its escapes, double slashes and dots as written, since those
  // are what the tests are about.
  HttpReply send(const std::string& method, const std::string& target) {
    HttpRequest request;
    request.method = method;
    request.target = target;
    return Fetch(http_->port(), request);
  }
};

TEST_F(RouterServeTest, TheMostSpecificPatternWinsWithDecodedValues) {
  // An escaped slash does not split a segment: "a%2Fb" fits the single {id} and arrives as "a/b".
  // A plus stays a plus, as this is a path and not a form. The literal "stats" beats {id}, and a
  // rest may be empty.
  const struct {
    const char* method;
    const char* target;
    const char* pattern;
    std::map<std::string, std::string> values;
  } cases[] = {
      {"GET", "/api/tasks", "GET /api/tasks", {}},
      {"GET", "/api/tasks/t_1", "GET /api/tasks/{id}", {{"id", "t_1"}}},
      {"GET", "/api/tasks/stats", "GET /api/tasks/stats", {}},
      {"GET", "/api/tasks/a%2Fb", "GET /api/tasks/{id}", {{"id", "a/b"}}},
      {"GET", "/api/tasks/%E4%B8%AD+x", "GET /api/tasks/{id}", {{"id", "中+x"}}},
      {"POST", "/api/tasks/a%2Fb/updates", "POST /api/tasks/{id}/updates", {{"id", "a/b"}}},
      {"GET",
       "/inbox/2026-01-02/a%20b.txt",
       "GET /inbox/{rest...}",
       {{"rest", "2026-01-02/a b.txt"}}},
      {"GET", "/inbox/", "GET /inbox/{rest...}", {{"rest", ""}}},
      {"GET",
       "/mounts/docs/sub/file%2F.md",
       "GET /mounts/{alias}/{rest...}",
       {{"alias", "docs"}, {"rest", "sub/file/.md"}}},
      // Every GET that nothing more specific matches reaches the catch-all,
      // also one of a path that only another method has.
      {"GET", "/api/unknown", "GET /", {}},
      {"GET", "/api/tasks/t_1/updates", "GET /", {}},
      {"GET", "/", "GET /", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const HttpReply reply = send(c.method, c.target);
    // Stops at a wrong status, as the body may then not be the JSON that the next line parses.
    ASSERT_EQ(reply.status, 200) << reply.body;
    const base::Json body = base::Parse(reply.body);
    EXPECT_EQ(body.value("pattern", ""), std::string(c.pattern));
    for (const auto& [name, value] : c.values) {
      // The default differs from the expected values, so a missing value is told apart from the
      // empty rest of "/inbox/".
      EXPECT_EQ(body.value(name, "(none)"), value) << name;
    }
  }
}

TEST_F(RouterServeTest, UncleanPathsAndMissingTrailingSlashesRedirect) {
  // The query is carried over unchanged, with "%2F" still escaped. "/inbox" would also fit the
  // catch-all, but the pattern that needs only a slash more takes precedence. The DELETE case
  // shows that cleaning is not limited to GET.
  const struct {
    const char* method;
    const char* target;
    const char* location;
  } cases[] = {
      {"GET", "/api//tasks", "/api/tasks"},
      {"GET", "/api/tasks/../tasks/stats?x=1&y=%2F", "/api/tasks/stats?x=1&y=%2F"},
      {"GET", "/api/./tasks", "/api/tasks"},
      {"GET", "/inbox", "/inbox/"},
      {"GET", "/mounts/docs?q=1", "/mounts/docs/?q=1"},
      {"DELETE", "//api/tasks/t_1", "/api/tasks/t_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const HttpReply reply = send(c.method, c.target);
    EXPECT_EQ(reply.status, 301);
    EXPECT_EQ(reply.Header("Location"), c.location);
  }
}

TEST_F(RouterServeTest, OtherMethodsGet405WithTheSortedAllowList) {
  // The list names the methods that other patterns have for the same path. "/api/tasks" is
  // registered for GET and POST; GET brings HEAD with it, which makes "GET, HEAD, POST" in sorted
  // order. In the last case "%zz" is no valid escape, so the request is a 400 before a route
  // matters.
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* allow;
  } cases[] = {
      {"DELETE", "/api/tasks", 405, "GET, HEAD, POST"},
      {"PUT", "/api/tasks/t_1", 405, "DELETE, GET, HEAD, PATCH"},
      {"POST", "/inbox/a.txt", 405, "GET, HEAD"},
      // The catch-all is left out: an unknown path is 404 for other methods.
      {"DELETE", "/api/unknown", 404, ""},
      {"POST", "/", 404, ""},
      // Clean already, and no pattern wants the slash.
      {"POST", "/api/tasks/", 404, ""},
      {"GET", "/api/tasks/%zz", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const HttpReply reply = send(c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    // The rows with 404 and 400 expect an empty value here, so an allow list belongs to 405 alone.
    EXPECT_EQ(reply.Header("Allow"), c.allow);
  }
}

TEST_F(RouterServeTest, HeadIsServedByTheGetRouteWithoutABody) {
  HttpRequest request;
  request.method = "HEAD";
  request.target = "/api/tasks/t_9";
  const HttpReply reply = Fetch(http_->port(), request);

  EXPECT_EQ(reply.status, 200);
  // With no body to read, the header is the evidence that the GET handler ran for this request.
  EXPECT_EQ(reply.Header("X-Pattern"), "GET /api/tasks/{id}");
  EXPECT_TRUE(reply.body.empty());
}

}  // namespace
}  // namespace orvi::server
