#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "fakes/fake_notifications.h"
#include "scheduler/channel_pusher.h"
#include "scheduler/scheduler.h"
#include "store/reminders.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/tasks.h"
#include "support/temp_home.h"

namespace orvi::scheduler {

// A pusher that keeps what it was given.
class RecordingPusher : public ChannelPusher {
 public:
  void PushToChannels(const std::string& title, const std::string& body) override {
    {
      std::lock_guard lock(mu_);
      pushes_.emplace_back(title, body);
    }
    changed_.notify_all();
  }

  std::vector<std::pair<std::string, std::string>> Pushes() {
    std::lock_guard lock(mu_);
    return pushes_;
  }

  // Waits (up to 20 s) until `count` pushes have come and gives them.
  std::vector<std::pair<std::string, std::string>> WaitFor(std::size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return pushes_.size() >= count; });
    return pushes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> pushes_;
};

// A scheduler over a fresh store with an empty board, in the zone +08:00 with
// the clock at Friday 2026-03-06 09:00, a private session bus with a
// notification service on it, a recording pusher and a recording change hook.
class SchedulerTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
  testing::PrivateSessionBus bus_;
  testing::FakeNotificationService notices_{bus_.address()};
  RecordingPusher pusher_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Scheduler> sched_;

  void SetUp() override {
    base::SetZoneForTest(kZone);
    SetClock("2026-03-06 09:00");
    store_ = store::Store::Open(home_.home() + "/data/orvi.db", home_.home() + "/mounts", "");
    for (const store::Task& task : store::ListTasks(*store_)) store::DeleteTask(*store_, task.ID);
    sched_ = MakeScheduler();
  }

  void TearDown() override {
    sched_.reset();
    store_.reset();
    base::SetNowForTest(std::nullopt);
    base::SetZoneForTest(std::nullopt);
  }

  std::unique_ptr<Scheduler> MakeScheduler(SchedulerOptions options = {}) {
    auto sched = Scheduler::New(*store_, options);
    sched->SetPusher(&pusher_);
    sched->SetOnChange([this](const std::string& reason) {
      std::lock_guard lock(changes_mu_);
      changes_.push_back(reason);
    });
    return sched;
  }

  // The instant of a local "YYYY-MM-DD HH:MM" (plus seconds) in the test's zone.
  static base::TimePoint At(const std::string& minute, int seconds = 0) {
    std::optional<base::CivilTime> civil = base::ParseMinute(minute);
    EXPECT_TRUE(civil) << minute;
    civil->second = seconds;
    return kZone.FromCivil(*civil);
  }
  static void SetClock(const std::string& minute) { base::SetNowForTest(At(minute)); }

  void Set(const std::string& key, const std::string& value) {
    store::UpdateSettings(*store_, {{key, value}});
  }

  // A task made with the clock at `made_at` (its creation, update and log
  // times); the clock is put back afterwards.
  store::Task AddTask(store::Task task, const std::string& made_at = "2026-03-06 08:00") {
    const base::TimePoint now = base::Now();
    base::SetNowForTest(At(made_at));
    if (task.Title.empty()) task.Title = "事项";
    store::Task made = store::CreateTask(*store_, "test", "", task);
    base::SetNowForTest(now);
    return made;
  }

  store::Reminder AddReminder(const std::string& title, const std::string& body,
                              const std::string& at, const std::string& task_id = "") {
    store::Reminder r;
    r.Title = title;
    r.Body = body;
    r.RemindAt = at;
    r.TaskID = task_id;
    return store::CreateReminder(*store_, r);
  }

  // The stored reminder with that id.
  store::Reminder Reminder(std::int64_t id) {
    for (const store::Reminder& r : store::ListReminders(*store_, "all")) {
      if (r.ID == id) return r;
    }
    ADD_FAILURE() << "no reminder " << id;
    return {};
  }
  std::vector<store::Reminder> RemindersOfKind(const std::string& kind) {
    std::vector<store::Reminder> out;
    for (const store::Reminder& r : store::ListReminders(*store_, "all")) {
      if (r.Kind == kind) out.push_back(r);
    }
    return out;
  }

  std::vector<std::string> Changes() {
    std::lock_guard lock(changes_mu_);
    return changes_;
  }

  // Runs one statement on the store's connection (to break or mend a table).
  void Exec(const std::string& sql) { store_->Lock().db().exec(sql); }

  static inline const base::Zone kZone = base::Zone::Fixed(8 * 3600);

 private:
  std::mutex changes_mu_;
  std::vector<std::string> changes_;
};

}  // namespace orvi::scheduler
