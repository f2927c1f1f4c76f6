/*
 * Tests the texts around a project job as plain functions, with no store, server or clock.
 * Together they follow a run: the project's open tasks become lines, the lines go into the prompt,
 * the report that comes back is cut down to one summary, and a summary becomes the notice, which
 * is then routed by the job's channel setting.
 */
#include "server/project_job_text.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace orvi::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ProjectJobTextTest, TheSummaryIsTheFirstLineLongEnoughOnceItsMarksAreGone) {
  const std::string hundred(100, 'x');
  // The heading's four characters are passed over while the bullet's eleven are enough. When no
  // line is long enough, the whole text is taken with its outer blanks removed and its line break
  // kept. In a cut line the ellipsis comes on top of the 90 characters.
  const struct {
    const char* label;
    std::string report;
    std::string summary;
  } cases[] = {
      {"a numbered bold heading is too short, the bullet below is taken",
       "## 1. **关键发现**\n- 本周进展顺利完成了三项\n更多", "本周进展顺利完成了三项"},
      {"marks in any order and number", "> •  3.2 *** 客户续约风险需要跟进",
       "客户续约风险需要跟进"},
      {"bold inside the line is dropped", "结论：**收入**环比上升了 5%", "结论：收入环比上升了 5%"},
      {"a long line is cut at 90 characters", hundred, std::string(90, 'x') + "…"},
      {"no line is long enough: the whole text", "  短句\n也短  ", "短句\n也短"},
      {"nothing at all", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(summarizeReportLine(c.report), c.summary);
  }
}

TEST(ProjectJobTextTest, TheOpenTasksOfTheProjectAreListedAtMostTwelve) {
  std::vector<store::Task> tasks;
  for (int i = 0; i < 20; ++i) {
    store::Task t;
    t.ProjectID = "p_1";
    t.Title = "事项" + std::to_string(i);
    t.Quad = "q2";
    t.Status = i == 0 ? "done" : "open";
    tasks.push_back(t);
  }
  tasks[1].DueDate = "2026-03-06";
  tasks[2].ProjectID = "p_2";

  // Item 0 is done and item 2 belongs to p_2, so the twelve lines are items 1 and 3 to 13; items
  // 14 to 19 fall to the limit.
  const std::vector<std::string> lines = openTaskLines(tasks, "p_1");

  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "- [Q2] 事项1（状态:open / 截止:2026-03-06）");
  EXPECT_EQ(lines[1], "- [Q2] 事项3（状态:open / 截止:）");
  EXPECT_EQ(lines.back(), "- [Q2] 事项13（状态:open / 截止:）");
}

TEST(ProjectJobTextTest, ThePromptNamesTheProjectAndOnlyWhatItHas) {
  store::ProjectJob job;
  job.Name = "晨检";
  job.ProjectID = "p_1";
  job.Prompt = "看看邮件";

  const std::string bare = projectJobPrompt(job, {.ProjectName = "Apollo"});
  EXPECT_TRUE(
      bare.starts_with("【项目定时巡检任务 · 晨检】\n所属项目：Apollo（ID: p_1）\n\n请围绕"));
  // Goal, folder and tasks are left out together with their labels when they are empty.
  EXPECT_THAT(bare, Not(HasSubstr("项目目标")));
  EXPECT_THAT(bare, Not(HasSubstr("关联本地资料目录")));
  EXPECT_THAT(bare, Not(HasSubstr("当前在途待办")));
  EXPECT_THAT(bare, HasSubstr("闭环：\n看看邮件\n\n输出要求：\n1. "));
  EXPECT_TRUE(bare.ends_with("不要省略 projectId=\"p_1\"）。"));

  const std::string full = projectJobPrompt(
      job,
      {.ProjectName = "Apollo", .Goal = "上线", .MountAlias = "docs", .TaskLines = {"- a", "- b"}});
  EXPECT_THAT(full, HasSubstr("（ID: p_1）\n项目目标：上线\n关联本地资料目录：@docs\n"
                              "当前在途待办：\n- a\n- b\n\n请围绕"));
}

TEST(ProjectJobTextTest, NoticesNameTheProposalsAndTakeTheirRoad) {
  EXPECT_EQ(jobNoticeTitle("Orvi", "Apollo", "晨检"), "Orvi · Apollo（晨检）");
  EXPECT_EQ(jobNoticeBody("一切正常", 0), "一切正常");
  EXPECT_EQ(jobNoticeBody("一切正常", 3),
            "一切正常\n\n已生成 3 项待审批行动提案，打开项目工作台「自动运转」即可一键确认执行。");

  // The setting none yields no push at all. With all, title and body stay apart, while wechat gets
  // them joined by a blank line as one text.
  EXPECT_FALSE(jobPushFor("none", "t", "b"));
  const auto all = jobPushFor("all", "t", "b");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->road, JobPush::Road::AllChannels);
  EXPECT_EQ(all->title, "t");
  EXPECT_EQ(all->body, "b");
  const auto wechat = jobPushFor("wechat", "t", "b");
  ASSERT_TRUE(wechat);
  EXPECT_EQ(wechat->road, JobPush::Road::OneChannel);
  EXPECT_EQ(wechat->request,
            base::Json({{"channel", "wechat"}, {"text", "t\n\nb"}, {"user_id", "ilvo"}}));
}

}  // namespace
}  // namespace orvi::server
