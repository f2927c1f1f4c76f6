// The proactive check and the test notice, over a real scheduler, a real
// listener and a notification service on a private session bus.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time.h"
#include "fakes/fake_notifications.h"
#include "scheduler/scheduler.h"
#include "server_fixture.h"
#include "store/reminders.h"
#include "store/tasks.h"

namespace orvi::server {
namespace {

// Fixture with a set clock, a new home and a scheduler that the server holds by plain pointer, so
// the scheduler has to outlive the server. Requests go through the listener, and their effects are
// read back from the store, the notices on the private bus and the event subscription.
class ProactiveRoutesTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
  testing::PrivateSessionBus bus_;
  // Built from the address of the bus, so it is declared after it. Held by pointer because one
  // test drops the service while the bus stays up.
  std::unique_ptr<testing::FakeNotificationService> notices_ =
      std::make_unique<testing::FakeNotificationService>(bus_.address());
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<scheduler::Scheduler> sched_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<LoopbackServer> http_;
  std::unique_ptr<EventBroker::Subscription> events_;

  void SetUp() override {
    // Friday 2026-03-06 09:00 in the zone of the tests (UTC).
    base::SetNowForTest(base::ParseRFC3339("2026-03-06T09:00:00Z"));
    store_ = store::Store::Open(home_.home() + "/data/orvi.db", home_.home() + "/mounts", "");
    // Tests count open tasks and alerts from zero, so whatever tasks the newly opened store lists
    // are deleted first.
    for (const store::Task& task : store::ListTasks(*store_)) store::DeleteTask(*store_, task.ID);
    sched_ = scheduler::Scheduler::New(*store_);
    server_ = Server::New(*store_, sched_.get(), nullptr, "2026.12.17-v0.9.5");
    http_ = std::make_unique<LoopbackServer>(server_->Handler());
    events_ = server_->events().Subscribe();
  }
  void TearDown() override {
    // The listener goes first so that no request reaches a server being taken down. The scheduler
    // is stopped while the server is still there, because its hook publishes into the server's
    // events, and is freed after the server that points to it. The store, which both were built
    // on, goes last.
    http_.reset();
    sched_->Stop();
    events_.reset();
    server_.reset();
    sched_.reset();
    store_.reset();
    base::SetNowForTest(std::nullopt);
  }

  // A missing body also leaves out Content-Type, so std::nullopt sends a bare POST, unlike an
  // empty string, which would still carry the header.
  testing::HttpReply Post(const std::string& target, const std::optional<std::string>& body) {
    testing::HttpRequest request;
    request.method = "POST";
    request.target = target;
    request.body = body;
    if (body) request.headers.push_back({"Content-Type", "application/json"});
    return testing::Fetch(http_->port(), request);
  }
  base::Json PostJSON(const std::string& target, const std::optional<std::string>& body,
                      int want = 200) {
    const testing::HttpReply reply = Post(target, body);
    EXPECT_EQ(reply.status, want) << target << ": " << reply.body;
    return base::Parse(reply.body);
  }

  void AddOverdueTask() {
    store::Task task;
    task.Title = "过期的事项";
    // One day before the set clock of 2026-03-06, so the check counts one overdue item.
    task.DueDate = "2026-03-05";
    store::CreateTask(*store_, "test", "", task);
  }
};

TEST_F(ProactiveRoutesTest, ACheckWithoutBodyNeitherRecordsNorNotifies) {
  AddOverdueTask();

  const base::Json answer = PostJSON("/api/reminders/check", std::nullopt);

  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"reminders", "report", "stats"}));
  EXPECT_EQ(answer.at("report").at("overdueCount"), 1);
  EXPECT_EQ(answer.at("report").at("summary"), "巡检发现：已过期 1 项。");
  EXPECT_TRUE(answer.at("report").at("createdAlerts").empty());
  // A report that was not held back leaves the field out instead of sending false.
  EXPECT_FALSE(answer.at("report").contains("suppressed"));
  EXPECT_TRUE(answer.at("reminders").empty());
  EXPECT_EQ(answer.at("stats").at("open"), 1);
  EXPECT_TRUE(notices_->Notices().empty());
  EXPECT_TRUE(TakeEvents(*events_).empty());
}

TEST_F(ProactiveRoutesTest, ACheckWithBothSwitchesRecordsShowsAndTellsTheWorkbench) {
  AddOverdueTask();

  const base::Json answer =
      PostJSON("/api/reminders/check", R"({"createAlert": true, "notify": true})");

  ASSERT_EQ(answer.at("report").at("createdAlerts").size(), 1u);
  EXPECT_EQ(answer.at("reminders").size(), 1u);
  EXPECT_EQ(answer.at("reminders")[0].at("kind"), "morning_brief");
  ASSERT_EQ(notices_->Notices().size(), 1u);
  EXPECT_EQ(notices_->Notices()[0].summary, "Orvi · 主动巡检");
  const std::vector<base::Json> events = TakeEvents(*events_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("event"), "sync");
  EXPECT_EQ(events[0].at("reason"), "proactive_scan");
  EXPECT_EQ(events[0].at("channel"), "scheduler");
  EXPECT_EQ(events[0].at("summary"), "主动提醒与巡检已更新");

  // The clock has not moved since the first check, so its alert still stands and a second one is
  // held back as a repeat. The reason comes in the report of an ordinary 200 answer.
  const base::Json again = PostJSON("/api/reminders/check", R"({"createAlert": true})");
  EXPECT_EQ(again.at("report").at("suppressReason"), "cooldown_dedup");
}

TEST_F(ProactiveRoutesTest, AnUnreadableBodyOrSwitchCountsAsOff) {
  AddOverdueTask();
  // Cut-off JSON, an array in place of an object, and a string or number in place of a boolean
  // leave the switches off, yet the request is answered with 200. In the last case the key is
  // matched without regard to case, so createAlert is on while notify, given as "yes", stays off.
  const struct {
    const char* body;
    bool alert;
  } cases[] = {
      {"[1", false},
      {"[true]", false},
      {R"({"createAlert": "yes", "notify": 1})", false},
      {R"({"CREATEALERT": true, "notify": "yes"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const base::Json answer = PostJSON("/api/reminders/check", std::string(c.body));
    EXPECT_EQ(answer.at("report").at("createdAlerts").size(), c.alert ? 1u : 0u);
    // Without its alert the next case is not held back as a repeat.
    for (const store::Reminder& r : store::ListReminders(*store_, "all")) {
      store::DeleteReminder(*store_, r.ID);
    }
  }
  EXPECT_TRUE(notices_->Notices().empty());
}

TEST_F(ProactiveRoutesTest, ACheckWhoseTasksCannotBeReadFailsWith500) {
  // Renaming the table makes reading tasks fail while the database stays open. The value from
  // Lock() is a temporary that ends with the statement, so it is not held during the request.
  store_->Lock().db().exec("ALTER TABLE tasks RENAME TO tasks_away");
  const base::Json answer = PostJSON("/api/reminders/check", "{}", 500);
  store_->Lock().db().exec("ALTER TABLE tasks_away RENAME TO tasks");
  EXPECT_NE(answer.at("error").get<std::string>().find("tasks"), std::string::npos)
      << answer.dump();
}

TEST_F(ProactiveRoutesTest, FiredRemindersTellTheWorkbenchThroughTheSchedulersHook) {
  store::Reminder reminder;
  reminder.Title = "交周报";
  reminder.RemindAt = "2026-03-06 08:00";
  store::CreateReminder(*store_, reminder);

  sched_->Tick(base::Now());

  // Taken right after Tick with no wait, so the test relies on the event being published before
  // Tick returns.
  const std::vector<base::Json> events = TakeEvents(*events_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("reason"), "reminder_fired");
  EXPECT_EQ(events[0].at("channel"), "scheduler");
}

TEST_F(ProactiveRoutesTest, TheTestNoticeReachesTheDesktop) {
  EXPECT_EQ(PostJSON("/api/reminders/test-notify", std::nullopt), base::Parse(R"({"ok":true})"));

  ASSERT_EQ(notices_->Notices().size(), 1u);
  EXPECT_EQ(notices_->Notices()[0].summary, "Orvi · 通知通道正常");
  EXPECT_EQ(notices_->Notices()[0].body,
            "本地主动提醒已开启 - 当事项到期或每日定时巡检触发时，将自动在这里提醒你。");
}

TEST_F(ProactiveRoutesTest, ATestNoticeWithoutNotificationServiceFailsWith500) {
  // The service leaves while the bus keeps running, so the error names the missing service and not
  // a failed connection.
  notices_.reset();
  EXPECT_EQ(PostJSON("/api/reminders/test-notify", std::nullopt, 500).at("error"),
            "发送系统通知失败: no notification service on the session bus");
}

// Uses the shared fixture in place of the one above, since this case needs a server that has no
// scheduler.
class NoSchedulerTest : public ServiceTest {};

TEST_F(NoSchedulerTest, ACheckWithoutSchedulerIsUnavailable) {
  testing::HttpRequest request;
  request.method = "POST";
  request.target = "/api/reminders/check";
  const testing::HttpReply reply = testing::Fetch(port(), request);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(base::Parse(reply.body).at("error"), "scheduler unavailable");
}

}  // namespace
}  // namespace orvi::server
