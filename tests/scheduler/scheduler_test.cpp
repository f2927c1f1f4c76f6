/*
 * Drives the scheduler beat by beat and checks due reminders, the morning scan, the Friday review,
 * project jobs and the loop itself. Tick takes the instant of the beat as its argument, so a test
 * can pick any minute without waiting or starting the loop. Job runs and pushes happen on other
 * threads; tests poll with eventually, wait on the pusher, or call Stop, which joins them, before
 * they compare. The last two tests start the real loop, with intervals given to MakeScheduler.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "scheduler_fixture.h"
#include "store/project_jobs.h"
#include "store/projects.h"

namespace orvi::scheduler {
namespace {

using Pushes = std::vector<std::pair<std::string, std::string>>;

// Polls `condition` until it holds or `limit` has passed; gives its last value.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // The steady clock is not touched by the fixture's frozen one, so the limit is real time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A gate that job runs wait at until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    // Several runs may be waiting. The gate never closes again, so later runs pass straight
    // through.
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    // The predicate covers a gate opened before the wait began as well as spurious wake-ups.
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// ---- Due reminders ------------------------------------------------------------

TEST_F(SchedulerTest, DueRemindersFireWithANoticeAndAPush) {
  const store::Reminder due = AddReminder("交周报", "周五前发给团队", "2026-03-06 09:00");
  const store::Reminder later = AddReminder("开会", "", "2026-03-06 09:01");

  // A reminder is due from its own minute on: at 09:00:10 the 09:00 reminder fires and the 09:01
  // one waits.
  sched_->Tick(At("2026-03-06 09:00", 10));

  const store::Reminder fired = Reminder(due.ID);
  EXPECT_EQ(fired.Status, "fired");
  EXPECT_TRUE(fired.Notified);
  EXPECT_FALSE(fired.FiredAt.empty());
  EXPECT_EQ(Reminder(later.ID).Status, "pending");
  ASSERT_EQ(notices_.Notices().size(), 1u);
  EXPECT_EQ(notices_.Notices()[0].summary, "Orvi 提醒");
  EXPECT_EQ(notices_.Notices()[0].body, "交周报 - 周五前发给团队");
  EXPECT_EQ(pusher_.WaitFor(1), (Pushes{{"Orvi 提醒 · 交周报", "周五前发给团队"}}));
  EXPECT_EQ(Changes(), std::vector<std::string>{"reminder_fired"});

  sched_->Tick(At("2026-03-06 09:00", 40));
  EXPECT_EQ(notices_.Notices().size(), 1u) << "a fired reminder fires once";
}

TEST_F(SchedulerTest, AReminderWithoutBodyShowsTheDefaultTextWithTheBotName) {
  Set("bot_name", " Ada ");
  AddReminder("喝水", "", "2026-03-06 08:00");

  sched_->Tick(At("2026-03-06 09:00"));

  ASSERT_EQ(notices_.Notices().size(), 1u);
  EXPECT_EQ(notices_.Notices()[0].summary, "Ada 提醒");
  EXPECT_EQ(notices_.Notices()[0].body, "喝水 - 已到达设定提醒时间，点击打开 Ada 查看处理。");
  EXPECT_EQ(pusher_.WaitFor(1)[0].first, "Ada 提醒 · 喝水");
}

TEST_F(SchedulerTest, NoticesSwitchedOffFireRemindersWithoutNoticeOrPush) {
  // The setting silences the reminder but does not hold it back: it is fired and reported as a
  // change, with Notified left false.
  Set("macos_notify", "false");
  const store::Reminder due = AddReminder("交周报", "", "2026-03-06 09:00");

  sched_->Tick(At("2026-03-06 09:00"));

  EXPECT_EQ(Reminder(due.ID).Status, "fired");
  EXPECT_FALSE(Reminder(due.ID).Notified);
  EXPECT_EQ(Changes(), std::vector<std::string>{"reminder_fired"});
  sched_->Stop();  // joins any push thread
  EXPECT_TRUE(pusher_.Pushes().empty());
  EXPECT_TRUE(notices_.Notices().empty());
}

TEST_F(SchedulerTest, AReminderOfADeletedOrDoneTaskClosesSilently) {
  const store::Task gone = AddTask({.Title = "被删的事项"});
  store::DeleteTask(*store_, gone.ID);
  const store::Task finished = AddTask({.Title = "做完的事项", .Status = "done"});
  const store::Task open = AddTask({.Title = "进行中的事项"});
  // Made after the tasks were deleted or done, so no change to a task can have closed them
  // earlier; the beat itself has to find out. Such reminders end as done, not fired.
  const store::Reminder of_gone = AddReminder("a", "", "2026-03-06 08:00", gone.ID);
  const store::Reminder of_done = AddReminder("b", "", "2026-03-06 08:00", finished.ID);
  const store::Reminder of_open = AddReminder("c", "", "2026-03-06 08:00", open.ID);

  sched_->Tick(At("2026-03-06 09:00"));

  EXPECT_EQ(Reminder(of_gone.ID).Status, "done");
  EXPECT_EQ(Reminder(of_done.ID).Status, "done");
  EXPECT_EQ(Reminder(of_open.ID).Status, "fired");
  ASSERT_EQ(notices_.Notices().size(), 1u);
  EXPECT_EQ(notices_.Notices()[0].body, "c - 已到达设定提醒时间，点击打开 Orvi 查看处理。");
}

TEST_F(SchedulerTest, AReminderWhoseTaskCannotBeReadStaysPending) {
  const store::Task task = AddTask({.Title = "事项"});
  const store::Reminder due = AddReminder("跟进", "", "2026-03-06 08:00", task.ID);
  // A failed read is not the same as a missing task. Closing the reminder here would lose it, so
  // it stays pending, and the beat 30 seconds later fires it once the table is back.
  Exec("ALTER TABLE tasks RENAME TO tasks_away");

  sched_->Tick(At("2026-03-06 09:00"));

  EXPECT_EQ(Reminder(due.ID).Status, "pending");
  EXPECT_TRUE(notices_.Notices().empty());
  EXPECT_TRUE(Changes().empty());

  Exec("ALTER TABLE tasks_away RENAME TO tasks");
  sched_->Tick(At("2026-03-06 09:00", 30));
  EXPECT_EQ(Reminder(due.ID).Status, "fired");
}

TEST_F(SchedulerTest, AReminderThatCannotBeMarkedFiredStaysPending) {
  const store::Reminder due = AddReminder("交周报", "", "2026-03-06 08:00");
  // Updates on reminders abort, so the fired status cannot be stored. No notice goes out in that
  // case, since a reminder still pending would be shown again on the next beat.
  Exec(
      "CREATE TRIGGER refuse_firing BEFORE UPDATE ON reminders "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");

  sched_->Tick(At("2026-03-06 09:00"));

  EXPECT_EQ(Reminder(due.ID).Status, "pending");
  EXPECT_TRUE(notices_.Notices().empty());
  EXPECT_TRUE(Changes().empty());
}

TEST_F(SchedulerTest, UnreadableSettingsMakeTheBeatDoNothing) {
  AddReminder("交周报", "", "2026-03-06 08:00");
  // A beat that cannot read its settings leaves the reminders alone, so the due one stays pending.
  Exec("ALTER TABLE settings RENAME TO settings_away");

  sched_->Tick(At("2026-03-06 09:00"));

  Exec("ALTER TABLE settings_away RENAME TO settings");
  EXPECT_EQ(store::ListReminders(*store_, "pending").size(), 1u);
  EXPECT_TRUE(notices_.Notices().empty());
}

// ---- The morning scan and the Friday review ------------------------------------

TEST_F(SchedulerTest, TheMorningScanRunsOnceADayAtItsMinute) {
  AddTask({.Title = "过期了", .DueDate = "2026-03-05"});

  sched_->Tick(At("2026-03-06 08:29", 50));
  EXPECT_TRUE(RemindersOfKind("morning_brief").empty());

  // The fixture's clock stays at 09:00 throughout, so it is the instant given to Tick that decides
  // the minute. 08:30 applies when nothing is set.
  sched_->Tick(At("2026-03-06 08:30", 5));
  ASSERT_EQ(RemindersOfKind("morning_brief").size(), 1u);
  EXPECT_EQ(notices_.Notices().size(), 1u);

  sched_->Tick(At("2026-03-06 08:30", 35));
  EXPECT_EQ(RemindersOfKind("morning_brief").size(), 1u);
  EXPECT_EQ(notices_.Notices().size(), 1u);
  EXPECT_EQ(Changes(), std::vector<std::string>{"proactive_scan"});
}

// The setting is trimmed and then matched as text against the beat's HH:MM: " 07:15 " matches,
// "7:15" does not. An empty setting means 08:30.
TEST_F(SchedulerTest, TheMorningMinuteIsComparedAsWritten) {
  AddTask({.DueDate = "2026-03-05"});
  const struct {
    std::string setting;
    std::string beat;
    bool scans;
  } cases[] = {
      {"", "2026-03-06 08:30", true},
      {" 07:15 ", "2026-03-07 07:15", true},
      {"7:15", "2026-03-08 07:15", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("morning_remind_time \"" + c.setting + "\"");
    Set("morning_remind_time", c.setting);
    const std::size_t before = RemindersOfKind("morning_brief").size();
    // Each case has its own day and moves the clock too, because the scan holds back alerts for
    // twelve hours by the clock. From 08:30 to 07:15 the next day is 22 hours 45 minutes, so the
    // hold-back cannot hide an alert here.
    SetClock(c.beat);
    sched_->Tick(At(c.beat));
    EXPECT_EQ(RemindersOfKind("morning_brief").size(), before + (c.scans ? 1 : 0));
  }
}

TEST_F(SchedulerTest, ProactiveChecksSwitchedOffLeaveOnlyTheReminders) {
  Set("proactive_enabled", "false");
  // Puts the review on the same minute as the morning scan, so that one Friday beat would bring
  // both if they were not switched off.
  Set("weekly_remind_time", "08:30");
  AddTask({.DueDate = "2026-03-05"});
  AddReminder("交周报", "", "2026-03-06 08:00");

  sched_->Tick(At("2026-03-06 08:30"));

  EXPECT_TRUE(RemindersOfKind("morning_brief").empty());
  EXPECT_TRUE(RemindersOfKind("weekly_review").empty());
  EXPECT_EQ(store::ListReminders(*store_, "pending").size(), 0u);
  EXPECT_EQ(Changes(), std::vector<std::string>{"reminder_fired"});
}

TEST_F(SchedulerTest, TheFridayReviewIsRecordedOncePerDate) {
  // Two open tasks, one of them q1, and one done task give the 2, 1 and 1 in the expected text.
  AddTask({.Quad = "q1", .Title = "Q1 事项"});
  AddTask({.Title = "Q2 事项"});
  AddTask({.Title = "已完成", .Status = "done"});

  sched_->Tick(At("2026-03-05 16:30"));  // a Thursday
  sched_->Tick(At("2026-03-06 16:29"));
  EXPECT_TRUE(RemindersOfKind("weekly_review").empty());

  sched_->Tick(At("2026-03-06 16:30"));
  sched_->Tick(At("2026-03-06 16:30", 30));

  const std::vector<store::Reminder> reviews = RemindersOfKind("weekly_review");
  ASSERT_EQ(reviews.size(), 1u);
  const std::string body =
      "本周复盘时间到：当前进行中 2 项（Q1 1 项）、已完成 1 "
      "项，点击进入「进展复盘」一键导出周会纪要。";
  EXPECT_EQ(reviews[0].Title, "每周五复盘与周会纪要提醒");
  EXPECT_EQ(reviews[0].Body, body);
  // Taken from the beat, not from the fixture's clock, which still says 09:00.
  EXPECT_EQ(reviews[0].RemindAt, "2026-03-06 16:30");
  EXPECT_EQ(reviews[0].Status, "fired");
  ASSERT_EQ(notices_.Notices().size(), 1u);
  EXPECT_EQ(notices_.Notices()[0].summary, "Orvi · 周五复盘");
  EXPECT_EQ(notices_.Notices()[0].body, "个人智能助理 - " + body);
  EXPECT_EQ(pusher_.WaitFor(1), (Pushes{{"Orvi · 周五复盘", body}}));
  EXPECT_EQ(Changes(), std::vector<std::string>{"weekly_review"});
}

TEST_F(SchedulerTest, AFridayReviewWithoutItsNumbersIsTriedAgainWithinTheMinute) {
  // The counts cannot be read, so the review is not recorded. The date must not be marked as
  // handled either, or the next beat of the same minute would skip it.
  Exec("ALTER TABLE tasks RENAME TO tasks_away");
  sched_->Tick(At("2026-03-06 16:30"));
  Exec("ALTER TABLE tasks_away RENAME TO tasks");
  EXPECT_TRUE(RemindersOfKind("weekly_review").empty());
  EXPECT_TRUE(notices_.Notices().empty());
  EXPECT_TRUE(Changes().empty());

  sched_->Tick(At("2026-03-06 16:30", 30));
  EXPECT_EQ(RemindersOfKind("weekly_review").size(), 1u);
}

TEST_F(SchedulerTest, MorningScanAndFridayReviewShareAMinute) {
  Set("weekly_remind_time", "08:30");
  // Gives the scan something to report; on an empty board it would store no alert.
  AddTask({.Status = "blocked"});

  sched_->Tick(At("2026-03-06 08:30"));

  EXPECT_EQ(RemindersOfKind("morning_brief").size(), 1u);
  EXPECT_EQ(RemindersOfKind("weekly_review").size(), 1u);
  EXPECT_EQ(Changes(), (std::vector<std::string>{"proactive_scan", "weekly_review"}));
}

// ---- Project jobs --------------------------------------------------------------

class JobsTest : public SchedulerTest {
 protected:
  struct Run {
    std::string job_id;
    std::string trigger;
  };

  store::ProjectJob DailyJob(const std::string& project_id, const std::string& at = "09:00") {
    store::ProjectJob job;
    job.ProjectID = project_id;
    job.Name = "晨间整理";
    job.Prompt = "整理项目进展";
    job.ScheduleKind = "daily";
    job.ScheduleExpr = at;
    job.Enabled = true;
    return store::CreateProjectJob(*store_, job);
  }
  std::string Project(const std::string& name) {
    store::Project project;
    project.Name = name;
    return store::CreateProject(*store_, project).ID;
  }
  // Installs a runner that records its runs and waits at `gate`.
  void RunnerWaitingAt(Gate& gate) {
    // The gate is captured by reference and has to outlive the runs. A run is recorded before it
    // waits and counted in ended_ after, so a test can tell a run that has started from one that
    // has passed the gate.
    sched_->SetJobRunner([this, &gate](const store::ProjectJob& job, const std::string& trigger) {
      {
        std::lock_guard lock(runs_mu_);
        runs_.push_back({job.ID, trigger});
      }
      gate.Wait();
      ended_.fetch_add(1);
    });
  }
  std::vector<Run> Runs() {
    std::lock_guard lock(runs_mu_);
    return runs_;
  }

  std::atomic<int> ended_{0};

 private:
  std::mutex runs_mu_;
  std::vector<Run> runs_;
};

TEST_F(JobsTest, ADueJobRunsOnceUntilItsRunHasEnded) {
  const store::ProjectJob job = DailyJob(Project("发布"));
  Gate gate;
  RunnerWaitingAt(gate);

  sched_->Tick(At("2026-03-06 09:00"));
  ASSERT_TRUE(eventually([&] { return Runs().size() == 1; }));
  // This beat falls in the same due minute while the first run is held at the gate, so it must not
  // start a second one.
  sched_->Tick(At("2026-03-06 09:00", 30));

  gate.Open();
  ASSERT_TRUE(eventually([&] { return ended_ == 1; }));
  EXPECT_EQ(Runs().size(), 1u) << "not started again while it ran";
  EXPECT_EQ(Runs()[0].job_id, job.ID);
  EXPECT_EQ(Runs()[0].trigger, "schedule");

  // The runner recorded no run, so the job is still due in its minute.
  sched_->Tick(At("2026-03-06 09:00", 45));
  EXPECT_TRUE(eventually([&] { return ended_ == 2; }));
}

TEST_F(JobsTest, JobsOfADeletedProjectAndJobsNotDueStayAlone) {
  const std::string project = Project("已删除");
  DailyJob(project);
  // The job was created while its project still existed, so the beat comes upon a job whose
  // project is gone.
  store::DeleteProject(*store_, project);
  DailyJob(Project("还在"), "10:00");
  const store::ProjectJob due = DailyJob(Project("也在"));
  Gate gate;
  // Opened beforehand: otherwise Stop would wait for a run that nobody lets through.
  gate.Open();
  RunnerWaitingAt(gate);

  sched_->Tick(At("2026-03-06 09:00"));
  sched_->Stop();  // joins the runs

  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].job_id, due.ID);
}

TEST_F(JobsTest, StopWaitsForTheRunsItStarted) {
  DailyJob(Project("发布"));
  Gate gate;
  RunnerWaitingAt(gate);
  sched_->Tick(At("2026-03-06 09:00"));
  ASSERT_TRUE(eventually([&] { return Runs().size() == 1; }));

  std::atomic<int> ended_when_stopped{-1};
  // Stop blocks until the run ends, so it needs its own thread; called directly, it would keep the
  // test from opening the gate. ended_ is read right after Stop returns: 1 if it waited, 0 if it
  // came back while the run was held.
  std::jthread stopping([&] {
    sched_->Stop();
    ended_when_stopped = ended_.load();
  });
  // A Stop that did not wait would return while the run is held at the gate;
  // it is given the time to, and a Stop that waits passes either way.
  eventually([&] { return ended_when_stopped >= 0; }, std::chrono::milliseconds(200));
  gate.Open();
  stopping.join();

  EXPECT_EQ(ended_when_stopped, 1);
  sched_->Tick(At("2026-03-06 09:00", 30));
  EXPECT_EQ(Runs().size(), 1u) << "nothing starts after Stop";
}

// ---- The loop ------------------------------------------------------------------

TEST_F(SchedulerTest, StartedLoopTicksFirstSoonThenOnEveryBeat) {
  // Short intervals in real time, while the fixture's clock stays frozen at 09:00, when both
  // reminders are due.
  sched_ = MakeScheduler(
      {.tick = std::chrono::milliseconds(50), .first_tick = std::chrono::milliseconds(10)});
  AddReminder("第一个", "", "2026-03-06 09:00");
  std::stop_source context;

  sched_->Start(context.get_token());
  ASSERT_NO_THROW(notices_.WaitForNotices(1));
  // Added after the first notice was seen, so a later beat has to fire it.
  AddReminder("第二个", "", "2026-03-06 09:00");
  ASSERT_NO_THROW(notices_.WaitForNotices(2));

  context.request_stop();
  sched_->Stop();
  EXPECT_EQ(notices_.Notices()[0].body, "第一个 - 已到达设定提醒时间，点击打开 Orvi 查看处理。");
}

TEST_F(SchedulerTest, AStopDuringTheFirstWaitEndsItAtOnce) {
  // With waits of an hour, a loop that slept them out would hang the test. The reminder is already
  // due, so it would not stay pending if a beat ran.
  sched_ = MakeScheduler({.tick = std::chrono::hours(1), .first_tick = std::chrono::hours(1)});
  AddReminder("交周报", "", "2026-03-06 09:00");
  std::stop_source context;
  sched_->Start(context.get_token());

  context.request_stop();  // the service context ends: the loop and the first beat with it
  sched_->Stop();

  EXPECT_EQ(store::ListReminders(*store_, "pending").size(), 1u) << "no beat ran";
  sched_->Start(std::stop_source().get_token());
  EXPECT_EQ(store::ListReminders(*store_, "pending").size(), 1u) << "a stopped one stays stopped";
}

}  // namespace
}  // namespace orvi::scheduler
