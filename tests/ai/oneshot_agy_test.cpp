/*
 * Runs callAgyCLI() against a fake agy program and checks the arguments it was started with, the
 * steps reported on the way, and the reply or error that comes back. A test sets the fake's
 * behaviour with Fake() and the user's choices in settings_, then goes through Run(), or through
 * Failure() when it expects an error text. Afterwards it reads what the fake recorded, through
 * Argv() and Starts(). Loops call env_.clear() where one case's Fake() values would otherwise
 * carry into the next.
 */
#include "ai/oneshot_agy.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/action_schema.h"
#include "run_fixture.h"

namespace orvi::ai {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::Not;
using ::testing::StartsWith;

class OneShotAgyTest : public RunFixture {
 protected:
  store::Settings settings_ = {{"agy_bin", orvi::testing::FakeTool("agy")}};

  CommandResponse Run(const std::vector<store::Mount>& mounts = {},
                      const std::vector<std::string>& extra = {}, bool skip_permissions = false,
                      std::chrono::milliseconds limit = 60s) {
    AgyRunRequest request;
    request.prompt = "the prompt";
    request.settings = settings_;
    request.mounts = mounts;
    request.extra_dirs = extra;
    request.skip_permissions = skip_permissions;
    request.on_step = Recorder();
    request.limits.time_limit = limit;
    return callAgyCLI(request);
  }

  // Turns the thrown orvi::Error into its text so that tables can compare it. A run that
  // unexpectedly succeeds gives the marker below, which matches none of the expected texts.
  std::string Failure(std::chrono::milliseconds limit = 60s) {
    try {
      Run({}, {}, false, limit);
    } catch (const orvi::Error& e) {
      return e.what();
    }
    return "<no failure>";
  }

  static store::Mount MountAt(const std::string& path, bool enabled, bool exists) {
    store::Mount m;
    m.Path = path;
    m.Enabled = enabled;
    m.Exists = exists;
    return m;
  }

  std::string SchemaPath() const { return tmp_.path() + "/" + std::string(kSchemaFileName); }
};

// One call mixes folders that must be passed with ones that must not. Of the mounts, the second
// copy of a, the disabled b and the b marked as not existing drop out; of the extra folders, the
// repeated a, the empty string and the missing path do. That leaves a, then inbox: mounts come
// before extra folders.
TEST_F(OneShotAgyTest, ArgumentsCarryTheSchemaFoldersAndPromptLast) {
  const std::string a = Folder("a");
  const std::string b = Folder("b");
  const std::string inbox = Folder("inbox");
  store::Mount on = MountAt(a, true, true);
  store::Mount again = on;
  store::Mount off = MountAt(b, false, true);
  store::Mount gone = MountAt(b, true, false);
  settings_["agy_effort"] = " high ";
  settings_["agy_model"] = " m2 ";

  CommandResponse r = Run({on, again, off, gone}, {inbox, a, "", home_.root() + "/missing"}, true);

  EXPECT_EQ(r.Reply, "agy fake reply");
  EXPECT_THAT(Argv(),
              ElementsAreArray(std::vector<std::string>{
                  "--output-format", "stream-json", "--json-schema", SchemaPath(),
                  "--disable-slash-commands", "--dangerously-skip-permissions", "--effort", "high",
                  "--model", "m2", "--add-dir", a, "--add-dir", inbox, "-p", "the prompt"}));
  EXPECT_EQ(orvi::testing::FakeRecordsOf(record_, "stdin").size(), 0u);
}

// A value that is not accepted does not fail the run; agy is started without the flag.
TEST_F(OneShotAgyTest, OnlyTheFourEffortLevelsArePassed) {
  const struct {
    std::string effort;
    bool passed;
  } cases[] = {{"none", true}, {"low", true}, {"Medium", false}, {"max", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.effort);
    settings_["agy_effort"] = c.effort;
    Run();
    std::vector<std::string> argv = Argv();
    if (c.passed) {
      EXPECT_THAT(argv, Contains(c.effort));
      EXPECT_THAT(argv, Contains("--effort"));
    } else {
      EXPECT_THAT(argv, Not(Contains("--effort")));
    }
  }
}

// PIECES makes the fake send its reply in three parts, yet the last delta must equal the full
// reply, not just the newest part. The tool name has capitals and spaces around it and must still
// lead to the status line about searching local material.
TEST_F(OneShotAgyTest, StepsAreReportedAsStatusLinesAndWholeTexts) {
  Fake("TOOL_CALL", " READ_FILE ");
  Fake("PIECES", "3");

  CommandResponse r = Run();

  EXPECT_EQ(r.Reply, "agy fake reply");
  EXPECT_THAT(StepsOf("thinking"),
              ElementsAre("正在唤醒本地 agy 引擎…", "引擎已就绪，正在载入上下文与记忆…",
                          "上下文已载入，模型正在思考…", "正在检索本地挂载资料…"));
  std::vector<std::string> deltas = StepsOf("delta");
  ASSERT_FALSE(deltas.empty());
  EXPECT_EQ(deltas.back(), "agy fake reply");
}

// The run has to recover by starting agy a second time without the flag. In the banner case 400
// bytes precede the refusal, while a failure message holds at most 280 bytes of detail, so the
// refusal must be looked for in the full output.
TEST_F(OneShotAgyTest, AnUnknownEffortFlagIsRetriedOnceWithoutIt) {
  const struct {
    const char* label;
    std::string banner;  // standard error before the refusal
  } cases[] = {
      {"the refusal alone", ""},
      // Beyond what the failure message shows of agy's output.
      {"after a long warning banner", std::string(400, 'w')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env_.clear();
    // Starts add up in the record file, and the count of two below is per case, so the previous
    // case's file has to go first.
    std::filesystem::remove(record_);
    settings_["agy_effort"] = "high";
    Fake("REJECT_FLAG", "--effort");
    if (!c.banner.empty()) Fake("STDERR", c.banner);

    EXPECT_EQ(Run().Reply, "agy fake reply");

    auto starts = Starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_THAT(starts[0]["argv"].get<std::vector<std::string>>(), Contains("--effort"));
    EXPECT_THAT(starts[1]["argv"].get<std::vector<std::string>>(), Not(Contains("--effort")));
  }
}

// The effort is set so that a second start without the flag would be possible; an error that does
// not concern the flag must still end the run after one start.
TEST_F(OneShotAgyTest, OtherFailuresAreNotRetried) {
  settings_["agy_effort"] = "high";
  Fake("ERROR", "model busy");
  EXPECT_EQ(Failure(), "agy 返回错误: model busy");
  EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(OneShotAgyTest, Failures) {
  std::string long_detail, cut;
  for (int i = 0; i < 200; ++i) long_detail += "错";  // 600 bytes
  for (int i = 0; i < 93; ++i) cut += "错";           // 279 bytes: a 94th would pass 280
  // An error result with exit status 0 is reported as agy's own error; with a failing exit the
  // same text becomes the detail before the exit status. After a good result and a failing exit,
  // the detail is taken from the output, so it begins with the init event. The matcher type lets
  // exact texts and prefixes share one table.
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> fake;
    ::testing::Matcher<std::string> want;
  } cases[] = {
      {"error result, clean exit", {{"ERROR", "quota"}}, "agy 返回错误: quota"},
      {"error result, failing exit",
       {{"ERROR", "quota"}, {"EXIT", "1"}},
       "agy CLI 调用失败: quota (exit status 1)"},
      // Unlike the other tools, a failing exit voids the answer already given.
      {"a result then a failing exit",
       {{"EXIT", "4"}},
       AllOf(StartsWith("agy CLI 调用失败: {\"event\":\"init\"}\n"), EndsWith(" (exit status 4)"))},
      {"detail cut to 280 bytes on a character boundary",
       {{"EXIT_EARLY", "1"}, {"STDERR", long_detail}, {"EXIT", "2"}},
       "agy CLI 调用失败: " + cut + " (exit status 2)"},
      {"nothing decodable",
       {{"PLAIN", "1"}, {"REPLY", "no json here"}},
       StartsWith("未识别的 JSON 响应格式")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env_.clear();
    for (const auto& [name, value] : c.fake) Fake(name, value);
    EXPECT_THAT(Failure(), c.want);
  }
}

TEST_F(OneShotAgyTest, ALongFailureDetailIsCutTo280Bytes) {
  Fake("EXIT", "1");
  Fake("PIECES", "1");
  const std::string got = Failure();
  const std::string head = "agy CLI 调用失败: ";
  const std::string tail = " (exit status 1)";
  // This must hold before the sizes are subtracted: they are unsigned, and a message shorter than
  // head and tail together would wrap round to a huge number.
  ASSERT_THAT(got, AllOf(StartsWith(head), EndsWith(tail)));
  EXPECT_EQ(got.size() - head.size() - tail.size(), 280u);
}

// The response field is itself a string of JSON and is tried first, even when the status says
// error. If it is empty or holds no envelope, the streamed pieces supply the reply.
TEST_F(OneShotAgyTest, TheAnswerComesFromTheResponseThenTheStreamedText) {
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> fake;
    std::string want;
  } cases[] = {
      {"lower-case error status with a response: the response wins",
       {{"RESULT_LINE",
         R"({"event":"result","result":{"status":"error","response":"{\"reply\":\"still\"}","error":"x"}})"}},
       "still"},
      {"empty response: the streamed pieces", {{"NO_RESPONSE", "1"}}, "agy fake reply"},
      {"a response that is no envelope falls back to the streamed pieces",
       {{"RESULT_LINE",
         R"({"event":"result","result":{"status":"SUCCESS","response":"not json","error":""}})"}},
       "agy fake reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env_.clear();
    for (const auto& [name, value] : c.fake) Fake(name, value);
    EXPECT_EQ(Run().Reply, c.want);
  }
}

TEST_F(OneShotAgyTest, AHelperHoldingTheOutputDoesNotHoldTheRunOnceAgyHasExited) {
  // As for the other tools: neither the helper nor the time limit ends in time.
  Fake("HOLD_OUTPUT_MS", "3600000");
  AgyRunRequest request;
  request.prompt = "the prompt";
  request.settings = settings_;
  request.limits.time_limit = 1h;
  // Bounds the wait for more output once agy has exited. Reading to the end of the output would
  // take the hour for which the helper keeps it open.
  request.limits.output_grace = 100ms;

  EXPECT_EQ(callAgyCLI(request).Reply, "agy fake reply");
  EXPECT_TRUE(orvi::testing::ProcessAlive(Helper()));
}

// The text is fixed and names 120s although the limit here is 500 ms.
TEST_F(OneShotAgyTest, ATimeLimitPassingFailsWithItsOwnText) {
  Fake("SLEEP_MS", "60000");
  EXPECT_EQ(Failure(500ms),
            "agy CLI 调用超时（>120s），可在设置中切换 DeepSeek/百炼 API 实现秒级响应");
  ASSERT_EQ(Starts().size(), 1u);
  // The fake would sleep for 60 seconds, so being gone within 5 means the run ended the process
  // rather than leaving it behind.
  EXPECT_TRUE(orvi::testing::WaitProcessGone(Starts()[0]["pid"].get<int>(), 5s));
}

TEST_F(OneShotAgyTest, AMissingProgramCannotStart) {
  settings_["agy_bin"] = home_.root() + "/no-agy";
  EXPECT_THAT(Failure(), StartsWith("无法启动 agy CLI: "));
}

}  // namespace
}  // namespace orvi::ai
