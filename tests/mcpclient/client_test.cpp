/*
 * Checks which server answers when a tool is called or an app is probed, given only the app's
 * transport. One record points at both a stdio fake and an HTTP fake, and each keeps its own
 * trace: a record file for the first, a request list for the second. The tests compare the result
 * with those traces, so a right answer from the wrong server fails.
 */
#include "mcpclient/client.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "fakes/fake_mcp_http_server.h"
#include "support/fakes.h"
#include "support/temp_home.h"

namespace orvi::mcpclient {
namespace {

using namespace std::chrono_literals;
using base::Json;

// One app record that can reach the stdio fake (Command) and the HTTP fake
// (URL) alike, so that the transport alone decides which one answers.
class ClientTest : public ::testing::Test {
 protected:
  orvi::testing::TestHome home_;
  orvi::testing::FakeMcpHttpServer server_;
  const std::string record_ = home_.root() + "/record.jsonl";

  store::MCPApp app(const std::string& transport) {
    store::MCPApp a;
    a.ID = "both";
    a.Transport = transport;
    a.Command = orvi::testing::FakeTool("fake-mcp-server");
    a.Env = {{"ORVI_FAKE_MCP_RECORD", record_}};
    a.URL = server_.Url();
    // This tool is known only to the stored record, so seeing it in a probe result shows that no
    // server was asked.
    a.Tools = {{"stored", "from the last probe"}};
    return a;
  }

  // Each call gets a fresh deadline of 20 seconds, so a slow operation takes no time from the
  // next.
  static CallContext ctx() { return CallContext{base::SteadyClock::now() + 20s, {}}; }

  // "stdio", "http" or "none": who answered the operations so far.
  std::string answeredBy() const {
    // Both traces add up over the test, so one operation on each transport gives "both".
    const bool stdio = !orvi::testing::FakeRecordsOf(record_, "start").empty();
    const bool http = !server_.Requests().empty();
    return stdio && http ? "both" : stdio ? "stdio" : http ? "http" : "none";
  }
};

TEST_F(ClientTest, ACallReachesEitherTransport) {
  const struct {
    const char* transport;
    const char* want;
    const char* answered_by;
  } cases[] = {
      {"stdio", R"({"n":1})", "stdio"},
      {" Stdio ", R"({"n":1})", "stdio"},
      {"http", R"({"n":1})", "http"},
      // Not "stdio", so HTTP, which takes exactly "http" only.
      {"HTTP", "error: 仅支持 HTTP MCP 应用工具调用", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    // The record file is removed and the earlier requests are counted, because the HTTP fake keeps
    // its list between cases; only growth counts as an answer.
    std::filesystem::remove(record_);
    const std::size_t requests = server_.Requests().size();
    std::string got;
    try {
      got = CallTool(ctx(), "echo", Json({{"n", 1}}), nullptr, app(c.transport));
    } catch (const MCPError& e) {
      got = std::string("error: ") + e.what();
    }
    const bool stdio = !orvi::testing::FakeRecordsOf(record_, "start").empty();
    const bool http = server_.Requests().size() > requests;
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(stdio ? "stdio" : http ? "http" : "none", std::string(c.answered_by));
  }
}

TEST_F(ClientTest, AProbeGoesByTheExactTransport) {
  ProbeResult stdio = ProbeHTTP(ctx(), nullptr, app("stdio"));
  EXPECT_EQ(stdio.ServerInfo, "fake-mcp v1.2");
  EXPECT_EQ(answeredBy(), "stdio");

  ProbeResult http = ProbeHTTP(ctx(), nullptr, app("http"));
  EXPECT_EQ(http.ServerInfo, "fake-http v2.0");
  EXPECT_EQ(answeredBy(), "both");
}

TEST_F(ClientTest, AnyOtherTransportProbesAsStoredWithoutContact) {
  // A call trims and ignores case for stdio, but a probe does not: " Stdio " is left alone here
  // and still reports OK.
  for (const char* transport : {" Stdio ", "sse", ""}) {
    SCOPED_TRACE(transport);
    ProbeResult got = ProbeHTTP(ctx(), nullptr, app(transport));
    EXPECT_TRUE(got.OK);
    EXPECT_EQ(got.Tools, (std::vector<store::MCPTool>{{"stored", "from the last probe"}}));
    EXPECT_EQ(got.ServerInfo, "");
  }
  EXPECT_EQ(answeredBy(), "none");
}

}  // namespace
}  // namespace orvi::mcpclient
