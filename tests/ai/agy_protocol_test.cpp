/*
 * Checks the pure parts of the agy protocol without starting a process: step labels, recognition
 * of a refused effort argument, the worker configuration with its key and arguments, the lines
 * written and read, and the child's environment. The tests are mostly tables of inputs and wanted
 * results. Those that depend on the environment set it through scoped objects, which put the old
 * values back when a test ends.
 */
#include "ai/agy_protocol.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "ai/action_schema.h"
#include "base/process.h"
#include "support/temp_home.h"

namespace orvi::ai {
namespace {

using namespace std::string_literals;

// Known names match after trimming and without regard to case. An unknown name is shown exactly as
// given, so the leading space of " Draw_Chart" survives into the label, and a blank name gets the
// general line.
TEST(AgyStepLabelTest, KnownStepsHaveTheirLinesOthersAreNamed) {
  const struct {
    std::string step;
    std::string want;
  } cases[] = {
      {" READ_FILE ", "正在检索本地挂载资料…"},
      {"grep_search", "正在检索本地挂载资料…"},
      {"read_url_content", "正在联网查询参考信息…"},
      {"run_command", "正在执行本地诊断命令…"},
      {"Call_MCP_Tool", "正在调用外部 MCP 应用查询实时数据…"},
      {" Draw_Chart", "正在执行步骤： Draw_Chart…"},
      {"", "模型正在推理…"},
      {"  ", "模型正在推理…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(friendlyAgyStepLabel(c.step), c.want);
  }
}

// Two things must come together, in any letter case: the text names --effort, and it says that the
// argument was refused. "unknown flag: --model" lacks the first and "--effort: network
// unreachable" lacks the second.
TEST(AgyEffortTest, OnlyARefusedEffortArgumentCounts) {
  const struct {
    const char* text;
    bool want;
  } cases[] = {
      {"error: unknown flag: --effort", true},
      {"--EFFORT high is Not Supported for this model", true},
      {"Invalid model selection for --effort", true},
      {"error: unknown flag: --model", false},
      {"--effort: network unreachable", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isEffortUnsupportedError(c.text), c.want);
  }
}

class AgyConfigTest : public ::testing::Test {
 protected:
  orvi::testing::TestHome home_;
  // Declared after home_, whose root it needs. It makes the path of the schema file predictable
  // for the tests below.
  orvi::testing::ScopedEnv tmpdir_{"TMPDIR", home_.root()};

  static store::Mount mount(const std::string& path, bool enabled, bool exists) {
    store::Mount m;
    m.Path = path;
    m.Enabled = enabled;
    m.Exists = exists;
    return m;
  }
};

TEST_F(AgyConfigTest, SettingsAndUsableMountsMakeTheConfiguration) {
  const store::Settings settings = {
      {"agy_bin", " /opt/agy/bin/agy "}, {"agy_effort", " medium "}, {"agy_model", " m1 "}};
  // Only /a and /b are usable: /c is disabled, /d does not exist and the last has no path. The
  // second /b is dropped and the result is sorted, so the order of mounts does not affect the key.
  const std::vector<store::Mount> mounts = {
      mount("/b", true, true),  mount("/a", true, true),  mount("/b", true, true),
      mount("/c", false, true), mount("/d", true, false), mount("", true, true),
  };

  AgyWorkerConfig config = buildAgyWorkerConfig(settings, mounts, true);

  EXPECT_EQ(config.Bin, "/opt/agy/bin/agy");
  EXPECT_EQ(config.Effort, "medium");
  EXPECT_EQ(config.Model, "m1");
  EXPECT_EQ(config.SchemaFile, (std::filesystem::path(home_.root()) / kSchemaFileName).string());
  EXPECT_TRUE(config.HasEnabledMCP);
  EXPECT_EQ(config.AddDirs, (std::vector<std::string>{"/a", "/b"}));
  // The parts of the key are separated by NUL bytes. The s suffix is needed to keep them, since a
  // plain literal would end at the first one.
  EXPECT_EQ(config.Key(),
            "/opt/agy/bin/agy\0medium\0m1\0"s + config.SchemaFile + "\0mcp=true\0/a|/b"s);
  // The schema file is part of the key but not of the arguments. The permissions flag is here
  // because MCP is enabled; the test with blank settings passes false and gets no such flag.
  EXPECT_EQ(agyWorkerArgs(config),
            (std::vector<std::string>{"/opt/agy/bin/agy", "--input-format", "stream-json",
                                      "--output-format", "stream-json", "--disable-slash-commands",
                                      "--dangerously-skip-permissions", "--effort", "medium",
                                      "--model", "m1", "--add-dir", "/a", "--add-dir", "/b"}));
}

// The setting is trimmed but its case is not folded: " high " is kept as "high", while "High" and
// "max" both end up as no effort at all.
TEST_F(AgyConfigTest, EffortIsKeptOnlyWhenItIsALevel) {
  const struct {
    const char* setting;
    const char* want;
  } cases[] = {{"none", "none"}, {" high ", "high"}, {"High", ""}, {"max", ""}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(buildAgyWorkerConfig({{"agy_effort", c.setting}}, {}, false).Effort, c.want);
  }
}

TEST_F(AgyConfigTest, BlankAgyBinStartsPlainAgyWithoutExtraArguments) {
  // PATH names a folder this test never creates, so an agy installed on the machine cannot be
  // found through it and the bare name remains.
  orvi::testing::ScopedEnv path("PATH", home_.root() + "/no-tools");
  AgyWorkerConfig config = buildAgyWorkerConfig({}, {}, false);
  // Effort and model are empty here but still take their places, hence three NULs in a row after
  // "agy".
  EXPECT_EQ(config.Key(), "agy\0\0\0"s + config.SchemaFile + "\0mcp=false\0"s);
  EXPECT_EQ(agyWorkerArgs(config),
            (std::vector<std::string>{"agy", "--input-format", "stream-json", "--output-format",
                                      "stream-json", "--disable-slash-commands"}));
}

// A turn must stay on one line, because the line break ends the message: the one inside the prompt
// is escaped as \n and the only real one comes last. The Chinese text passes through as plain
// UTF-8.
TEST(AgyLinesTest, TurnLineCarriesThePromptAsContent) {
  EXPECT_EQ(agyTurnLine("say \"hi\"\n中文"),
            "{\"event\":\"user\",\"message\":{\"content\":\"say \\\"hi\\\"\\n中文\"}}\n");
}

// Member names match in any case ("Event"), but the event's value does not ("INIT" is Other). A
// known event whose payload is not an object keeps its kind and only loses has_step or has_result;
// members of the wrong type read as empty.
TEST(AgyLinesTest, LinesAreReadLeniently) {
  using Kind = AgyEvent::Kind;
  const struct {
    const char* line;
    std::optional<Kind> kind;  // std::nullopt: not an event at all
    bool has_object;
    std::vector<std::string> members;  // state, type, delta or status, response, error
  } cases[] = {
      {"not json", std::nullopt, false, {}},
      {"[1]", std::nullopt, false, {}},
      {R"({"event":"init"})", Kind::Init, false, {}},
      {R"({"Event":"init"})", Kind::Init, false, {}},
      {R"({"event":"INIT"})", Kind::Other, false, {}},
      {R"({"event":7})", Kind::Other, false, {}},
      {R"({"event":"step_update","step_update":{"state":"ACTIVE","step_type":"agent_response",)"
       R"("text_delta":"ab"}})",
       Kind::StepUpdate,
       true,
       {"ACTIVE", "agent_response", "ab"}},
      {R"({"event":"step_update","step_update":"x"})", Kind::StepUpdate, false, {"", "", ""}},
      {R"({"event":"step_update","step_update":{"state":1,"step_type":null,"text_delta":[]}})",
       Kind::StepUpdate,
       true,
       {"", "", ""}},
      {R"({"event":"result","result":{"status":"ERROR","response":"r","error":"e"}})",
       Kind::Result,
       true,
       {"ERROR", "r", "e"}},
      {R"({"event":"result","result":{"status":{},"response":5}})",
       Kind::Result,
       true,
       {"", "", ""}},
      {R"({"event":"result","result":"done"})", Kind::Result, false, {"", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<AgyEvent> e = parseAgyLine(c.line);
    // An ASSERT, because the lines below dereference both optionals.
    ASSERT_EQ(e.has_value(), c.kind.has_value());
    if (!e) continue;
    EXPECT_EQ(e->kind, *c.kind);
    if (e->kind == Kind::StepUpdate) {
      EXPECT_EQ(e->has_step, c.has_object);
      EXPECT_EQ((std::vector<std::string>{e->state, e->step_type, e->text_delta}), c.members);
    }
    if (e->kind == Kind::Result) {
      EXPECT_EQ(e->has_result, c.has_object);
      EXPECT_EQ((std::vector<std::string>{e->status, e->response, e->error}), c.members);
    }
  }
}

class AgyEnvTest : public ::testing::Test {
 protected:
  orvi::testing::TestHome home_;

  // Gives the last PATH entry, so a duplicate would go unnoticed here; the test counts the entries
  // separately.
  std::string pathEntry(const std::vector<std::string>& env) const {
    std::string found;
    for (const std::string& e : env) {
      if (e.starts_with("PATH=")) found = e;
    }
    return found;
  }
  std::string folders() const {
    return home_.user_home() + "/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";
  }
};

TEST_F(AgyEnvTest, PathIsWidenedInFrontAndOurOwnIsLeftAlone) {
  orvi::testing::ScopedEnv path("PATH", "/usr/bin:/custom");
  orvi::testing::ScopedEnv other("ORVI_SOMETHING", "kept");

  std::vector<std::string> env = expandedEnv();

  EXPECT_EQ(pathEntry(env), "PATH=" + folders() + ":/usr/bin:/custom");
  // PATH has to be replaced, not added a second time, since which of two entries a program would
  // use is not certain.
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.starts_with("PATH="); }),
            1);
  EXPECT_NE(std::find(env.begin(), env.end(), "ORVI_SOMETHING=kept"), env.end());
  // The widened list is only for the child; this process keeps its own PATH.
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/custom");
}

TEST_F(AgyEnvTest, WithoutPathTheFoldersAloneAreAppended) {
  orvi::testing::ScopedEnv path("PATH", std::nullopt);
  std::vector<std::string> env = expandedEnv();
  // The exact comparison also rules out a trailing colon, which would add an empty entry, and that
  // means the current folder.
  EXPECT_EQ(env.back(), "PATH=" + folders());
}

}  // namespace
}  // namespace orvi::ai
