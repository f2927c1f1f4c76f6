/*
 * Runs the proactive scan over small boards of tasks and checks its counts, its summary text and
 * the traces an alert leaves. Board swaps the stored tasks for the seeds of a case.
 * RunProactiveScan then takes two flags: the first lets it store an alert, the second lets that
 * alert be shown and pushed as well. The fixture's clock stands at Friday 2026-03-06 09:00 in
 * +08:00, and the dates in the cases are chosen around that moment.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "scheduler/check_report.h"
#include "scheduler_fixture.h"

namespace orvi::scheduler {
namespace {

constexpr char kSteady[] = "全部活跃事项状态平稳，暂无过期或阻塞急件。";

// One task of a case: the fields that matter and when it was made.
struct Seed {
  // The defaults describe a task that raises no count: open, second quadrant, no due date, made
  // one hour before the fixture's clock. A case names just the fields that differ.
  std::string quad = "q2";
  std::string status = "open";
  std::string due_date;
  std::string due;
  std::string made_at = "2026-03-06 08:00";
};

class ScanTest : public SchedulerTest {
 protected:
  // Old tasks go first so that the cases of a loop can share one store. AddTask creates each seed
  // with the clock moved to made_at, which is how a task gets its age.
  void Board(const std::vector<Seed>& seeds) {
    for (const store::Task& task : store::ListTasks(*store_)) store::DeleteTask(*store_, task.ID);
    for (const Seed& seed : seeds) {
      store::Task task;
      task.Quad = seed.quad;
      task.Status = seed.status;
      task.DueDate = seed.due_date;
      task.Due = seed.due;
      AddTask(task, seed.made_at);
    }
  }
};

// A task can raise more than one count: blocked with a due date of 03-05 is both overdue and
// blocked. Staleness is measured from the clock, so a q1 task made on 03-02 at 08:00 is four days
// and one hour old and passes the limit of three days, while one made on 03-04 does not.
TEST_F(ScanTest, CountsEachKindOfTroubleOnce) {
  const struct {
    const char* label;
    std::vector<Seed> board;
    std::int64_t overdue, today, blocked, stale;
    std::string summary;
  } cases[] = {
      {"nothing open", {}, 0, 0, 0, 0, kSteady},
      {"overdue by its date", {{.due_date = "2026-03-05"}}, 1, 0, 0, 0, "巡检发现：已过期 1 项。"},
      {"a done task counts for nothing",
       {{.status = "done", .due_date = "2026-03-01"}},
       0,
       0,
       0,
       0,
       kSteady},
      {"due today by date, counted once beside 今天 in the free text",
       {{.due_date = "2026-03-06", .due = "今天"}},
       0,
       1,
       0,
       0,
       "巡检发现：今日到期 1 项。"},
      {"due today by the free text alone",
       {{.due = "今日下班前"}, {.due = "最晚今天"}},
       0,
       2,
       0,
       0,
       "巡检发现：今日到期 2 项。"},
      {"a date wins over the free text",
       {{.due_date = "2026-03-07", .due = "今天"}},
       0,
       0,
       0,
       0,
       kSteady},
      {"blocked and overdue counts as both",
       {{.status = "blocked", .due_date = "2026-03-05"}},
       1,
       0,
       1,
       0,
       "巡检发现：已过期 1 项 · 阻塞卡点 1 项。"},
      {"a first-quadrant task untouched for four days is stale",
       {{.quad = "q1", .made_at = "2026-03-02 08:00"}},
       0,
       0,
       0,
       1,
       "巡检发现：Q1 滞留超过 3 天未更新 1 项。"},
      {"frozen, second-quadrant and recent tasks are never stale",
       {{.quad = "q1", .status = "frozen", .made_at = "2026-02-01 08:00"},
        {.quad = "q2", .made_at = "2026-02-01 08:00"},
        {.quad = "q1", .made_at = "2026-03-04 08:00"}},
       0,
       0,
       0,
       0,
       kSteady},
      {"the parts come in a fixed order",
       {{.quad = "q1", .made_at = "2026-03-01 08:00"},
        {.status = "blocked"},
        {.due = "今天"},
        {.due_date = "2026-02-27"}},
       1,
       1,
       1,
       1,
       "巡检发现：已过期 1 项 · 今日到期 1 项 · 阻塞卡点 1 项 · Q1 滞留超过 3 天未更新 1 项。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Board(c.board);
    const CheckReport report = sched_->RunProactiveScan(false, false);
    EXPECT_EQ(report.OverdueCount, c.overdue);
    EXPECT_EQ(report.TodayCount, c.today);
    EXPECT_EQ(report.BlockedCount, c.blocked);
    EXPECT_EQ(static_cast<std::int64_t>(report.StaleTasks.size()), c.stale);
    EXPECT_EQ(report.Summary, c.summary);
    EXPECT_FALSE(report.Suppressed);
    EXPECT_TRUE(report.CreatedAlerts.empty());
  }
  // Notices and changes pile up over the loop, so one check after it covers the whole table.
  EXPECT_TRUE(notices_.Notices().empty());
  EXPECT_TRUE(Changes().empty());
}

// With tasks four and six days old, the number of stale ones shows which limit was used: 2 means
// three days, 1 means five, 0 a larger one. So " 7 " is read as seven after trimming, and 99999999
// is accepted as a limit, since falling back to three would report 2.
TEST_F(ScanTest, StaleDaysThatAreNotAWholeNumberOfAtLeastOneMeanThree) {
  Board({{.quad = "q1", .made_at = "2026-03-02 08:00"},    // four days ago
         {.quad = "q1", .made_at = "2026-02-28 08:00"}});  // six days ago
  const struct {
    std::string setting;
    std::size_t stale;
    std::string summary;
  } cases[] = {
      {"", 2, "巡检发现：Q1 滞留超过 3 天未更新 2 项。"},
      {"0", 2, "巡检发现：Q1 滞留超过 3 天未更新 2 项。"},
      {"-1", 2, "巡检发现：Q1 滞留超过 3 天未更新 2 项。"},
      {"x", 2, "巡检发现：Q1 滞留超过 3 天未更新 2 项。"},
      {"2.5", 2, "巡检发现：Q1 滞留超过 3 天未更新 2 项。"},
      {"5", 1, "巡检发现：Q1 滞留超过 5 天未更新 1 项。"},
      {" 7 ", 0, kSteady},
      {"99999999", 0, kSteady},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("stale_days \"" + c.setting + "\"");
    Set("stale_days", c.setting);
    const CheckReport report = sched_->RunProactiveScan(false, false);
    EXPECT_EQ(report.StaleTasks.size(), c.stale);
    EXPECT_EQ(report.Summary, c.summary);
  }
}

TEST_F(ScanTest, LastActivityIsTheNewestLogEntryElseTheTasksOwnTime) {
  const store::Task touched = AddTask({.Quad = "q1", .Title = "有新进展"}, "2026-02-01 08:00");
  SetClock("2026-03-05 20:00");
  // This entry is dated 13 hours before the scan, so the task made in February is not stale.
  store::AddTaskUpdate(*store_, touched.ID, {.Content = "推进了一步"});
  SetClock("2026-03-06 09:00");
  const store::Task no_log = AddTask({.Quad = "q1", .Title = "无日志"}, "2026-02-01 08:00");
  const store::Task bad_time = AddTask({.Quad = "q1", .Title = "时间无效"}, "2026-02-01 08:00");
  // Creating a task also writes a log entry. Without it the scan has to fall back on updated_at,
  // which is 1 February for the first task and unreadable for the second; a task without a
  // readable time is not called stale.
  Exec("DELETE FROM task_updates WHERE task_id IN ('" + no_log.ID + "', '" + bad_time.ID + "')");
  Exec("UPDATE tasks SET updated_at = 'not a time' WHERE id = '" + bad_time.ID + "'");

  const CheckReport report = sched_->RunProactiveScan(false, false);

  ASSERT_EQ(report.StaleTasks.size(), 1u);
  EXPECT_EQ(report.StaleTasks[0].ID, no_log.ID);
  EXPECT_EQ(report.StaleTasks[0].Title, "无日志") << "the whole task is reported";
}

TEST_F(ScanTest, EnglishForAnyLetterCaseOrBlanksAroundEnUS) {
  Board({{.due_date = "2026-03-05"}, {.quad = "q1", .made_at = "2026-03-01 08:00"}});
  // The setting is trimmed and compared without regard to case, but it has to be en-us in full:
  // plain en still gives the Chinese text.
  const struct {
    std::string ui_lang;
    std::string summary;
  } cases[] = {
      {" EN-us ", "Proactive scan: 1 overdue · 1 stale Q1 (>3d)."},
      {"en-US", "Proactive scan: 1 overdue · 1 stale Q1 (>3d)."},
      {"en", "巡检发现：已过期 1 项 · Q1 滞留超过 3 天未更新 1 项。"},
      {"zh-CN", "巡检发现：已过期 1 项 · Q1 滞留超过 3 天未更新 1 项。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("ui_lang \"" + c.ui_lang + "\"");
    Set("ui_lang", c.ui_lang);
    EXPECT_EQ(sched_->RunProactiveScan(false, false).Summary, c.summary);
  }
  Board({});
  Set("ui_lang", "en-us");
  EXPECT_EQ(sched_->RunProactiveScan(false, false).Summary,
            "All active items look steady with no overdue or blocked alerts.");
}

TEST_F(ScanTest, AnAlertIsStoredShownAndPushedThenHeldBackForTwelveHours) {
  Board({{.due_date = "2026-03-05"}});
  const std::string summary = "巡检发现：已过期 1 项。";

  const CheckReport first = sched_->RunProactiveScan(true, true);

  EXPECT_FALSE(first.Suppressed);
  ASSERT_EQ(first.CreatedAlerts.size(), 1u);
  const store::Reminder& alert = first.CreatedAlerts[0];
  EXPECT_EQ(alert.Kind, "morning_brief");
  EXPECT_EQ(alert.Title, "Orvi 主动巡检（03-06 09:00）");
  EXPECT_EQ(alert.Body, summary);
  EXPECT_EQ(alert.RemindAt, "2026-03-06 09:00");
  EXPECT_EQ(alert.Status, "fired");
  EXPECT_TRUE(alert.TaskID.empty());
  ASSERT_EQ(notices_.Notices().size(), 1u);
  EXPECT_EQ(notices_.Notices()[0].summary, "Orvi · 主动巡检");
  EXPECT_EQ(notices_.Notices()[0].body, "每日主动巡检 - " + summary);
  EXPECT_EQ(pusher_.WaitFor(1),
            (std::vector<std::pair<std::string, std::string>>{{"Orvi · 每日主动巡检", summary}}));
  EXPECT_EQ(Changes(), std::vector<std::string>{"proactive_scan"});

  // 11 hours 59 minutes after the first alert the hold-back still applies; at 21:01, two minutes
  // later, the same trouble is reported again.
  SetClock("2026-03-06 20:59");
  const CheckReport repeated = sched_->RunProactiveScan(true, true);
  EXPECT_TRUE(repeated.Suppressed);
  EXPECT_EQ(repeated.SuppressReason, "cooldown_dedup");
  EXPECT_TRUE(repeated.CreatedAlerts.empty());
  EXPECT_EQ(notices_.Notices().size(), 1u);
  EXPECT_EQ(Changes().size(), 1u);

  SetClock("2026-03-06 21:01");
  EXPECT_EQ(sched_->RunProactiveScan(true, true).CreatedAlerts.size(), 1u);
  EXPECT_EQ(RemindersOfKind("morning_brief").size(), 2u);
}

// The fixture starts with an empty board. Asking for an alert is what turns the steady result into
// a suppressed one; the summary is still filled in.
TEST_F(ScanTest, NothingToReportStoresAndShowsNothing) {
  const CheckReport report = sched_->RunProactiveScan(true, true);

  EXPECT_TRUE(report.Suppressed);
  EXPECT_EQ(report.SuppressReason, "no_alerts");
  EXPECT_EQ(report.Summary, kSteady);
  EXPECT_TRUE(RemindersOfKind("morning_brief").empty());
  EXPECT_TRUE(notices_.Notices().empty());
  EXPECT_TRUE(Changes().empty());
}

// The notify flag has no effect on its own. Since no alert was asked for, the report is not marked
// as suppressed and gives no reason.
TEST_F(ScanTest, WithoutCreateAlertNothingIsShownEvenWithNotify) {
  Board({{.due_date = "2026-03-05"}});
  const CheckReport report = sched_->RunProactiveScan(false, true);

  EXPECT_FALSE(report.Suppressed);
  EXPECT_TRUE(report.SuppressReason.empty());
  EXPECT_TRUE(RemindersOfKind("morning_brief").empty());
  EXPECT_TRUE(notices_.Notices().empty());
  EXPECT_TRUE(Changes().empty());
}

TEST_F(ScanTest, EnglishAlertTexts) {
  Board({{.status = "blocked"}});
  Set("ui_lang", "en-US");
  // The blanks must not reach the texts: the trimmed name replaces Orvi in the alert title, the
  // notice and the push.
  Set("bot_name", "  Ada  ");

  const CheckReport report = sched_->RunProactiveScan(true, true);

  ASSERT_EQ(report.CreatedAlerts.size(), 1u);
  EXPECT_EQ(report.CreatedAlerts[0].Title, "Ada Proactive Scan (03-06 09:00)");
  ASSERT_EQ(notices_.Notices().size(), 1u);
  EXPECT_EQ(notices_.Notices()[0].summary, "Ada · Proactive Scan");
  EXPECT_EQ(notices_.Notices()[0].body, "Daily Check - Proactive scan: 1 blocked.");
  EXPECT_EQ(pusher_.WaitFor(1)[0].first, "Ada · Daily Proactive Scan");
}

TEST_F(ScanTest, AnAlertThatCannotBeStoredIsShownAllTheSame) {
  Board({{.due_date = "2026-03-05"}});
  // The trigger makes SQLite abort inserts into reminders, so storing the alert fails. The user
  // must still learn of the trouble: notice, push and change go out, and CreatedAlerts stays
  // empty.
  Exec(
      "CREATE TRIGGER refuse_alerts BEFORE INSERT ON reminders "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");

  const CheckReport report = sched_->RunProactiveScan(true, true);

  EXPECT_FALSE(report.Suppressed);
  EXPECT_TRUE(report.CreatedAlerts.empty());
  EXPECT_EQ(notices_.Notices().size(), 1u);
  EXPECT_EQ(pusher_.WaitFor(1).size(), 1u);
  EXPECT_EQ(Changes(), std::vector<std::string>{"proactive_scan"});
}

TEST_F(ScanTest, UnreadableTasksFailTheScanAfterTheRemindersFired) {
  const store::Reminder due = AddReminder("交周报", "", "2026-03-06 08:59");
  // Renaming the table makes the task query fail. The reminder found fired afterwards proves that
  // the scan handles reminders first and that the error does not undo it.
  Exec("ALTER TABLE tasks RENAME TO tasks_away");

  EXPECT_THROW(sched_->RunProactiveScan(true, false), orvi::Error);

  Exec("ALTER TABLE tasks_away RENAME TO tasks");
  EXPECT_EQ(Reminder(due.ID).Status, "fired");
}

TEST_F(ScanTest, ReportJSONLeavesOutWhatIsEmpty) {
  const CheckReport quiet = sched_->RunProactiveScan(false, false);
  // The clock's 09:00 in +08:00 is written as 01:00 UTC. An empty staleTasks is null while
  // createdAlerts is an empty array, and the two suppress fields are absent because nothing was
  // suppressed.
  EXPECT_EQ(base::Dump(ToJson(quiet)),
            std::string(R"({"checkedAt":"2026-03-06T01:00:00Z","overdueCount":0,"todayCount":0,)") +
                R"("blockedCount":0,"staleTasks":null,"firedCount":0,"createdAlerts":[],)" +
                R"("summary":")" + kSteady + R"("})");

  const base::Json suppressed = ToJson(sched_->RunProactiveScan(true, false));
  EXPECT_EQ(suppressed.at("suppressed"), true);
  EXPECT_EQ(suppressed.at("suppressReason"), "no_alerts");

  Board({{.quad = "q1", .made_at = "2026-03-01 08:00"}});
  const base::Json stale = ToJson(sched_->RunProactiveScan(false, false));
  ASSERT_EQ(stale.at("staleTasks").size(), 1u);
  EXPECT_EQ(stale.at("staleTasks")[0].at("quad"), "q1");
}

}  // namespace
}  // namespace orvi::scheduler
