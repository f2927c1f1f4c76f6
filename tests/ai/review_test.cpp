/*
 * Checks the periodic review from prompt to final text: how the instruction is put together, which
 * engine's answer is used, and what is written locally when no engine gives one. The tests of
 * GeneratePeriodicReview run it against a fake agy tool steered by ORVI_FAKE_ variables, and one
 * of them adds a fake chat server as the second back end. The fake tool logs its turns to record_,
 * from which the tests read the prompt and count the turns. A worker has the environment it was
 * started with, so it is shut down before a case changes the variables.
 */
#include "ai/review.h"

#include <cstddef>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/agy_worker.h"
#include "run_fixture.h"

namespace orvi::ai {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

class ReviewTest : public RunFixture {
 protected:
  // Runs before the fixture's members are destroyed, so the worker ends while its home folder and
  // variables are still there.
  void TearDown() override { ShutdownAgyWorker(); }

  store::Settings settings_ = {{"ai_provider", "agy"}, {"agy_bin", orvi::testing::FakeTool("agy")}};
  ReviewOptions options_;

  // The ID is made from the title, so two tasks of one test need different titles. The sector is
  // fixed, which is why the expected lines all carry the same one.
  static store::Task MakeTask(const std::string& title, const std::string& quad,
                              const std::string& status, const std::string& project = "") {
    store::Task t;
    t.ID = "t_" + title;
    t.Title = title;
    t.Quad = quad;
    t.Sector = "工作";
    t.Status = status;
    t.ProjectName = project;
    return t;
  }

  // Titles and contents are numbered from 0, so the fortieth update is number 39. All share one
  // time, which the expected lines show cut to the minute.
  static std::vector<store::TaskUpdate> Updates(int n) {
    std::vector<store::TaskUpdate> updates;
    for (int i = 0; i < n; ++i) {
      store::TaskUpdate u;
      u.TaskTitle = "任务" + std::to_string(i);
      u.Content = "进展" + std::to_string(i);
      u.CreatedAt = "2026-03-01T08:30:00Z";
      updates.push_back(u);
    }
    return updates;
  }

  // The content of the last recorded turn, or an empty string when no turn ran, so that a
  // substring check fails instead of reading a missing record.
  std::string Prompt() const {
    auto turns = orvi::testing::FakeRecordsOf(record_, "turn");
    return turns.empty() ? "" : turns.back()["content"].get<std::string>();
  }
};

TEST_F(ReviewTest, InstructionCountsEveryUpdateButListsForty) {
  std::vector<store::TaskUpdate> updates = Updates(120);
  // Longer than the limit for one entry: of these 200 characters 160 are expected, followed by an
  // ellipsis.
  updates[0].Content = std::string(200, 'x');
  options_.Completed = {MakeTask("发布", "q1", "done", "Atlas"), MakeTask("报销", "q3", "done")};

  const std::string text = reviewInstruction("weekly", "第 9 周复盘", updates, options_);

  EXPECT_THAT(text, HasSubstr("《第 9 周复盘》"));
  EXPECT_THAT(text, HasSubstr("\n\n=== 本周期已完成事项（2 项） ===\n"
                              "- [Atlas] 发布（Q1 / 工作）\n- 报销（Q3 / 工作）\n"
                              "\n=== 本周期进展流水（120 条） ===\n"
                              "- [2026-03-01T08:30] 任务0：" +
                              std::string(160, 'x') + "…\n"));
  EXPECT_THAT(text, HasSubstr("- [2026-03-01T08:30] 任务39：进展39\n"));
  // The heading counts all 120 updates, but the list ends at number 39, so number 40 must not
  // occur at all.
  EXPECT_THAT(text, Not(HasSubstr("任务40")));
  EXPECT_THAT(text, EndsWith("\n1) 本周核心结论与节奏评估\n2) 本周关键交付与各项目/板块进展\n"
                             "3) 风险卡点与根因剖析\n4) 下周聚焦战役与硬约束（需拍板/授权项）"));
}

// A daily and a monthly review have outlines of their own, while the quarterly case gets the
// general one of four points. A focus of nothing but spaces, the ideographic space U+3000
// included, counts as none; otherwise it is trimmed before it is printed.
TEST_F(ReviewTest, OutlineFollowsThePeriodTypeAndFocusOnlyWhenGiven) {
  const struct {
    std::string period;
    std::string focus;
    std::string first_line;
    bool has_focus;
  } cases[] = {
      {"daily", "", "\n1) 今日核心结论（2–3 句）\n", false},
      {"monthly", " \u3000 ", "\n1) 本月战略达成度总评\n", false},
      {"quarterly", " 招聘 ", "\n1) 核心结论\n2) 实质进展\n3) 卡点与反思\n4) 下阶段行动项", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period);
    options_.Focus = c.focus;
    const std::string text = reviewInstruction(c.period, "复盘", {}, options_);
    EXPECT_THAT(text, HasSubstr(c.first_line));
    EXPECT_EQ(text.find("用户本次特别关注的方向") != std::string::npos, c.has_focus);
    if (c.has_focus) {
      EXPECT_THAT(text, HasSubstr("\n用户本次特别关注的方向：招聘\n\n"));
    }
  }
}

TEST_F(ReviewTest, TheWorkersTrimmedReplyIsTheReview) {
  // In the raw string \n is a JSON escape, so it becomes a line break only when the reply is
  // parsed. The outer spaces go, the inner break stays.
  Fake("REPLY", R"({"reply":"  # 周复盘\n正文  ","actions":[]})");
  options_.Tasks = {MakeTask("发布", "q1", "open")};

  ReviewResult r = GeneratePeriodicReview("weekly", "周复盘", Updates(3), settings_, options_);

  EXPECT_EQ(r.Markdown, "# 周复盘\n正文");
  EXPECT_EQ(r.Engine, "agy");
  EXPECT_THAT(Prompt(), HasSubstr("=== 本周期进展流水（3 条） ==="));
}

TEST_F(ReviewTest, AnAnswerThatIsNoJsonIsUsedAsTheReview) {
  Fake("REPLY", "# 周复盘\n纯文本正文");

  ReviewResult r = GeneratePeriodicReview("weekly", "周复盘", {}, settings_, options_);

  EXPECT_EQ(r, (ReviewResult{"# 周复盘\n纯文本正文", "agy"}));
}

TEST_F(ReviewTest, AFailingOrBlankBackEndGivesTheLocalReview) {
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> fake;
  } cases[] = {
      {"a worker that cannot start", {{"EXIT_EARLY", "1"}}},
      {"a turn that ends in an error", {{"ERROR", "quota"}}},
      {"a blank reply", {{"REPLY", R"({"reply":" \n ","actions":[]})"}}},
  };
  // Two of the four belong in the risk section: the unfinished q1 task, and the blocked one
  // although it is q2. The finished q1 task and the open q4 task must be left out.
  options_.Tasks = {MakeTask("发布", "q1", "in_progress"), MakeTask("对账", "q2", "blocked"),
                    MakeTask("归档", "q1", "done"), MakeTask("整理", "q4", "open")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ShutdownAgyWorker();
    // Drops the last case's variables; otherwise EXIT_EARLY would still stop the worker in the
    // cases that need a turn.
    env_.clear();
    for (const auto& [name, value] : c.fake) Fake(name, value);

    ReviewResult r = GeneratePeriodicReview("weekly", "第 9 周复盘", {}, settings_, options_);

    EXPECT_EQ(r.Engine, "local_fallback");
    EXPECT_EQ(r.Markdown,
              "# 第 9 周复盘\n\n"
              "## 一、本周期已完成事项\n- （本周期内暂无新标记完成的事项）\n\n"
              "## 二、本周期进展流水\n- （本周期内暂无进展流水记录）\n\n"
              "## 三、当前在途 Q1 与阻塞风险\n- [Q1 / in_progress] 发布（工作）\n"
              "- [Q2 / blocked] 对账（工作）\n\n"
              "## 四、下阶段聚焦建议\n- 优先清理阻塞项并推进高优先级 Q1 闭环。\n");
  }
}

TEST_F(ReviewTest, AFailingWorkerLeavesTheReviewToTheChatAPIOnce) {
  const std::string local =
      "# 第 9 周复盘\n\n"
      "## 一、本周期已完成事项\n- （本周期内暂无新标记完成的事项）\n\n"
      "## 二、本周期进展流水\n- [2026-03-01T08:30] 任务0：进展0\n\n"
      "## 三、当前在途 Q1 与阻塞风险\n- [Q1 / open] 发布（工作）\n\n"
      "## 四、下阶段聚焦建议\n- 优先清理阻塞项并推进高优先级 Q1 闭环。\n";
  const struct {
    const char* label;
    std::string provider;
    std::vector<std::pair<std::string, std::string>> fake;
    const char* api_answer;  // null: the API fails with 500
    std::string markdown;
    std::string engine;
    // Zero for a worker that exits early, since it never gets as far as a turn, but one for a turn
    // that ends in an error.
    std::size_t worker_turns;
    std::size_t api_requests;
  } cases[] = {
      {"a failing worker, the API answers",
       "agy",
       {{"ERROR", "quota"}},
       R"({"reply":"  # 第 9 周复盘\n来自 API  ","actions":[]})",
       "# 第 9 周复盘\n来自 API",
       "openai_compat",
       1,
       1},
      {"a failing worker, the API answers blank",
       "agy",
       {{"EXIT_EARLY", "1"}},
       R"({"reply":" \n ","actions":[]})",
       local,
       "local_fallback",
       0,
       1},
      {"the API as the provider is not tried twice",
       "openai_compat",
       {},
       nullptr,
       local,
       "local_fallback",
       0,
       1},
      {"a worker that answers",
       "agy",
       {{"REPLY", R"({"reply":"# 工具复盘","actions":[]})"}},
       "{}",
       "# 工具复盘",
       "agy",
       1,
       0},
  };
  options_.Tasks = {MakeTask("发布", "q1", "open")};
  const std::vector<store::TaskUpdate> updates = Updates(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ShutdownAgyWorker();
    env_.clear();
    // The record would otherwise keep the turns of earlier cases and spoil the count below.
    std::filesystem::remove(record_);
    for (const auto& [name, value] : c.fake) Fake(name, value);
    orvi::testing::FakeChatServer chat;
    if (c.api_answer != nullptr) {
      chat.AnswerContent(c.api_answer);
    } else {
      // Two failures are given although one request is expected; the count of bodies shows whether
      // the API was asked again.
      chat.Answer({500, "overloaded"});
      chat.Answer({500, "overloaded"});
    }
    // settings_ lives through the whole loop, so the address must be set anew for each case's
    // server. The API is configured even where the worker answers, which shows that it is then
    // left alone.
    UseChatAPI(settings_, chat);
    settings_["ai_provider"] = c.provider;

    ReviewResult r = GeneratePeriodicReview("weekly", "第 9 周复盘", updates, settings_, options_);

    EXPECT_EQ(r.Markdown, c.markdown);
    EXPECT_EQ(r.Engine, c.engine);
    EXPECT_EQ(orvi::testing::FakeRecordsOf(record_, "turn").size(), c.worker_turns);
    const auto bodies = chat.Bodies();
    ASSERT_EQ(bodies.size(), c.api_requests);
    for (const auto& body : bodies) {
      EXPECT_EQ(body["model"], kChatModel);
      ASSERT_EQ(body["messages"].size(), 2u);
      // The chat API must get the same instruction that reviewInstruction builds, as the second of
      // two messages.
      EXPECT_EQ(body["messages"][1]["content"],
                reviewInstruction("weekly", "第 9 周复盘", updates, options_));
    }
  }
}

TEST_F(ReviewTest, LocalReviewListsTheDoneWorkAndSaysWhenNothingIsAtRisk) {
  options_.Completed = {MakeTask("发布", "q1", "done", "Atlas")};
  // An open q4 task is neither q1 nor blocked, so the risk section has nothing to list and must
  // say so.
  options_.Tasks = {MakeTask("整理", "q4", "open")};
  std::vector<store::TaskUpdate> updates = Updates(1);

  const std::string text = localReview("日复盘", updates, options_);

  EXPECT_THAT(text, HasSubstr("## 一、本周期已完成事项\n- [Atlas] 发布（Q1 / 工作）\n\n"));
  EXPECT_THAT(text, HasSubstr("## 二、本周期进展流水\n- [2026-03-01T08:30] 任务0：进展0\n\n"));
  EXPECT_THAT(text, HasSubstr("## 三、当前在途 Q1 与阻塞风险\n- 当前无阻塞或未完 Q1 风险项。\n\n"));
}

}  // namespace
}  // namespace orvi::ai
