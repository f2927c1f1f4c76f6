// Malformed JSON over the wire on every route that takes a body: truncated,
// deeply nested, invalid UTF-8, wrong types, several values. No answer is a
// server error and the service keeps serving.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reliability_support.h"
#include "server/server_fixture.h"
#include "support/fakes.h"
#include "support/http_client.h"

namespace orvi::reliability {
namespace {

std::string nested(const std::string& open, const std::string& close, int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

std::vector<std::pair<std::string, std::string>> malformedBodies() {
  const int depth = SoakSetting("JSON_DEPTH", 100000);
  return {
      {"truncated object", R"({"name":"abc)"},
      {"truncated after a colon", R"({"name":)"},
      {"only an opening brace", "{"},
      {"deep arrays", nested("[", "]", depth)},
      {"deep objects", nested(R"({"a":)", "}", depth)},
      {"deep and unclosed", nested("[", "", depth)},
      {"invalid UTF-8 in a text", "{\"name\":\"\xff\xfe\xc0\xaf\",\"title\":\"\xed\xa0\x80\"}"},
      {"invalid UTF-8 in a name", "{\"\xff\":1}"},
      {"a lone surrogate escape", R"({"name":"\ud800","title":"\udfff"})"},
      {"a NUL escape", R"({"name":"a\u0000b"})"},
      {"raw control characters", std::string("{\"name\":\"a\x01\x02\nb\"}")},
      {"wrong types", R"({"name":123,"title":[],"content":{},"id":"x","done":"yes",)"
                      R"("enabled":"true","dueAt":false,"sectors":"a","items":{"0":1}})"},
      {"nested wrong types", R"({"actions":[1,"x",null,{"type":[]}],"attachments":[[]]})"},
      {"a list", "[]"},
      {"a text", R"("text")"},
      {"a number", "12345678901234567890123"},
      {"a huge exponent", R"({"id":1e999999,"limit":-1e999999})"},
      {"NaN", R"({"id":NaN})"},
      {"two values", "{} {}"},
      {"garbage after the value", R"({"name":"a"}garbage)"},
      {"a byte order mark", "\xef\xbb\xbf{}"},
      {"single quotes", "{'name':'a'}"},
      {"a trailing comma", R"({"name":"a",})"},
      {"comments", "/* x */ {}"},
      {"many duplicate keys",
       [] {
         std::string s = "{";
         for (int i = 0; i < 10000; ++i) s += R"("name":"x",)";
         return s + R"("name":"y"})";
       }()},
  };
}

class MalformedJsonTest : public server::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A body that parses may set up the mail or Feishu app, which starts
    // its tool to probe it: the fakes answer at once where npx would
    // fetch the package from the network.
    testing::LinkFake("fake-imap-mcp", home_.user_home() + "/.local/bin/imap-mcp-server");
    testing::LinkFake("fake-lark-mcp", home_.user_home() + "/.local/bin/lark-mcp");
  }
};

TEST_F(MalformedJsonTest, NoRouteAnswersAServerErrorOrStopsServing) {
  // These act without reading a body, reaching out of this machine, to the
  // desktop or to outside tools (which take seconds each); what they would
  // do with a body is beside the point here.
  const std::vector<std::string> outside = {
      "POST /api/system/update/check",
      "POST /api/system/update/apply",
      "POST /api/mounts/pick-folder",
      "POST /api/apps/feishu-oauth/login",
      "POST /api/reminders/test-notify",
      "POST /api/apps/feishu-oauth/logout",
      "POST /api/apps/email-mcp/accounts/{accountId}/test",
      "DELETE /api/apps/email-mcp/accounts/{accountId}",
  };
  const auto bodies = malformedBodies();
  int requests = 0;
  for (const RouteTarget& target : RouteTargets(server_->mux())) {
    if (!IsMutation(target.method)) continue;
    if (std::find(outside.begin(), outside.end(), target.pattern) != outside.end()) continue;
    for (const auto& [label, body] : bodies) {
      SCOPED_TRACE(target.pattern + ": " + label);
      testing::HttpRequest request;
      request.method = target.method;
      request.target = target.path;
      request.headers = {{"Content-Type", "application/json"}};
      request.body = body;
      testing::HttpReply reply;
      try {
        reply = testing::Fetch(port(), request);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        continue;
      }
      ++requests;
      // Without a bridge or a scheduler their routes answer 503 by design.
      const bool absent_component =
          reply.status == 503 && (target.pattern.find("/bridge/") != std::string::npos ||
                                  target.pattern.find("/reminders/") != std::string::npos);
      if (!absent_component) {
        EXPECT_LT(reply.status, 500) << reply.body;
      }
      EXPECT_NE(reply.status, 0);
    }
  }
  testing::HttpRequest health;
  health.target = "/api/health";
  EXPECT_EQ(testing::Fetch(port(), health).status, 200);
  std::printf("malformed JSON: %d requests\n", requests);
}

}  // namespace
}  // namespace orvi::reliability
