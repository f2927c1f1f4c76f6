/*
 * Checks the keyword rules that answer a command when the AI engine gives no answer. A command
 * goes to localFallback() with a small board of tasks and an error text, and comes back as a reply
 * with at most one drafted action: save a memory, set a reminder, create a task or change one. An
 * overview or an unmatched command yields text alone. run() checks what the replies share and
 * actionOf() takes out the single action. Clock and zone are fixed because reminders contain local
 * times.
 */
#include "ai/local_rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/time.h"

// Cases build records with designated initializers that name only the fields
// they are about; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvi::ai {
namespace {

using store::Action;
using store::Task;

// The text has to turn up in both the Error field and the reply, so the user sees why the rules
// answered.
constexpr const char* kError = "agy 未安装";

// Owner and due date are the same for all tasks, which is why the overview lines below all end in
// the same brackets.
Task task(std::string id, std::string title, std::string quad, std::string status,
          std::string sector = "产品研发") {
  Task t;
  t.ID = std::move(id);
  t.Title = std::move(title);
  t.Quad = std::move(quad);
  t.Status = std::move(status);
  t.Sector = std::move(sector);
  t.Owner = "小李";
  t.Due = "本周";
  return t;
}

// A board of a few tasks at 2026-03-01 16:30 local time (+08:00).
class LocalRulesTest : public ::testing::Test {
 protected:
  // The order matters: the overview keeps it. t_1 and t_4 both contain 周报, t_2 is done, and t_3
  // and t_5 lie outside the first quadrant; the tests below rely on these differences.
  std::vector<Task> tasks_ = {
      task("t_1", "写周报", "q1", "open"),
      task("t_2", "客户回访", "q1", "done", "客户成功"),
      task("t_3", "整理发票", "q2", "blocked", "财务法务"),
      task("t_4", "周报", "q1", "in_progress"),
      task("t_5", "巡检", "q3", "open", "Ops"),
  };

  void SetUp() override {
    base::SetNowForTest(*base::ParseRFC3339("2026-03-01T08:30:00Z"));
    // With the machine's own zone the expected reminder times would change from one place to
    // another.
    base::SetZoneForTest(base::Zone::Fixed(8 * 3600));
  }
  void TearDown() override {
    base::SetNowForTest(std::nullopt);
    base::SetZoneForTest(std::nullopt);
  }

  // The reply to `command`, checked for what every reply of the rules shares.
  CommandResponse run(const std::string& command) const {
    return checked(localFallback(command, tasks_, kError));
  }
  CommandResponse run(const std::string& command, const KeywordTables& tables) const {
    return checked(localFallback(command, tasks_, kError, tables));
  }

  // The one action of the reply to `command`.
  Action actionOf(const std::string& command) const {
    CommandResponse r = run(command);
    // A wrong count is reported here and an empty action returned, so the caller's comparison
    // fails instead of reading past the end of an empty list.
    if (r.Actions.size() != 1) {
      ADD_FAILURE() << "no single action for " << command << ": " << r.Reply;
      return {};
    }
    return r.Actions[0];
  }

 private:
  // Holds the conditions common to the replies, so the tests need to check just what differs.
  // UsedTools and MemorySuggestions must stay empty: the rules run no tool and put a memory into
  // an action instead.
  static CommandResponse checked(CommandResponse r) {
    EXPECT_EQ(r.Engine, "local_fallback");
    EXPECT_TRUE(r.Fallback);
    EXPECT_EQ(r.Error, kError);
    EXPECT_LE(r.Actions.size(), 1u);
    EXPECT_TRUE(r.UsedTools.empty());
    EXPECT_TRUE(r.MemorySuggestions.empty());
    EXPECT_NE(r.Reply.find(kError), std::string::npos);
    return r;
  }
};

TEST_F(LocalRulesTest, RememberSavesAPinnedContextMemory) {
  // The trigger words, the separator and the blanks around them are taken off, and the rest is the
  // memory. With nothing after the trigger the command itself is kept, so 记住 is saved as 记住.
  const struct {
    const char* command;
    const char* memory;
  } cases[] = {
      {"帮我记住：周五下午不开会", "周五下午不开会"},
      {"  记下来, \n 老王是财务对接人 ", "老王是财务对接人"},
      {"以后默认，用中文回复", "用中文回复"},
      {"存入记忆:孩子周三体检", "孩子周三体检"},
      {"记住", "记住"},
      {"帮我记住：：", "帮我记住：："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    CommandResponse r = run(c.command);
    EXPECT_EQ(r.Reply, std::string("本地规则兜底（") + kError +
                           "）：已整理为一条个人长期记忆，确认后写入本地 SQLite。");
    ASSERT_EQ(r.Actions.size(), 1u);
    EXPECT_EQ(r.Actions[0], (Action{.Type = "save_memory",
                                    .Summary = std::string("保存长期记忆：") + c.memory,
                                    .Title = c.memory,
                                    .MemoryCategory = "context",
                                    .MemoryContent = c.memory,
                                    .MemoryPinned = true}));
  }
}

TEST_F(LocalRulesTest, ReminderRequestDraftsOneForAnHourAhead) {
  // The command begins with 新增, which otherwise creates a task, so the reminder rule has to come
  // before the create rule. The time is 16:30 plus one hour.
  CommandResponse r = run("新增提醒我给房东转账");
  EXPECT_EQ(r.Reply, std::string("本地规则兜底（") + kError +
                         "）：已为你草拟一条主动提醒（默认 1 小时后触发，可在下方确认或修改）。");
  ASSERT_EQ(r.Actions.size(), 1u);
  EXPECT_EQ(r.Actions[0], (Action{.Type = "create_reminder",
                                  .Summary = "新建提醒 (2026-03-01 17:30)：新增提醒我给房东转账",
                                  .Title = "新增提醒我给房东转账",
                                  .RemindAt = "2026-03-01 17:30",
                                  .RemindBody = "新增提醒我给房东转账"}));

  // 23:40:59 local time plus one hour falls on the next day. The seconds are cut off and not
  // rounded up, hence 00:40.
  base::SetNowForTest(*base::ParseRFC3339("2026-03-01T15:40:59Z"));
  EXPECT_EQ(actionOf("晚点提醒我关窗").RemindAt, "2026-03-02 00:40");
}

TEST_F(LocalRulesTest, OverviewListsOpenFirstQuadrantTasks) {
  // Just t_1 and t_4 qualify, being in q1 and not done. The numbers count the listed lines, not
  // the places on the board, so t_4 is number 2.
  const std::string want = std::string("当前为本地规则兜底模式（AI 引擎暂不可用：") + kError +
                           "）。\n1. [产品研发] 写周报（小李 / 本周）\n"
                           "2. [产品研发] 周报（小李 / 本周）";
  for (const char* command : {"总结一下", "今天我该做什么？",
                              "给我一份今日工作简报 · 2026-03-01，actions 为空", "现在的卡点"}) {
    SCOPED_TRACE(command);
    CommandResponse r = run(command);
    EXPECT_EQ(r.Reply, want);
    EXPECT_TRUE(r.Actions.empty());
  }

  for (int i = 0; i < 7; ++i) tasks_.push_back(task("x" + std::to_string(i), "急", "q1", "open"));
  CommandResponse r = run("概览");
  EXPECT_NE(r.Reply.find("\n5. [产品研发] 急"), std::string::npos);
  EXPECT_EQ(r.Reply.find("\n6. "), std::string::npos);
}

// 今天 and 做什么 on one line ask for an overview, as in the test above; a line break between them
// breaks the match.
TEST_F(LocalRulesTest, TodayAndDoOnDifferentLinesIsNoOverview) {
  CommandResponse r = run("今天\n做什么");
  EXPECT_TRUE(r.Actions.empty());
  // Searching backwards from position 0 can match just at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(r.Reply.rfind("当前 AI 引擎暂时降级", 0), 0u);
}

TEST_F(LocalRulesTest, CreateCommandDraftsATask) {
  // Words in the command choose the quadrant: 紧急 or 马上 gives q1 and the due text 本周, 暂停 gives q4,
  // Q3 or 安排 gives q3, and without a hint it is q2. The title loses the create word and the
  // separators after it, so 加个一条，，订机票 becomes 订机票, while the colon inside 紧急：联系供应商 stays. A bare
  // 记一下 keeps itself as title.
  const struct {
    const char* command;
    const char* quad;
    const char* due;
    const char* title;
  } cases[] = {
      {"新增紧急：联系供应商", "q1", "本周", "紧急：联系供应商"},
      {"新增：联系供应商 马上", "q1", "本周", "联系供应商 马上"},
      {"新建暂停的合同审核", "q4", "待排期", "暂停的合同审核"},
      {"添加 Q3 打印资料", "q3", "待排期", "Q3 打印资料"},
      {"创建：安排小张做海报", "q3", "待排期", "安排小张做海报"},
      {"帮我加一个：买咖啡豆", "q2", "待排期", "买咖啡豆"},
      {"加个一条，，订机票", "q2", "待排期", "订机票"},
      {"记一下", "q2", "待排期", "记一下"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    CommandResponse r = run(c.command);
    const std::string quad_label = base::ToUpper(c.quad);
    EXPECT_EQ(r.Reply, std::string("本地规则兜底（") + kError + "）：已草拟一条 " + quad_label +
                           "（个人事务）新事项，确认后写入 SQLite。");
    ASSERT_EQ(r.Actions.size(), 1u);
    EXPECT_EQ(r.Actions[0], (Action{.Type = "create_task",
                                    .Summary = "新增 " + quad_label + " [个人事务]：" + c.title,
                                    .Title = c.title,
                                    .Quad = c.quad,
                                    .Sector = "个人事务",
                                    .Owner = "Ilvo",
                                    .Due = c.due}));
  }
}

TEST_F(LocalRulesTest, SectorOfANewTaskIsOneInUseThatTheCommandNames) {
  EXPECT_EQ(actionOf("新增财务法务的报销单").Sector, "财务法务");
  // Case is ignored when matching, but the result has the spelling used on the board.
  EXPECT_EQ(actionOf("新增 OPS 机房巡检").Sector, "Ops");
  EXPECT_EQ(actionOf("新增学习成长计划").Sector, "个人事务");  // not in use

  // The row with a lone bracket is not a valid pattern and must be passed over without stopping
  // the search; the next row then matches 报销.
  KeywordTables own{.sectors = {{"(", "坏行"}, {"报销|发票", "财务"}}};
  EXPECT_EQ(run("新增报销单", own).Actions.at(0).Sector, "财务");
  // Tables passed in replace the default ones. With none, even a sector that a task uses is not
  // found, and the general one applies.
  EXPECT_EQ(run("新增财务法务的报销单", KeywordTables{}).Actions.at(0).Sector, "个人事务");
}

TEST_F(LocalRulesTest, ACommandNamingAnOpenTaskChangesIt) {
  // The command contains the titles of both t_1 and t_4, and t_1 is the one chosen. The whole
  // command is kept as the progress text.
  Action done = actionOf("写周报搞定了");
  EXPECT_EQ(done, (Action{.Type = "toggle_done",
                          .Summary = "标记已完成：写周报",
                          .TaskID = "t_1",
                          .Progress = "写周报搞定了",
                          .Done = true}));
  EXPECT_EQ(run("写周报搞定了").Reply,
            std::string("本地规则兜底（") + kError + "）：已匹配到「写周报」，准备标记完成。");

  Action blocked = actionOf("整理发票卡住了，等财务回复");
  EXPECT_EQ(blocked, (Action{.Type = "add_progress",
                             .Summary = "更新进展：整理发票",
                             .TaskID = "t_3",
                             .Status = "blocked",
                             .Progress = "整理发票卡住了，等财务回复"}));
  EXPECT_EQ(
      run("整理发票卡住了，等财务回复").Reply,
      std::string("本地规则兜底（") + kError + "）：已匹配到「整理发票」，准备追加一条进展。");

  // This command contains 周报 but not 写周报, so it leads to t_4.
  EXPECT_EQ(actionOf("周报写了一半").TaskID, "t_4");
  EXPECT_EQ(actionOf("周报写了一半").Status, "in_progress");
  // 新增 counts as a create command just at the start. Further in, the title of the open task
  // decides; in the next line the create rule wins although the same title is there.
  EXPECT_EQ(actionOf("请新增写周报的附件").Type, "add_progress");  // not a create command
  EXPECT_EQ(actionOf("新增写周报的附件").Type, "create_task");
}

TEST_F(LocalRulesTest, ADoneTaskPassesToTheNextRow) {
  EXPECT_TRUE(run("客户回访已经做完").Actions.empty());

  // Three rows match the same word. The first leads to a task that is done and the second to none,
  // so the search must go on to the third, where 整理 finds t_3.
  KeywordTables own{.tasks = {{"例会", "客户回访"}, {"例会", "[发票"}, {"例会", "整理"}}};
  EXPECT_EQ(run("例会纪要已经写好", own).Actions.at(0).TaskID, "t_3");
  // Naming a title word for word is not enough when the tables are empty.
  EXPECT_TRUE(run("写周报搞定了", KeywordTables{}).Actions.empty());
}

TEST_F(LocalRulesTest, NothingMatchedChangesNothing) {
  for (const char* command : {"随便聊聊", "   ", "客户回访已经做完"}) {
    SCOPED_TRACE(command);
    CommandResponse r = run(command);
    EXPECT_TRUE(r.Actions.empty());
    EXPECT_EQ(r.Reply,
              std::string("当前 AI 引擎暂时降级（") + kError +
                  "），未对你的待办做任何修改。若要强制新增事项，请以「新增：…」开头发送。");
  }
  // Called directly, since run() passes the board and kError. An empty error leaves the brackets
  // in the reply empty.
  EXPECT_EQ(localFallback("随便聊聊", {}, "").Reply.rfind("当前 AI 引擎暂时降级（）", 0), 0u);
}

}  // namespace
}  // namespace orvi::ai
