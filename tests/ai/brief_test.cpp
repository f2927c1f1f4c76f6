/*
 * Checks the daily brief from its instruction to the reply a caller gets. Tests call Brief() with
 * two tasks and one memory, run it against a fake agy tool and in one test a fake chat server,
 * then look at the reply, the engine, the fallback flag and the turns the fake recorded. Answers
 * come from the agy worker, from the chat API or from the local rules, and the tables pin which of
 * them speaks after a failure. Between table cases the worker is shut down before the fake's
 * variables change, so that no case is answered by a worker started for the one before.
 */
#include "ai/brief.h"

#include <cstddef>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/agy_worker.h"
#include "ai/local_rules.h"
#include "base/time.h"
#include "run_fixture.h"

namespace orvi::ai {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class BriefTest : public RunFixture {
 protected:
  void SetUp() override {
    // Clock and zone are both pinned: the instruction carries a local date, which would otherwise
    // depend on the day and the machine.
    base::SetNowForTest(*base::ParseRFC3339("2026-03-01T20:30:00Z"));
    base::SetZoneForTest(base::Zone::Fixed(8 * 3600));
  }
  void TearDown() override {
    // The nullopt calls below lift the overrides, so later tests in the same process see the real
    // clock and zone again.
    ShutdownAgyWorker();
    base::SetNowForTest(std::nullopt);
    base::SetZoneForTest(std::nullopt);
  }

  store::Settings settings_ = {{"ai_provider", "agy"}, {"agy_bin", orvi::testing::FakeTool("agy")}};
  // The tasks differ in Quad and Status. The local overview lists t1 and leaves out t2, and tests
  // rely on that difference.
  std::vector<store::Task> tasks_ = {MakeTask("t1", "发布 2.0", "q1", "in_progress"),
                                     MakeTask("t2", "整理票据", "q3", "open")};

  // Reads settings_ and tasks_ at the time of the call, so a test must change them before calling.
  CommandResponse Brief() {
    store::Memory m;
    m.Category = "rule";
    m.Title = "晨会";
    m.Content = "每天先看阻塞项";
    return GenerateDailyBrief({.Tasks = tasks_, .Memories = {m}, .Settings = settings_});
  }

  // Sector, Owner and Due are the same for both tasks and make up the "[工作] …（Lina / 周五）" part of
  // the expected list lines.
  static store::Task MakeTask(const std::string& id, const std::string& title,
                              const std::string& quad, const std::string& status) {
    store::Task t;
    t.ID = id;
    t.Title = title;
    t.Quad = quad;
    t.Sector = "工作";
    t.Status = status;
    t.Owner = "Lina";
    t.Due = "周五";
    return t;
  }
};

TEST_F(BriefTest, InstructionIsDatedAndReadsAsAnOverviewToTheLocalRules) {
  const std::string instruction = briefInstruction();

  // 20:30 UTC is already the next day at +08:00.
  EXPECT_THAT(instruction, HasSubstr("今日工作简报 · 2026-03-02"));
  EXPECT_THAT(instruction, HasSubstr("简报"));
  EXPECT_THAT(instruction, Not(HasSubstr("提醒我")));
  // Passing the real instruction ties its wording to the local rules: if they took it for a
  // command, Actions would not be empty.
  CommandResponse local = localFallback(instruction, tasks_, "down");
  EXPECT_THAT(local.Actions, IsEmpty());
  EXPECT_THAT(local.Reply, HasSubstr("1. [工作] 发布 2.0（Lina / 周五）"));
}

TEST_F(BriefTest, TheWorkerWritesTheBriefFromTheMemoriesAndTasks) {
  CommandResponse r = Brief();

  EXPECT_EQ(r.Reply, "agy fake reply 1");
  EXPECT_EQ(r.Engine, "agy");
  EXPECT_FALSE(r.Fallback);
  auto turns = orvi::testing::FakeRecordsOf(record_, "turn");
  // Stops the test here when no turn was recorded, since turns[0] is read next.
  ASSERT_EQ(turns.size(), 1u);
  const std::string prompt = turns[0]["content"].get<std::string>();
  EXPECT_THAT(prompt, HasSubstr(briefInstruction()));
  EXPECT_THAT(prompt, HasSubstr("每天先看阻塞项"));
  EXPECT_THAT(prompt, HasSubstr("发布 2.0"));
}

TEST_F(BriefTest, WithoutAnAnswerTheLocalOverviewIsTheBrief) {
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> fake;
  } cases[] = {
      {"a worker that cannot start", {{"EXIT_EARLY", "1"}}},
      {"a turn that ends in an error", {{"ERROR", "quota"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ShutdownAgyWorker();
    env_.clear();
    for (const auto& [name, value] : c.fake) Fake(name, value);

    CommandResponse r = Brief();

    EXPECT_EQ(r.Engine, "local_fallback");
    EXPECT_TRUE(r.Fallback);
    EXPECT_THAT(r.Error, Not(IsEmpty()));
    EXPECT_THAT(r.Reply, StartsWith("当前为本地规则兜底模式"));
    // The leading line break pins that the list starts on its own line below the notice.
    EXPECT_THAT(r.Reply, HasSubstr("\n1. [工作] 发布 2.0（Lina / 周五）"));
    EXPECT_THAT(r.Reply, Not(HasSubstr("整理票据")));
    EXPECT_THAT(r.Actions, IsEmpty());
  }
}

TEST_F(BriefTest, AFailingWorkerLeavesTheBriefToTheChatAPIOnce) {
  const struct {
    const char* label;
    std::string provider;
    std::vector<std::pair<std::string, std::string>> fake;
    // The worker that answers has "{}" here, which is not requested: its api_requests is 0.
    const char* api_answer;  // null: the API fails with 500
    ::testing::Matcher<std::string> reply;
    std::string engine;
    bool fallback;
    std::size_t worker_turns;
    std::size_t api_requests;
  } cases[] = {
      {"a failing worker, the API answers",
       "agy",
       {{"ERROR", "quota"}},
       R"({"reply":"## 今日工作简报（API）","actions":[]})",
       "## 今日工作简报（API）",
       "openai_compat",
       false,
       1,
       1},
      {"the API as the provider is not tried twice",
       "openai_compat",
       {},
       nullptr,
       StartsWith("当前为本地规则兜底模式"),
       "local_fallback",
       true,
       0,
       1},
      {"a worker that answers", "agy", {}, "{}", "agy fake reply 1", "agy", false, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ShutdownAgyWorker();
    env_.clear();
    // Drops the turns of the previous case, so worker_turns counts this case alone. A missing file
    // is no error for remove().
    std::filesystem::remove(record_);
    for (const auto& [name, value] : c.fake) Fake(name, value);
    orvi::testing::FakeChatServer chat;
    if (c.api_answer != nullptr) {
      chat.AnswerContent(c.api_answer);
    } else {
      chat.Answer({500, "overloaded"});
      // A spare answer: a wrong second request would also get a 500 and show up as two bodies
      // instead of one.
      chat.Answer({500, "overloaded"});
    }
    UseChatAPI(settings_, chat);
    // Set after UseChatAPI, which is also handed settings_, so that the case's provider is the one
    // that stands.
    settings_["ai_provider"] = c.provider;

    CommandResponse r = Brief();

    EXPECT_THAT(r.Reply, c.reply);
    EXPECT_EQ(r.Engine, c.engine);
    EXPECT_EQ(r.Fallback, c.fallback);
    // Error is filled exactly when the local rules answered. A worker failure that the API made
    // good leaves it empty.
    EXPECT_EQ(r.Error.empty(), !c.fallback);
    EXPECT_EQ(orvi::testing::FakeRecordsOf(record_, "turn").size(), c.worker_turns);
    const auto bodies = chat.Bodies();
    ASSERT_EQ(bodies.size(), c.api_requests);
    for (const auto& body : bodies) {
      EXPECT_EQ(body["model"], kChatModel);
      ASSERT_EQ(body["messages"].size(), 2u);
      // The API gets the system prompt and the bare instruction apart.
      EXPECT_THAT(body["messages"][0]["content"].get<std::string>(), HasSubstr("每天先看阻塞项"));
      EXPECT_EQ(body["messages"][1]["content"], briefInstruction());
    }
  }
}

TEST_F(BriefTest, AnAnswerThatIsNoJsonIsTheBriefAsWritten) {
  // The blanks at both ends must be gone from the reply, while the text itself stays as it is.
  Fake("REPLY", "  今日三件事：发布、对账、复盘  ");

  CommandResponse r = Brief();

  EXPECT_EQ(r.Reply, "今日三件事：发布、对账、复盘");
  EXPECT_EQ(r.Engine, "agy");
  EXPECT_FALSE(r.Fallback);
}

TEST_F(BriefTest, ProposedActionsOfUnknownTasksAreDropped) {
  // The fixture knows t1 and t2 only, so the action on t_gone is dropped while the reply beside it
  // is kept.
  Fake("REPLY",
       R"({"reply":"## 简报","actions":[{"type":"toggle_done","taskId":"t_gone","done":true}]})");

  CommandResponse r = Brief();

  EXPECT_EQ(r.Reply, "## 简报");
  EXPECT_FALSE(r.Fallback);
  EXPECT_THAT(r.Actions, IsEmpty());
}

}  // namespace
}  // namespace orvi::ai
