/*
 * Runs ProcessCommandWithOptions against fake command-line tools and a fake chat server, then
 * checks which back end answered, what it was sent and what was kept of its answer. The settings
 * pick the back end; when a tool fails the chat API is asked, and when that fails too the local
 * rules answer with Fallback set. The tests change settings_, options_ and the fakes' environment
 * first and call Run last, because Run hands over whatever these hold at that moment. Recorded
 * steps and tool starts are then read back through the base fixture.
 */
#include "ai/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/agy_worker.h"
#include "fakes/fake_chat_server.h"
#include "run_fixture.h"

namespace orvi::ai {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class CommandTest : public RunFixture {
 protected:
  // The resident worker can outlive the command that started it, so it is shut down after each
  // test; otherwise a later test could be answered by a process set up for this one.
  void TearDown() override { ShutdownAgyWorker(); }

  store::Settings settings_ = {
      {"ai_provider", "agy"}, {"agy_bin", orvi::testing::FakeTool("agy")}, {"owner_name", "Lina"}};
  CommandOptions options_;
  // The cleaning tests rely on t_known being the sole task id here: an update_task for another id
  // must be dropped.
  std::vector<store::Task> tasks_ = {MakeTask("t_known", "写周报")};

  // Only OnStep is overwritten, so options set earlier, such as ExtraDirs, still reach the call.
  CommandResponse Run(std::string_view command = "写周报") {
    options_.OnStep = Recorder();
    return ProcessCommandWithOptions(command, tasks_, {}, settings_, options_);
  }

  // The provider's fake as its program.
  void Use(const std::string& provider_setting, const std::string& tool) {
    settings_["ai_provider"] = provider_setting;
    // The tool goes into cli_bin while agy_bin keeps its own entry, so provider and program can
    // differ: a test can choose openai_compat and still have a claude fake installed.
    settings_["cli_bin"] = orvi::testing::FakeTool(tool);
  }

  static store::Task MakeTask(const std::string& id, const std::string& title) {
    store::Task t;
    t.ID = id;
    t.Title = title;
    t.Quad = "q2";
    t.Sector = "工作";
    t.Status = "open";
    return t;
  }
};

TEST_F(CommandTest, AgyAnswersOnTheResidentWorkerWithTheFullPrompt) {
  // A name made of plain spaces and the ideographic space U+3000 counts as blank, so the prompt
  // below must show Ilvo instead. Trimming ASCII spaces alone would leave U+3000 in the heading.
  settings_["owner_name"] = " \u3000 ";

  CommandResponse r = Run("写周报");

  EXPECT_EQ(r.Reply, "agy fake reply 1");
  EXPECT_EQ(r.Engine, "agy");
  EXPECT_FALSE(r.Fallback);
  EXPECT_EQ(r.Error, "");
  auto turns = orvi::testing::FakeRecordsOf(record_, "turn");
  ASSERT_EQ(turns.size(), 1u);
  const std::string prompt = turns[0]["content"].get<std::string>();
  EXPECT_THAT(prompt, HasSubstr("\n\n=== Ilvo 的最新指令 ===\n写周报\n\n"));
  EXPECT_THAT(prompt, EndsWith("\n\n请只返回符合 JSON Schema 的 JSON 对象。"));
  EXPECT_THAT(StepsOf("thinking"), Not(IsEmpty()));
  EXPECT_THAT(StepsOf("delta"), Contains("agy fake reply 1"));
}

TEST_F(CommandTest, EachLocalToolAnswersUnderItsOwnEngine) {
  // The setting is matched without regard to case or surrounding spaces: " Claude " selects
  // claude, and the engine is reported in its plain lower-case form.
  const struct {
    std::string setting;
    std::string engine;
  } cases[] = {{" Claude ", "claude"}, {"CODEX", "codex"}, {"kimi", "kimi"}, {"dsh", "dsh"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    Use(c.setting, c.engine);
    CommandResponse r = Run();
    EXPECT_EQ(r.Reply, c.engine + " fake reply");
    EXPECT_EQ(r.Engine, c.engine);
    EXPECT_FALSE(r.Fallback);
    // The starts of earlier cases stay in the record, so the last entry is the one that belongs to
    // this case.
    EXPECT_EQ(Starts().back()["tool"], c.engine);
  }
}

TEST_F(CommandTest, ExtraFoldersRunAgyOneShot) {
  const std::string inbox = Folder("inbox");
  options_.ExtraDirs = {inbox};

  CommandResponse r = Run();

  EXPECT_EQ(r.Reply, "agy fake reply");
  EXPECT_EQ(r.Engine, "agy");
  std::vector<std::string> argv = Argv();
  EXPECT_THAT(argv, Not(Contains("--input-format")));
  EXPECT_THAT(argv, Contains(inbox));
  // The prompt follows -p as the last argument, which puts -p at size - 2. The size is asserted
  // first because the subtraction is unsigned and would wrap for a shorter list.
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[argv.size() - 2], "-p");
}

TEST_F(CommandTest, EveryBackEndFailingLeavesItToTheLocalRules) {
  // No chat API is configured in these cases, so a failed tool goes on to the local rules, and the
  // tool's own error must be the one reported. In the sign-in case the same text arrives as a
  // reply too, yet with exit code 1 it must not pass for an answer.
  const struct {
    const char* label;
    std::string provider;
    std::vector<std::pair<std::string, std::string>> fake;
    ::testing::Matcher<std::string> error;
  } cases[] = {
      {"a failing tool", "claude", {{"ERROR", "quota"}, {"EXIT", "1"}}, "claude 执行失败：quota"},
      {"a tool that is not signed in",
       "claude",
       {{"REPLY", "Not logged in · Please run /login"},
        {"ERROR_AFTER", "Not logged in · Please run /login"},
        {"EXIT", "1"}},
       "claude 执行失败：Not logged in · Please run /login"},
      {"a worker that cannot start",
       "agy",
       {{"EXIT_EARLY", "1"}},
       StartsWith("常驻 agy 初始化失败")},
      {"the chat API", "openai_compat", {}, Not(IsEmpty())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this reset, a case would inherit ERROR or EXIT from the one before and fail for the
    // wrong reason.
    env_.clear();
    steps_.clear();
    for (const auto& [name, value] : c.fake) Fake(name, value);
    Use(c.provider, c.provider);
    settings_["agy_bin"] = orvi::testing::FakeTool("agy");

    // The local rules turn this wording into exactly one create_task, which shows that they really
    // handled the command.
    CommandResponse r = Run("新增：整理发票");

    EXPECT_TRUE(r.Fallback);
    EXPECT_EQ(r.Engine, "local_fallback");
    EXPECT_THAT(r.Error, c.error);
    ASSERT_EQ(r.Actions.size(), 1u);
    EXPECT_EQ(r.Actions[0].Type, "create_task");
  }
}

TEST_F(CommandTest, AFailingToolFallsBackToTheChatAPI) {
  orvi::testing::FakeChatServer chat;
  chat.AnswerContent(
      R"({"reply":"API 答复","actions":[{"type":"update_task","taskId":"t_gone"}]})");
  settings_["api_base_url"] = chat.BaseUrl();
  settings_["api_key"] = "sk-test";
  Fake("ERROR", "quota");
  Fake("EXIT", "1");
  Use("claude", "claude");

  CommandResponse r = Run("写周报");

  EXPECT_EQ(r.Reply, "API 答复");
  EXPECT_EQ(r.Engine, "openai_compat");
  EXPECT_FALSE(r.Fallback);
  EXPECT_EQ(r.Error, "");
  EXPECT_THAT(r.Actions, IsEmpty());  // cleaned: the task is unknown
  auto bodies = chat.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["messages"].size(), 2u);
  // The chat API gets the command alone as the user message, so the system message must not repeat
  // it under the heading used in the tool prompt.
  EXPECT_EQ(bodies[0]["messages"][1]["content"], "写周报");
  EXPECT_THAT(bodies[0]["messages"][0]["content"].get<std::string>(),
              Not(HasSubstr("的最新指令 ===")));
  // As a fallback the chat API does not announce itself; that step appears when it is the chosen
  // provider.
  EXPECT_THAT(StepsOf("thinking"), Not(Contains("正在请求云端模型 API…")));
}

TEST_F(CommandTest, WhenTheChatAPIFailsTooTheLocalRulesAnswer) {
  // The error kept is that of the chosen provider: claude's quota message wins over the later 500,
  // while the 500 is reported when the API was chosen.
  const struct {
    const char* label;
    std::string provider;
    std::size_t api_requests;
    ::testing::Matcher<std::string> error;
  } cases[] = {
      {"after a failing tool", "claude", 1, "claude 执行失败：quota"},
      {"as the provider, tried once", "openai_compat", 1, StartsWith("API 返回 500: ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    orvi::testing::FakeChatServer chat;
    chat.Answer({500, "overloaded"});
    // A second failure is queued although one request is expected, so an unwanted retry would get
    // the same answer and show up as a count of 2.
    chat.Answer({500, "overloaded"});
    settings_["api_base_url"] = chat.BaseUrl();
    settings_["api_key"] = "sk-test";
    env_.clear();
    Fake("ERROR", "quota");
    Fake("EXIT", "1");
    Use(c.provider, "claude");

    CommandResponse r = Run("新增：整理发票");

    EXPECT_TRUE(r.Fallback);
    EXPECT_EQ(r.Engine, "local_fallback");
    EXPECT_THAT(r.Error, c.error);
    EXPECT_EQ(chat.Requests().size(), c.api_requests);
    ASSERT_EQ(r.Actions.size(), 1u);
    EXPECT_EQ(r.Actions[0].Type, "create_task");
  }
}

TEST_F(CommandTest, TheChatAPIAsTheProvider) {
  orvi::testing::FakeChatServer chat;
  settings_["api_base_url"] = chat.BaseUrl();
  settings_["api_key"] = "sk-test";
  // The claude fake would reply "claude fake reply" if it were started, so the reply below tells
  // the two apart.
  Use("openai_compat", "claude");

  CommandResponse r = Run();

  EXPECT_EQ(r.Reply, "chat fake reply");
  EXPECT_EQ(r.Engine, "openai_compat");
  EXPECT_FALSE(r.Fallback);
}

TEST_F(CommandTest, TheChatAPIReportsItsStepFirst) {
  // No API address or key is set, so the step has to be reported even though the request cannot
  // succeed.
  Use("openai_compat", "claude");
  Run();
  ASSERT_FALSE(steps_.empty());
  EXPECT_EQ(steps_[0],
            std::make_pair(std::string("thinking"), std::string("正在请求云端模型 API…")));
}

TEST_F(CommandTest, AnAbsentStepCallbackIsNeverCalled) {
  Use("kimi", "kimi");
  // Called directly because Run would install a recorder; here OnStep keeps its default value.
  CommandResponse r = ProcessCommandWithOptions("写周报", tasks_, {}, settings_, CommandOptions{});
  EXPECT_EQ(r.Engine, "kimi");
}

TEST_F(CommandTest, WhatTheBackEndProposedIsCleaned) {
  Use("claude", "claude");
  // Of four actions two survive: t_missing is not a known task and delete_everything is not an
  // accepted type. In usedTools "A" repeats "a" apart from case and " " is blank, leaving one
  // entry. Four memory suggestions are cut to three.
  Fake("REPLY", R"({"reply":"ok","actions":[)"
                R"({"type":"update_task","taskId":"t_missing","status":"done"},)"
                R"({"type":"update_task","taskId":"t_known","status":"done"},)"
                R"({"type":"delete_everything"},)"
                R"({"type":"create_task","title":"新事项"}],)"
                R"("usedTools":["a","A"," "],)"
                R"("memorySuggestions":[{"content":"1"},{"content":"2"},{"content":"3"},)"
                R"({"content":"4"}]})");

  CommandResponse r = Run();

  EXPECT_EQ(r.Reply, "ok");
  ASSERT_EQ(r.Actions.size(), 2u);
  EXPECT_EQ(r.Actions[0].TaskID, "t_known");
  EXPECT_EQ(r.Actions[1].Type, "create_task");
  EXPECT_THAT(r.UsedTools, ElementsAre("a"));
  EXPECT_EQ(r.MemorySuggestions.size(), 3u);
}

}  // namespace
}  // namespace orvi::ai
