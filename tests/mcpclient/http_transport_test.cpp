/*
 * Exercises the HTTP side of the MCP client: building request headers from an app, turning a
 * response body into one JSON payload, and running whole probes and tool calls against an
 * in-process fake server. The header and payload tests are plain tables and need no server. The
 * fixture tests script the server first, then call probeHTTP or CallToolHTTP with the app that
 * app() builds, and last read back the requests the server recorded. A probe reports failure in
 * its result while a tool call throws, so callOrError turns the exception into text and both can
 * be compared as strings.
 */
#include "mcpclient/http_transport.h"

#include <gtest/gtest.h>

#include "fakes/fake_mcp_http_server.h"

namespace orvi::mcpclient {
namespace {

using namespace std::chrono_literals;
using base::Json;
using orvi::testing::FakeMcpHttpServer;
using Headers = std::map<std::string, std::string>;

// The key is trimmed and gets "Bearer " in front unless it already starts with that word in any
// case: " k1 " becomes "Bearer k1", while "bEaReR k1" goes out as it is. A key that is blank after
// trimming adds no header. The whole map is compared, so a header that should have been dropped
// fails the row just as a missing one does.
TEST(BuildHeadersTest, ExtraHeadersAndTheKey) {
  const struct {
    const char* label;
    std::string auth_type;
    std::string auth_header;
    std::string key;
    Headers extra;
    Headers want;
  } cases[] = {
      {"bearer under Authorization", "bearer", "", " k1 ", {}, {{"Authorization", "Bearer k1"}}},
      {"a key already saying bearer",
       "bearer",
       "",
       "bEaReR k1",
       {},
       {{"Authorization", "bEaReR k1"}}},
      {"a header of its own", "header", " X-Api-Key ", "k1", {}, {{"X-Api-Key", "k1"}}},
      {"bearer under another name", "bearer", "X-Token", "k1", {}, {{"X-Token", "k1"}}},
      {"none sends no key", "none", "", "k1", {{"X-A", "1"}}, {{"X-A", "1"}}},
      {"no key", "bearer", "", "  ", {{"X-A", "1"}}, {{"X-A", "1"}}},
      {"extra headers trimmed, blank ones left out",
       "none",
       "",
       "",
       {{" X-A ", " 1 "}, {"X-Blank", "  "}, {"  ", "v"}},
       {{"X-A", "1"}}},
      {"headers HTTP cannot carry are left out",
       "none",
       "",
       "",
       {{"X Bad", "1"}, {"X-Split", "a\nInjected: 1"}, {"X-Ok", "1"}},
       {{"X-Ok", "1"}}},
      {"the key wins over an extra header in any case",
       "bearer",
       "",
       "k1",
       {{"authorization", "other"}, {"Accept", "text/plain"}},
       {{"Accept", "text/plain"}, {"Authorization", "Bearer k1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    store::MCPApp app;
    app.AuthType = c.auth_type;
    app.AuthHeader = c.auth_header;
    app.APIKey = c.key;
    app.Headers = c.extra;
    EXPECT_EQ(BuildHeaders(app), c.want);
  }
}

// Folds the return value and the exception into one string so that failing bodies fit the same
// table as good ones. An exception of another type is not caught and fails the test.
std::string payloadOrError(std::string_view type, std::string_view body) {
  try {
    return decodeMCPPayload(type, body);
  } catch (const MCPError& e) {
    return std::string("error: ") + e.what();
  }
}

// A stream may carry several events, and the one that holds the reply is chosen wherever it
// stands. Without a reply the last JSON event is taken, so [1] wins over the progress message.
// Data lines of one event are joined by a single newline, even when the stream uses CRLF. The
// error text shows 180 characters of the body: the 6 of "<html>" and 174 of the 300 that follow.
TEST(DecodePayloadTest, JsonBodiesAndEventStreams) {
  const std::string reply = R"({"jsonrpc":"2.0","id":2,"result":{}})";
  const std::string progress = R"({"jsonrpc":"2.0","method":"notifications/progress"})";
  const struct {
    const char* label;
    std::string type;
    std::string body;
    std::string want;
  } cases[] = {
      {"plain JSON", "application/json", "  " + reply + "\n", reply},
      {"the reply event after a progress event", "text/event-stream",
       "event: message\ndata: " + progress + "\n\nevent: message\ndata: " + reply + "\n\n", reply},
      {"a reply over two data lines", "text/event-stream",
       "data: {\"id\":2,\r\ndata: \"result\":{}}\r\n\r\n", "{\"id\":2,\n\"result\":{}}"},
      {"[DONE] is ignored", "text/event-stream", "data: " + reply + "\n\ndata: [DONE]\n\n", reply},
      {"no reply event: the last JSON one", "text/event-stream",
       "data: " + progress + "\n\ndata: [1]\n\n", "[1]"},
      {"seen as a stream by its first line", "application/json",
       "event: message\ndata: " + reply + "\n", reply},
      {"JSON sent as a stream type", "text/event-stream", reply, reply},
      {"empty", "application/json", " \n ", "error: empty MCP response"},
      {"neither", "text/html", "<html>" + std::string(300, 'x'),
       "error: 非 JSON MCP 响应: <html>" + std::string(174, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(payloadOrError(c.type, c.body), c.want);
  }
}

// The in-process fake MCP server, and an HTTP app pointing at it.
class HttpTransportTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so scripted answers and recorded requests do
  // not carry over from one test to the next.
  FakeMcpHttpServer server_;

  // Returned by value, so a test can change its copy freely. The address is asked of the running
  // server because it is not known beforehand.
  store::MCPApp app() {
    store::MCPApp a;
    a.ID = "remote";
    a.Transport = "http";
    a.URL = server_.Url();
    a.AuthType = "bearer";
    a.APIKey = "key-1";
    a.Headers = {{"X-Extra", "e1"}};
    return a;
  }

  // The deadline is a point in time, not a duration, and starts running when this is called. Take
  // a new context for each exchange rather than keeping one. The 20 seconds are meant to be out of
  // reach unless a test asks for less.
  static CallContext ctx(std::chrono::milliseconds d = 20s) {
    return CallContext{base::SteadyClock::now() + d, {}};
  }

  // The default argument is evaluated at each call, so consecutive calls do not share one
  // deadline.
  std::string callOrError(std::string_view tool, const Json& args, const CallContext& c = ctx()) {
    try {
      return "ok: " + CallToolHTTP(c, tool, args, nullptr, app());
    } catch (const MCPError& e) {
      return std::string("error: ") + e.what();
    }
  }
};

// The three requests are initialize, the initialized notification and tools/list, in that order.
// The session id arrives with the answer to the first, so it can appear from the second on.
TEST_F(HttpTransportTest, ProbeIsThreeRequestsOfOneSession) {
  server_.RequireSession("session-7");

  ProbeResult got = probeHTTP(ctx(), nullptr, app());

  EXPECT_TRUE(got.OK) << got.Error;
  EXPECT_EQ(got.ServerInfo, "fake-http v2.0");
  EXPECT_EQ(got.Instructions, "Call echo.");
  EXPECT_EQ(*got.Tools,
            (std::vector<store::MCPTool>{{"echo", "Echoes its arguments"}, {"fail", ""}}));
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body,
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"orvi","version":"0.5.0"},"protocolVersion":"2025-03-26"}})");
  EXPECT_EQ(requests[0].HeaderCount("Mcp-Session-Id"), 0u);
  EXPECT_EQ(requests[2].body, R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  // The notification must carry the same headers as the two requests, the key and the app's extra
  // header included.
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(r.Header("Authorization"), "Bearer key-1");
    EXPECT_EQ(r.Header("X-Extra"), "e1");
  }
  EXPECT_EQ(requests[1].Header("Mcp-Session-Id"), "session-7");
  EXPECT_EQ(requests[2].Header("Mcp-Session-Id"), "session-7");
}

// A tool call opens a session of its own before tools/call, which makes three messages again. It
// announces client version 0.8.0 where a probe announces 0.5.0, so the two must not be merged into
// one constant.
TEST_F(HttpTransportTest, ACallCarriesTheSessionItWasGiven) {
  server_.RequireSession("session-9");

  EXPECT_EQ(callOrError("echo", Json({{"q", "x"}})), R"(ok: {"q":"x"})");
  const auto messages = server_.Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["params"]["clientInfo"]["version"], "0.8.0");
  EXPECT_EQ(server_.Requests()[2].Header("Mcp-Session-Id"), "session-9");
}

// Counting the header tells a missing one from one sent with an empty value.
TEST_F(HttpTransportTest, WithoutASessionIdNoneIsSent) {
  ASSERT_TRUE(probeHTTP(ctx(), nullptr, app()).OK);
  for (const auto& r : server_.Requests()) EXPECT_EQ(r.HeaderCount("Mcp-Session-Id"), 0u);
}

// Null arguments reach the tool as an empty object, hence the echoed {}.
TEST_F(HttpTransportTest, EventStreamRepliesAreRead) {
  server_.ReplyAsEventStream();

  EXPECT_EQ(callOrError("echo", Json()), "ok: {}");
  EXPECT_EQ(callOrError("fail", Json()), "error: the tool failed");
  ProbeResult probe = probeHTTP(ctx(), nullptr, app());
  EXPECT_EQ(probe.ServerInfo, "fake-http v2.0");
  EXPECT_EQ(probe.Tools->size(), 2u);
}

// The same 401 reads differently: a probe gives a fixed hint about the key, while a call names the
// step that failed and quotes the body.
TEST_F(HttpTransportTest, RefusalsAndErrorStatuses) {
  server_.RequireHeader("Authorization", "Bearer other-key");
  EXPECT_EQ(probeHTTP(ctx(), nullptr, app()).Error,
            "鉴权失败（HTTP 401），请检查 API Key 或 Header");
  EXPECT_EQ(callOrError("echo", Json()),
            R"(error: MCP initialize 返回 HTTP 401: {"error":"unauthorized"})");
}

// The body is trimmed before it is cut, to 180 characters for a probe and 160 for a call. Cutting
// first would spend two of them on the leading spaces and leave 178 and 158.
TEST_F(HttpTransportTest, StatusErrorsCarryTheStartOfTheBody) {
  const std::string body = "  " + std::string(200, 'e') + "  ";
  server_.Answer("initialize", {500, "text/plain", body, {}});
  EXPECT_EQ(probeHTTP(ctx(), nullptr, app()).Error,
            "MCP 服务返回 HTTP 500: " + std::string(180, 'e'));
  EXPECT_EQ(callOrError("echo", Json()),
            "error: MCP initialize 返回 HTTP 500: " + std::string(160, 'e'));
}

TEST_F(HttpTransportTest, AToolCallStatusErrorOrUnreadableReply) {
  server_.Answer("tools/call", {502, "text/plain", "bad gateway", {}});
  EXPECT_EQ(callOrError("echo", Json()), "error: MCP tools/call 返回 HTTP 502: bad gateway");

  server_.Answer("tools/call", {200, "text/html", "<p>oops</p>", {}});
  EXPECT_EQ(callOrError("echo", Json()), "error: 非 JSON MCP 响应: <p>oops</p>");

  // This is valid JSON, but content is a string where a list is expected. Such a reply is handed
  // back whole as the result instead of raising an error.
  const std::string wrong = R"({"jsonrpc":"2.0","id":2,"result":{"content":"x"}})";
  server_.Answer("tools/call", {200, "application/json", wrong, {}});
  EXPECT_EQ(callOrError("echo", Json()), "ok: " + wrong);
}

// Once initialize has succeeded, a bad status, an error reply or a wrongly typed list still leaves
// the probe OK with an empty tool list. The stdio transport differs: there a failed listing fails
// the probe.
TEST_F(HttpTransportTest, AProbeSurvivesAFailedToolListing) {
  for (const FakeMcpHttpServer::Reply& listing : {
           FakeMcpHttpServer::Reply{500, "text/plain", "down", {}},
           FakeMcpHttpServer::Reply{
               200, "application/json", R"({"id":2,"error":{"code":-1,"message":"no"}})", {}},
           FakeMcpHttpServer::Reply{
               200, "application/json", R"({"id":2,"result":{"tools":3}})", {}},
       }) {
    SCOPED_TRACE(listing.body);
    server_.Answer("tools/list", listing);
    ProbeResult got = probeHTTP(ctx(), nullptr, app());
    EXPECT_TRUE(got.OK) << got.Error;
    ASSERT_TRUE(got.Tools);
    EXPECT_TRUE(got.Tools->empty());
  }
}

// Unlike the listing, initialize has to succeed. An array for serverInfo is a decoding failure,
// and an error member is reported with its code and message.
TEST_F(HttpTransportTest, AnUnreadableInitializeFailsTheProbe) {
  server_.Answer("initialize",
                 {200, "application/json", R"({"id":1,"result":{"serverInfo":[]}})", {}});
  EXPECT_EQ(probeHTTP(ctx(), nullptr, app()).Error,
            "解析 initialize 响应失败: The JSON member \"serverInfo\" has a value of the wrong "
            "type.");
  server_.Answer(
      "initialize",
      {200, "application/json", R"({"id":1,"error":{"code":-32600,"message":"x"}})", {}});
  EXPECT_EQ(probeHTTP(ctx(), nullptr, app()).Error, "MCP 错误 (-32600): x");
}

// The server waits far longer than the 200 ms allowed, so an answer cannot end the exchange first.
// The port varies, which is why only the start of the text is compared.
TEST_F(HttpTransportTest, TheCallersDeadlineEndsAnExchange) {
  server_.Delay(30s);

  const std::string probe_error = probeHTTP(ctx(200ms), nullptr, app()).Error;
  EXPECT_TRUE(probe_error.starts_with("连接失败：POST http://127.0.0.1:")) << probe_error;
  EXPECT_NE(probe_error.find("timed out"), std::string::npos) << probe_error;
  const std::string call_error = callOrError("echo", Json(), ctx(200ms));
  EXPECT_TRUE(call_error.starts_with("error: MCP 初始化连接失败: ")) << call_error;
}

// The context still allows 20 seconds, so the timeout must come from the client passed in: the
// shorter of the two limits ends the exchange.
TEST_F(HttpTransportTest, AGivenClientsLimitApplies) {
  server_.Delay(30s);
  const base::HttpClient quick(200ms);
  EXPECT_NE(probeHTTP(ctx(), &quick, app()).Error.find("timed out"), std::string::npos);
}

// A 307 asks for the same POST to be repeated at the new location. The refusal surfaces as a
// connection failure, not as a status error.
TEST_F(HttpTransportTest, ARedirectAwayFromHttpIsRefused) {
  server_.Answer("initialize", {307, "text/plain", "", {{"Location", "file:///etc/passwd"}}});
  const std::string error = probeHTTP(ctx(), nullptr, app()).Error;
  EXPECT_TRUE(error.starts_with("连接失败：POST http://127.0.0.1:")) << error;
  EXPECT_NE(error.find("redirect to a refused protocol"), std::string::npos) << error;
}

// Initialize is answered normally and the connection is dropped at the tool call, which is
// reported like a blank body.
TEST_F(HttpTransportTest, AConnectionThatClosesEarly) {
  server_.Drop("tools/call");
  EXPECT_EQ(callOrError("echo", Json()), "error: empty MCP response");
}

TEST_F(HttpTransportTest, OnlyHttpAppsWithAnAddressAreCalled) {
  store::MCPApp stdio = app();
  stdio.Transport = "stdio";
  store::MCPApp blank = app();
  blank.URL = "  ";
  for (const store::MCPApp& a : {stdio, blank}) {
    EXPECT_THROW(
        {
          try {
            CallToolHTTP(ctx(), "echo", Json(), nullptr, a);
          } catch (const MCPError& e) {
            EXPECT_STREQ(e.what(), "仅支持 HTTP MCP 应用工具调用");
            // Rethrown so that EXPECT_THROW sees the type after the text has been checked.
            throw;
          }
        },
        MCPError);
  }
  // Both apps are turned down before any traffic, initialize included.
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace orvi::mcpclient
