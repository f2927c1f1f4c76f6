// do (and free text) run as the orvi binary over a home folder of the test's
// own, with the fake agy on PATH or no back end at all.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/assistant_log.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/tasks.h"
#include "support/fakes.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace orvi::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::OrviBinary;
using testing::ProgramResult;
using testing::RunOptions;
using testing::RunProgram;

using Env = std::map<std::string, std::optional<std::string>>;

// Follows an instruction from the command line through the back end's answer and the confirmation
// question to the stored task and the conversation log. Run controls the three inputs that decide
// the path: the words, the text on standard input and the environment, whose search path holds the
// fake agy or nothing. The tests then open the database themselves to confirm that the printed
// outcome matches what was stored. An applied state of 1 means nothing is left to confirm, and 0
// that the proposal is still waiting.
class DoCliTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
  // A search path that holds only what a test puts there.
  const std::string bin_ = home_.root() + "/bin";
  const std::string db_path_ = home_.home() + "/data/orvi.db";

  void SetUp() override { std::filesystem::create_directories(bin_); }

  // The fake agy as "agy" on the search path.
  void AgyOnPath() { testing::LinkFake("agy", bin_ + "/agy"); }

  ProgramResult Run(const std::vector<std::string>& args, std::optional<std::string> stdin_text,
                    Env env = {}) {
    std::vector<std::string> argv = {OrviBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    // Overrides any PATH in env, so without AgyOnPath the child finds no agy even on a machine
    // that has one installed.
    env["PATH"] = bin_;
    options.env = std::move(env);
    options.stdin_text = std::move(stdin_text);
    ProgramResult result = RunProgram(argv, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.term_signal, 0);
    return result;
  }

  std::unique_ptr<store::Store> OpenStore() {
    return store::Store::Open(db_path_, home_.home() + "/mounts", "");
  }

  int TasksTitled(const std::string& title) {
    auto store = OpenStore();
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise. Titles must match exactly.
    for (const store::Task& t : store::ListTasks(*store)) n += t.Title == title;
    return n;
  }

  // The applied state of the newest assistant message.
  std::int64_t LastReplyApplied() {
    auto store = OpenStore();
    std::vector<store::AssistantMessage> messages = store::ListMessages(*store, 100);
    EXPECT_FALSE(messages.empty());
    // With an empty log the result is -1, which is neither of the two states the tests compare
    // with, so the caller's check fails too.
    return messages.empty() ? -1 : messages.back().Applied;
  }
};

TEST_F(DoCliTest, YesAppliesTheWorkersProposalThroughTheStore) {
  AgyOnPath();
  // The two raw strings are joined by the compiler into one JSON object. Its summary is what the
  // numbered list prints, while its title is what the new task is called, so the two can be
  // checked apart.
  const std::string reply =
      R"({"reply":"已安排","actions":[{"type":"create_task","summary":"新增 写周报",)"
      R"("title":"写周报","quad":"q1"}]})";

  ProgramResult r =
      Run({"do", "--yes", "新增：写周报"}, std::nullopt, {{"ORVI_FAKE_REPLY", reply}});

  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\n[Orvi · agy]\n已安排\n"
            "\n解析出 1 项待写入变更：\n  1. [create_task] 新增 写周报\n"
            "已成功写入 1 项变更到 " +
                db_path_ + "\n");
  EXPECT_EQ(TasksTitled("写周报"), 1);
  EXPECT_EQ(LastReplyApplied(), 1);
}

TEST_F(DoCliTest, AReplyWithoutActionsAsksNothing) {
  AgyOnPath();
  // No canned reply is set, so the fake's own default text comes back, which proposes no change.
  ProgramResult r = Run({"ask", "今天", "怎么样"}, std::nullopt);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "\n[Orvi · agy]\nagy fake reply 1\n");
  // Without actions nothing waits for the owner, so the reply is stored as applied although no
  // question was asked.
  EXPECT_EQ(LastReplyApplied(), 1);
}

TEST_F(DoCliTest, WithoutABackEndTheLocalRulesAnswerAndTheOwnerConfirms) {
  // Blanks around the answer and its case do not matter, but it must be the single letter y: the
  // whole word yes counts as a refusal, as do an empty line and the end of input. The second row
  // leaves out do and must behave the same as with it.
  const struct {
    const char* label;
    std::vector<std::string> args;
    std::optional<std::string> stdin_text;
    bool asks;
    bool applied;
  } cases[] = {
      {"capital Y", {"do", "新增：写周报"}, "Y\n", true, true},
      {"blanks around y", {"新增：写周报"}, "  y  \n", true, true},
      {"the whole word", {"do", "新增：写周报"}, "yes\n", true, false},
      {"empty line", {"do", "新增：写周报"}, "\n", true, false},
      {"end of input", {"do", "新增：写周报"}, std::nullopt, true, false},
      {"--yes applies a local-rules reply",
       {"do", "--yes", "新增：写周报"},
       std::nullopt,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All rows share one home folder, so tasks pile up from row to row. The three applied rows
    // bring the count to 1, 2 and finally 3, which is why each row is measured against its own
    // starting count.
    const int before = TasksTitled("写周报");

    ProgramResult r = Run(c.args, c.stdin_text);

    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\n[Orvi · local_fallback]\n"));
    EXPECT_THAT(r.out, HasSubstr("\n解析出 1 项待写入变更：\n  1. [create_task] "));
    const std::string question = "\n确认写入 SQLite 吗？[y/N]: ";
    // Compares the two truths, so an unexpected question fails just as a missing one does.
    EXPECT_EQ(r.out.find(question) != std::string::npos, c.asks);
    if (c.applied) {
      EXPECT_THAT(r.out, HasSubstr("已成功写入 1 项变更到 " + db_path_ + "\n"));
      EXPECT_EQ(TasksTitled("写周报"), before + 1);
      EXPECT_EQ(LastReplyApplied(), 1);
    } else {
      EXPECT_THAT(r.out, HasSubstr("已暂存对话中，可稍后在 Web 工作台确认写入。\n"));
      EXPECT_EQ(TasksTitled("写周报"), before);
      // A refusal loses nothing: the proposal stays in the log as not applied, so it can be
      // confirmed later.
      EXPECT_EQ(LastReplyApplied(), 0);
    }
  }
}

TEST_F(DoCliTest, TheAutoApplySettingAppliesWithoutAsking) {
  {
    auto store = OpenStore();
    // The setting is stored before the run, and the enclosing block closes the handle before the
    // child opens the database.
    store::UpdateSettings(*store, {{"auto_apply_ai", "true"}});
  }
  // The input would refuse if the question were asked, so a written change shows that the setting
  // skipped it.
  ProgramResult r = Run({"do", "新增：写周报"}, "n\n");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("[y/N]")));
  EXPECT_THAT(r.out, HasSubstr("已成功写入 1 项变更到 "));
}

TEST_F(DoCliTest, BothMessagesAreLogged) {
  Run({"do", "--yes", "新增：写周报"}, std::nullopt);
  auto store = OpenStore();
  std::vector<store::AssistantMessage> messages = store::ListMessages(*store, 100);
  // Must end the test on failure, because size() - 2 is unsigned and would wrap to a huge index
  // with fewer than two messages.
  ASSERT_GE(messages.size(), 2u);
  // The instruction is logged directly before its reply, so the last two entries are this run's
  // pair, whatever a new database already holds.
  const store::AssistantMessage& user = messages[messages.size() - 2];
  const store::AssistantMessage& assistant = messages.back();
  EXPECT_EQ(user.Role, "user");
  EXPECT_EQ(user.Content, "新增：写周报");
  EXPECT_EQ(user.Applied, 1);
  EXPECT_EQ(assistant.Role, "assistant");
  EXPECT_EQ(assistant.InputMode, "text");
  EXPECT_EQ(assistant.Engine, "local_fallback");
  EXPECT_EQ(assistant.Actions.size(), 1u);
}

TEST_F(DoCliTest, AnEmptyInstructionShowsTheUsage) {
  // The --yes flag does not make up for missing text: a lone blank ends in the usage line and
  // status 1.
  ProgramResult r = Run({"do", "--yes", " "}, std::nullopt);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "用法: orvi do [--yes] \"自然语言指令（新增或更新进展）\"\n");
}

}  // namespace
}  // namespace orvi::cli
