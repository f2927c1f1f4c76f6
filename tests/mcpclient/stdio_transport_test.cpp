/*
 * Checks the MCP client that talks to a child process over its standard streams. The tests start a
 * fake server program whose behaviour is set through the app's environment, run a probe or a tool
 * call, and compare the outcome with the starts and lines the fake recorded. They cover paging,
 * failures at each step, time limits and stops, the child's environment and its end, and the
 * single retry after an npm cache error. Probe failures come back in the result, while a failed
 * call throws MCPError.
 */
#include "mcpclient/stdio_transport.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "mcpclient/tool_launch.h"
#include "support/fakes.h"
#include "support/temp_home.h"

namespace orvi::mcpclient {
namespace {

using namespace std::chrono_literals;
using base::Json;
using orvi::testing::FakeRecordsOf;
namespace fs = std::filesystem;

// The fake MCP server as an app, told how to behave through the app's own
// environment; its records go to a file of the test's own.
class StdioTransportTest : public ::testing::Test {
 protected:
  // Must stay above the record path, which is built from it during initialisation.
  orvi::testing::TestHome home_;
  const std::string record_ = home_.root() + "/record.jsonl";
  StdioLimits limits_;  // the real limits unless a test shortens them

  // The record variable is set last, so a test cannot replace it by accident. The argument with a
  // space shows whether arguments are passed on one by one instead of being split again.
  store::MCPApp app(std::map<std::string, std::string> env = {}) const {
    store::MCPApp a;
    a.ID = "fake";
    a.Transport = "stdio";
    a.Command = orvi::testing::FakeTool("fake-mcp-server");
    a.Args = {"--flag", "two words"};
    env["ORVI_FAKE_MCP_RECORD"] = record_;
    a.Env = std::move(env);
    return a;
  }

  // Counts from the moment of the call, so a context should be made right before it is used.
  static CallContext ctx(std::chrono::milliseconds d = 20s) {
    return CallContext{base::SteadyClock::now() + d, {}};
  }

  // The npx limit is kept longer than the ordinary one, as in a real session where npx may first
  // have to download.
  StdioLimits shortLimits() const {
    StdioLimits l;
    l.session = 300ms;
    l.npx_session = 600ms;
    return l;
  }

  // The lines the fake read, parsed.
  std::vector<Json> received() const {
    // Each record wraps the raw line as a string, so the text inside is parsed a second time to
    // get the message.
    std::vector<Json> out;
    for (const auto& r : FakeRecordsOf(record_, "line")) {
      out.push_back(Json::parse(r["text"].get<std::string>()));
    }
    return out;
  }

  // Uses limits_ as it stands at the time of the call, so a test has to shorten the limits before
  // calling this.
  std::string callOrError(std::string_view tool, const Json& args, const store::MCPApp& a,
                          const CallContext& c) {
    try {
      return "ok: " + CallToolStdio(c, tool, args, a, limits_);
    } catch (const MCPError& e) {
      return std::string("error: ") + e.what();
    }
  }
};

// The fake writes other lines between its replies, and the client has to skip them. Three lines
// received show that the noise caused no extra or repeated request.
TEST_F(StdioTransportTest, ProbeFindsTheReplyAmongOtherLines) {
  ProbeResult got = ProbeStdio(ctx(), app({{"ORVI_FAKE_MCP_NOISE", "1"}}), limits_);

  EXPECT_TRUE(got.OK) << got.Error;
  EXPECT_EQ(got.ServerInfo, "fake-mcp v1.2");
  EXPECT_EQ(got.Instructions, "Use the echo tool.");
  ASSERT_TRUE(got.Tools);
  EXPECT_EQ(*got.Tools,
            (std::vector<store::MCPTool>{{"echo", "Echoes its arguments"}, {"fail", ""}}));
  const std::vector<Json> lines = received();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["params"]["clientInfo"]["version"], "0.9.3");
  EXPECT_EQ(lines[1]["method"], "notifications/initialized");
  EXPECT_EQ(lines[2], Json::parse(R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})"));
  // The command ran with its arguments exactly as stored.
  EXPECT_EQ(FakeRecordsOf(record_, "start").at(0)["argv"], Json({"--flag", "two words"}));
}

// The fake offers 6 pages and the client stops after 5, which keeps an endless cursor from holding
// the session. The first listing has id 2 and no cursor, the second has id 3 and cursor-1, and the
// fifth has id 6.
TEST_F(StdioTransportTest, ToolsComeInAtMostFivePages) {
  ProbeResult got = ProbeStdio(ctx(), app({{"ORVI_FAKE_MCP_PAGES", "6"}}), limits_);

  ASSERT_TRUE(got.OK) << got.Error;
  EXPECT_EQ(got.Tools->size(), 5u);
  EXPECT_EQ(got.Tools->back().Name, "tool-4");
  const std::vector<Json> lines = received();
  ASSERT_EQ(lines.size(), 7u);  // initialize, the notification, ids 2 to 6
  EXPECT_EQ(lines[3]["id"], 3);
  EXPECT_EQ(lines[3]["params"], Json({{"cursor", "cursor-1"}}));
  EXPECT_EQ(lines[6]["id"], 6);
}

TEST_F(StdioTransportTest, ABlankCursorOrNoToolsEndTheListing) {
  ProbeResult blank = ProbeStdio(ctx(), app({{"ORVI_FAKE_MCP_BLANK_CURSOR", "1"}}), limits_);
  EXPECT_TRUE(blank.OK);
  // Initialize, the notification and one listing: the blank cursor asked for no second page. This
  // is read before the next probe, which adds its lines to the same record.
  EXPECT_EQ(received().size(), 3u);

  ProbeResult none = ProbeStdio(ctx(), app({{"ORVI_FAKE_MCP_NO_TOOLS", "1"}}), limits_);
  EXPECT_TRUE(none.OK);
  // No tools gives a list that is set but empty, whereas a failed probe leaves it unset.
  ASSERT_TRUE(none.Tools);
  EXPECT_TRUE(none.Tools->empty());
}

// The server info tells how far the session got: it is empty while initialize has failed and
// filled in once initialize was answered, even though the listing then fails. Error output is
// trimmed and quoted when there is some; otherwise a fixed text is used.
TEST_F(StdioTransportTest, ProbeFailuresAreResults) {
  const struct {
    const char* label;
    std::map<std::string, std::string> env;
    std::string error;
    std::string server_info;
  } cases[] = {
      {"exits at once, saying why",
       {{"ORVI_FAKE_MCP_EXIT_EARLY", "1"}, {"ORVI_FAKE_MCP_STDERR", "  cannot open the mailbox "}},
       "Stdio MCP 进程提前退出：cannot open the mailbox",
       ""},
      {"exits silently",
       {{"ORVI_FAKE_MCP_EXIT_ON", "initialize"}},
       "Stdio MCP 进程在返回响应前退出",
       ""},
      {"initialize error reply",
       {{"ORVI_FAKE_MCP_ERROR", "initialize"}},
       "MCP 错误 (-32600): bad request",
       ""},
      {"initialize of the wrong type",
       {{"ORVI_FAKE_MCP_WRONG_TYPE", "initialize"}},
       "解析 Stdio initialize 响应失败：The JSON member \"serverInfo\" has a value of the wrong "
       "type.",
       ""},
      {"tools/list error reply",
       {{"ORVI_FAKE_MCP_ERROR", "tools/list"}},
       "tools/list 错误 (-32600): bad request",
       "fake-mcp v1.2"},
      {"tools/list of the wrong type",
       {{"ORVI_FAKE_MCP_WRONG_TYPE", "tools/list"}},
       "解析 tools/list 响应失败：The JSON member \"tools\" has a value of the wrong type.",
       "fake-mcp v1.2"},
      {"exits before listing",
       {{"ORVI_FAKE_MCP_EXIT_ON", "tools/list"}},
       "读取 tools/list 响应失败：Stdio MCP 进程在返回响应前退出",
       "fake-mcp v1.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProbeResult got = ProbeStdio(ctx(), app(c.env), limits_);
    EXPECT_FALSE(got.OK);
    EXPECT_EQ(got.Error, c.error);
    EXPECT_EQ(got.ServerInfo, c.server_info);
    EXPECT_FALSE(got.Tools);
  }
}

// A blank command is refused with a text of its own. For a missing program the path is compared
// but not the reason after it, which comes from the system.
TEST_F(StdioTransportTest, ACommandThatCannotStartFailsTheProbe) {
  store::MCPApp blank = app();
  blank.Command = "   ";
  EXPECT_EQ(ProbeStdio(ctx(), blank, limits_).Error, "Stdio MCP 缺少可执行命令路径（command）");

  store::MCPApp missing = app();
  missing.Command = home_.root() + "/no-such-server";
  const std::string error = ProbeStdio(ctx(), missing, limits_).Error;
  EXPECT_TRUE(error.starts_with("启动 Stdio MCP 进程失败（" + missing.Command + "）：")) << error;
}

// With this setting the fake's replies are not accepted as answers, so the session runs into its
// limit. The links start the same program under other names, which shows that the file name alone
// brings the npx hint: npx gets it, npx.cmd does not.
TEST_F(StdioTransportTest, TimeLimitTextsTellWhatIsKnown) {
  limits_ = shortLimits();
  const std::string npx = home_.root() + "/bin/npx";
  orvi::testing::LinkFake("fake-mcp-server", npx);
  const std::string npx_cmd = home_.root() + "/bin/npx.cmd";
  orvi::testing::LinkFake("fake-mcp-server", npx_cmd);
  const std::map<std::string, std::string> never = {{"ORVI_FAKE_MCP_STRING_IDS", "1"}};
  const struct {
    const char* label;
    std::string command;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"nothing said", "", never, "等待 Stdio MCP 响应超时"},
      {"started as npx", npx, never,
       "等待 Stdio MCP 响应超时（首次 npx 下载依赖耗时较长，请再试一次；或终端执行 npm i -g "
       "预装后即可秒连）"},
      {"npx.cmd is not npx", npx_cmd, never, "等待 Stdio MCP 响应超时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    store::MCPApp a = app(c.env);
    if (!c.command.empty()) a.Command = c.command;
    EXPECT_EQ(ProbeStdio(ctx(), a, limits_).Error, c.want);
  }
  // A tool call ends its hint differently from a probe. The package named there is fixed text and
  // does not come from the app's arguments, which are "--flag" and "two words".
  store::MCPApp a = app(never);
  a.Command = npx;
  EXPECT_EQ(callOrError("echo", Json(), a, ctx()),
            "error: 等待 Stdio MCP 响应超时（首次 npx 下载依赖耗时较长，请再试一次；或终端执行 "
            "npm i -g imap-mcp-server 预装后秒连）");
}

TEST_F(StdioTransportTest, ASessionThatEndsUnansweredTellsTheErrorOutput) {
  // A short limit could pass before a loaded machine has even started the
  // child, so the session is stopped once the child has read the request,
  // which it does after writing to its error output.
  std::stop_source stop;
  // Declared after the stop source, so it is joined before the source is destroyed.
  std::jthread stopper([&] {
    orvi::testing::WaitForFakeRecord(record_,
                                     [](const Json& r) { return r.value("event", "") == "line"; });
    stop.request_stop();
  });
  const store::MCPApp a =
      app({{"ORVI_FAKE_MCP_STRING_IDS", "1"}, {"ORVI_FAKE_MCP_STDERR", "still downloading"}});
  // There is no caller deadline here, and a stop is reported with the same text as a timeout,
  // followed by the error output collected so far.
  EXPECT_EQ(ProbeStdio(CallContext{base::kNoDeadline, stop.get_token()}, a, limits_).Error,
            "等待 Stdio MCP 响应超时（stderr: still downloading）");
}

// The fake sleeps for a minute, so the caller has to end both sessions: the probe through a 200 ms
// deadline, the call through a stop request.
TEST_F(StdioTransportTest, TheCallersDeadlineOrStopEndsTheSession) {
  const store::MCPApp slow = app({{"ORVI_FAKE_MCP_SLEEP_MS", "60000"}});
  EXPECT_EQ(ProbeStdio(ctx(200ms), slow, limits_).Error, "等待 Stdio MCP 响应超时");

  // The probe above has already recorded a line. If it stayed, the stopper would find it and stop
  // the call before its own request had arrived.
  fs::remove(record_);
  std::stop_source stop;
  std::jthread stopper([&] {
    orvi::testing::WaitForFakeRecord(record_, [](const Json& r) {
      return r.value("event", "") == "line";  // the request has arrived
    });
    stop.request_stop();
  });
  EXPECT_EQ(callOrError("echo", Json(), slow, CallContext{base::kNoDeadline, stop.get_token()}),
            "error: 等待 Stdio MCP 响应超时");
}

// Even a successful session must not leave its child running. The test waits for the process to
// go, since it need not have vanished the moment the probe returns.
TEST_F(StdioTransportTest, TheChildIsKilledAtTheEnd) {
  ASSERT_TRUE(ProbeStdio(ctx(), app(), limits_).OK);
  const int pid = FakeRecordsOf(record_, "start").at(0)["pid"].get<int>();
  EXPECT_TRUE(orvi::testing::WaitProcessGone(pid));
}

// Every call starts a process of its own. A tool that reports failure and a tool the server does
// not know both end in an exception, with the tool's text in one case and the error code in the
// other.
TEST_F(StdioTransportTest, ToolCallsGiveTheirResultText) {
  const struct {
    const char* tool;
    Json args;
    std::string want;
  } cases[] = {
      {"echo", Json({{"b", 1}, {"a", "x"}}), R"(ok: {"a":"x","b":1})"},
      {"echo", Json(), "ok: {}"},
      {"mixed", Json(), "ok: a\nb"},
      {"fail", Json(), "error: the tool failed"},
      {"nope", Json(), "error: MCP 错误 (-32602): unknown tool nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(callOrError(c.tool, c.args, app(), ctx()), c.want);
  }
  // A reply without text is returned as the server wrote it. That is why jsonrpc comes before id
  // here, though messages built by the client have their members sorted.
  const std::string picture = callOrError("picture", Json(), app(), ctx());
  EXPECT_TRUE(picture.starts_with(R"(ok: {"jsonrpc":"2.0","id":2,"result":{"content":[)"))
      << picture;
}

// An error reply to initialize fails a probe, but a call goes on and still sends the notification
// and the tool request, hence three lines.
TEST_F(StdioTransportTest, AnInitializeErrorDoesNotStopACall) {
  EXPECT_EQ(callOrError("echo", Json(), app({{"ORVI_FAKE_MCP_ERROR", "initialize"}}), ctx()),
            "ok: {}");
  const std::vector<Json> lines = received();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2]["params"], Json::parse(R"({"arguments":{},"name":"echo"})"));
}

// The app's variables win over inherited ones, and names lose their surrounding spaces while
// values keep theirs. The cache variable is set here although the command is not npx; in the agy
// mirror it is added for npx alone.
TEST_F(StdioTransportTest, TheAppsVariablesComeLastWithTrimmedNames) {
  store::MCPApp a = app({{"PATH", "/only/this"}, {" SPACED ", " value "}});

  ASSERT_TRUE(ProbeStdio(ctx(), a, limits_).OK);

  const std::vector<Json> starts = FakeRecordsOf(record_, "start");
  ASSERT_EQ(starts.size(), 1u);
  const std::vector<std::string> env = starts[0]["env"].get<std::vector<std::string>>();
  auto has = [&env](const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  EXPECT_TRUE(has("PATH=/only/this"));
  EXPECT_TRUE(has("SPACED= value "));
  EXPECT_TRUE(has("npm_config_cache=" + IsolatedNPMCacheDir()));
  // The inherited PATH has to be gone, not merely followed by the new one: with two entries it
  // would be up to the child which one it uses.
  for (const std::string& e : env) {
    EXPECT_FALSE(e.starts_with("PATH=") && e != "PATH=/only/this") << e;
  }
}

// The error names the isolated cache directory, which marks it as a cache problem that a wipe can
// cure. The fake fails on its first start, and the file failed-once lets the second one succeed.
TEST_F(StdioTransportTest, AnNpmCacheErrorWipesTheCacheAndTriesOnceMore) {
  const std::string cache_error =
      "npm ERR! code EEXIST\nnpm ERR! path " + IsolatedNPMCacheDir() + "/_cacache/tmp/x";
  const std::string stale = IsolatedNPMCacheDir() + "/stale-entry";
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // probe starts.
  std::ofstream(stale) << "x";
  const store::MCPApp once = app({{"ORVI_FAKE_MCP_FAIL_ONCE", home_.root() + "/failed-once"},
                                  {"ORVI_FAKE_MCP_STDERR", cache_error}});

  ProbeResult got = ProbeStdio(ctx(), once, limits_);

  EXPECT_TRUE(got.OK) << got.Error;
  // The stale entry shows that the cache was really emptied, and the next check that the directory
  // itself is there again for the second try.
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::is_directory(IsolatedNPMCacheDir()));
  EXPECT_EQ(FakeRecordsOf(record_, "start").size(), 2u);

  // A second cache error is reported, after exactly one more try.
  fs::remove(record_);
  // This app fails at every start, so without a bound on the retries the call would not end.
  const store::MCPApp always =
      app({{"ORVI_FAKE_MCP_EXIT_EARLY", "1"}, {"ORVI_FAKE_MCP_STDERR", cache_error}});
  const std::string error = callOrError("echo", Json(), always, ctx());
  EXPECT_TRUE(error.starts_with("error: Stdio MCP 进程提前退出：npm ERR! code EEXIST")) << error;
  EXPECT_EQ(FakeRecordsOf(record_, "start").size(), 2u);
}

TEST_F(StdioTransportTest, AnNpmCacheErrorAfterALongLogIsStillRecognised) {
  // npm names the cache after more warnings than a failure message shows.
  std::string log;
  // The eight warnings take 55 bytes each, so the line that matters starts after 440 bytes.
  // Recognition has to look at more of the error output than the message shows.
  for (int i = 0; i < 8; ++i) log += "npm WARN deprecated some-package@1.0.0: no longer kept\n";
  log += "npm ERR! code EEXIST\nnpm ERR! path " + IsolatedNPMCacheDir() + "/_cacache/tmp/x";
  const struct {
    const char* label;
    // Reduces a probe and a call to a plain yes or no, so one loop can check that both paths
    // retry.
    std::function<bool(const store::MCPApp&)> succeeds;
  } cases[] = {
      {"a probe", [&](const store::MCPApp& a) { return ProbeStdio(ctx(), a, limits_).OK; }},
      {"a tool call",
       [&](const store::MCPApp& a) {
         return callOrError("echo", Json::object(), a, ctx()).starts_with("ok: ");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(record_);
    // Without the marker file the fake fails again on its next start; if it were kept, the second
    // row would succeed at once and count one start instead of two.
    fs::remove(home_.root() + "/failed-once");
    const store::MCPApp once = app({{"ORVI_FAKE_MCP_FAIL_ONCE", home_.root() + "/failed-once"},
                                    {"ORVI_FAKE_MCP_STDERR", log}});

    EXPECT_TRUE(c.succeeds(once));
    EXPECT_EQ(FakeRecordsOf(record_, "start").size(), 2u);
  }
}

// An early exit with nothing about the cache in its error output is final, so a single start is
// recorded.
TEST_F(StdioTransportTest, OtherFailuresAreNotRetried) {
  EXPECT_FALSE(ProbeStdio(ctx(), app({{"ORVI_FAKE_MCP_EXIT_EARLY", "1"}}), limits_).OK);
  EXPECT_EQ(FakeRecordsOf(record_, "start").size(), 1u);
}

}  // namespace
}  // namespace orvi::mcpclient
