/*
 * Runs the scheduler's beats: one thread gives a single early beat, a second repeats them, and
 * both go through Tick. Tick reads the settings, then handles due reminders, due project jobs and
 * the two events tied to a minute of the day. Desktop notices and the change hook run on the
 * calling thread, while pushes and project jobs go to workers_. Hooks are copied under hooks_mu_
 * and called after it is released. Both threads watch stop_, which stays set once requested, so a
 * stopped scheduler cannot be started again.
 */
#include "scheduler/scheduler.h"

#include <condition_variable>
#include <exception>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "scheduler/channel_pusher.h"
#include "scheduler/notice.h"
#include "scheduler/scan_texts.h"
#include "store/job_schedule.h"
#include "store/project_jobs.h"
#include "store/projects.h"
#include "store/reminders.h"
#include "store/tasks.h"

namespace orvi::scheduler {
namespace {

constexpr char kWeeklyTitle[] = "每周五复盘与周会纪要提醒";
constexpr int kFriday = 5;

// "HH:MM" of a local "YYYY-MM-DD HH:MM".
std::string clockOf(const std::string& minute) {
  // Characters 0 to 9 are the date and 10 is the space. A text shorter than 11 characters makes
  // substr throw.
  return minute.substr(11);
}

std::string settingOr(const store::Settings& settings, const std::string& key,
                      const std::string& fallback) {
  std::string value = store::TrimmedSetting(settings, key);
  return value.empty() ? fallback : value;
}

// Waits until `until` or a stop; true when stopped.
bool stoppedWhileWaiting(std::stop_token stop, std::chrono::steady_clock::time_point until) {
  // Nothing notifies this local condition variable and the predicate is always false, so the wait
  // ends only at the deadline or on a stop. A stop requested beforehand ends it at once.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, until, [] { return false; });
  return stop.stop_requested();
}

}  // namespace

std::unique_ptr<Scheduler> Scheduler::New(store::Store& store, SchedulerOptions options) {
  // make_unique calls the constructor from outside the class, so that constructor is public and
  // the tag does the guarding.
  return std::make_unique<Scheduler>(PrivateTag{}, store, options);
}

Scheduler::Scheduler(PrivateTag, store::Store& store, SchedulerOptions options)
    : store_(store), options_(options) {}

Scheduler::~Scheduler() {
  // The threads watch stop_ and not the tokens of their jthreads, so the jthread destructors alone
  // would join a loop that had not been told to end.
  Stop();
}

void Scheduler::SetPusher(ChannelPusher* pusher) {
  std::lock_guard lock(hooks_mu_);
  // A push already handed to a worker keeps the pointer it was given.
  pusher_ = pusher;
}

void Scheduler::SetOnChange(ChangeHook hook) {
  std::lock_guard lock(hooks_mu_);
  on_change_ = std::move(hook);
}

void Scheduler::SetJobRunner(JobRunner runner) {
  std::lock_guard lock(hooks_mu_);
  job_runner_ = std::move(runner);
}

void Scheduler::Start(std::stop_token context) {
  std::lock_guard lock(lifecycle_mu_);
  if (loop_.joinable() || stop_.stop_requested()) return;
  // If the context has already ended, the callback runs right here, and both threads then start
  // and leave without a beat.
  context_link_.emplace(context, [this] { stop_.request_stop(); });
  // Both threads are owned before Start returns, so that Stop always finds
  // and joins them.
  first_tick_ = std::jthread([this, stop = stop_.get_token()] { firstTick(stop); });
  loop_ = std::jthread([this, stop = stop_.get_token()] { loop(stop); });
}

void Scheduler::Stop() {
  std::lock_guard lock(lifecycle_mu_);
  stop_.request_stop();
  // The beats hand work to workers_, so their threads are joined before it is closed. Stop must
  // not be called from a beat or from a change hook run by one, as the thread would be joining
  // itself.
  if (first_tick_.joinable()) first_tick_.join();
  if (loop_.joinable()) loop_.join();
  workers_.Close();
  context_link_.reset();
}

void Scheduler::firstTick(std::stop_token stop) {
  if (stoppedWhileWaiting(stop, std::chrono::steady_clock::now() + options_.first_tick)) return;
  Tick(base::Now());
}

void Scheduler::loop(std::stop_token stop) {
  // The defaults give beats at about 3, 30 and 60 seconds, the first of them from firstTick.
  auto next = std::chrono::steady_clock::now() + options_.tick;
  while (!stoppedWhileWaiting(stop, next)) {
    Tick(base::Now());
    // Beats keep to a fixed grid: with a 30-second tick, one due at 30 that ends at 100 moves next
    // through 60 and 90 to 120. The tick must be above zero, or the catch-up loop would not end.
    next += options_.tick;
    // Beats that passed during a long one are skipped, not made up.
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += options_.tick;
  }
}

void Scheduler::Tick(base::TimePoint now) {
  // Whatever the inner handlers let through is caught here, since an exception leaving a thread's
  // function would end the process.
  try {
    store::Settings settings;
    try {
      settings = store::GetSettings(store_);
    } catch (const std::exception&) {
      // Without the settings the beat does nothing; the next one reads again.
      base::LogCaught("scheduler: settings");
      return;
    }
    const bool notify = store::SwitchOn(settings, "macos_notify");
    fireDueReminders(now, notify, settings);
    fireDueProjectJobs(now);
    if (!store::SwitchOn(settings, "proactive_enabled")) return;

    const base::Zone zone = base::CurrentZone();
    // Both checks below use this one minute, so they agree on the date and the clock even when the
    // scan takes long.
    const std::string minute = base::LocalMinute(now, zone);
    const std::string today = minute.substr(0, 10);
    // The match is exact text, so a setting of "8:30" does not match "08:30", and a beat must fall
    // within the minute. At 30 seconds apart about two do, and the stored reminder keeps the
    // second from repeating the first.
    if (clockOf(minute) == settingOr(settings, "morning_remind_time", "08:30") &&
        !store::HasReminderToday(store_, "morning_brief", today)) {
      try {
        runScan(now, true, notify);
      } catch (const std::exception&) {
        // No alert is stored, so the next beat of the minute scans again.
        base::LogCaught("scheduler: morning scan");
      }
    }
    const base::CivilTime civil = zone.ToCivil(now);
    if (base::Weekday(civil.year, civil.month, civil.day) == kFriday &&
        clockOf(minute) == settingOr(settings, "weekly_remind_time", "16:30") &&
        !store::HasReminderToday(store_, "weekly_review", today)) {
      recordWeeklyReview(now, notify, settings);
    }
  } catch (...) {
    base::LogCaught("scheduler: tick");
  }
}

int Scheduler::fireDueReminders(base::TimePoint now, bool notify, const store::Settings& settings) {
  // Held from the listing to the end, so a second caller lists only after this one has marked its
  // reminders. The change hook is also called under it, so a hook must not run a scan or a beat on
  // the same thread.
  std::lock_guard lock(fire_mu_);
  std::vector<store::Reminder> due;
  try {
    due = store::ListDuePendingReminders(store_, now, base::CurrentZone());
  } catch (const std::exception&) {
    base::LogCaught("scheduler: due reminders");
    return 0;
  }
  if (due.empty()) return 0;

  const std::string bot = botName(settings);
  int fired = 0;
  for (const store::Reminder& reminder : due) {
    const std::string task_id = base::TrimSpace(reminder.TaskID);
    if (!task_id.empty()) {
      std::optional<store::Task> task;
      try {
        task = store::GetTask(store_, task_id);
      } catch (const std::exception&) {
        // A busy or failing database must not cost the reminder: it stays
        // pending for the next beat.
        base::LogCaught("scheduler: reminder " + std::to_string(reminder.ID));
        continue;
      }
      if (!task || task->Status == "done") {
        // Its task is gone or finished: closed without a word.
        try {
          store::UpdateReminderStatus(store_, reminder.ID, "done");
        } catch (const std::exception&) {
          base::LogCaught("scheduler: reminder " + std::to_string(reminder.ID));
        }
        continue;
      }
    }
    try {
      // Marked before it is shown: if marking fails nothing is announced, and the retry does not
      // announce it twice.
      store::MarkReminderFired(store_, reminder.ID, notify);
    } catch (const std::exception&) {
      // Still pending: the next beat tries again.
      base::LogCaught("scheduler: reminder " + std::to_string(reminder.ID));
      continue;
    }
    // Counts what was marked, whether or not a notice is wanted or succeeds.
    ++fired;
    if (!notify) continue;
    const std::string body = reminder.Body.empty() ? reminderDefaultBody(bot) : reminder.Body;
    notice(bot + " 提醒", reminder.Title, body);
    pushToChannels(bot + " 提醒 · " + reminder.Title, body);
  }
  if (fired > 0) emitChange("reminder_fired");
  return fired;
}

void Scheduler::fireDueProjectJobs(base::TimePoint now) {
  JobRunner runner;
  {
    std::lock_guard lock(hooks_mu_);
    runner = job_runner_;
  }
  if (!runner) return;
  std::vector<store::ProjectJob> jobs;
  try {
    jobs = store::ListAllEnabledProjectJobs(store_);
  } catch (const std::exception&) {
    base::LogCaught("scheduler: project jobs");
    return;
  }
  const base::Zone zone = base::CurrentZone();
  for (const store::ProjectJob& job : jobs) {
    if (!store::IsProjectJobDue(now, zone, job)) continue;
    try {
      // The jobs of a deleted project stay behind in the table; they must
      // not run.
      if (!store::GetProject(store_, job.ProjectID)) continue;
    } catch (const std::exception&) {
      base::LogCaught("scheduler: project job " + job.ID);
      continue;
    }
    {
      std::lock_guard lock(running_mu_);
      // insert reports false when the ID is already in the set, which keeps a slow job from
      // overlapping itself.
      if (!running_jobs_.insert(job.ID).second) continue;  // its last run has not ended
    }
    // The runner and the job are captured by copy because the worker outlives this pass of the
    // loop.
    const bool started = workers_.Run("scheduler: project job " + job.ID, [this, runner, job] {
      // Its destructor frees the ID even when the runner throws. The reference points into the
      // lambda's own copy of the job, which lasts longer than the guard.
      struct Done {
        Scheduler* self;
        const std::string& id;
        ~Done() {
          std::lock_guard lock(self->running_mu_);
          self->running_jobs_.erase(id);
        }
      } done{this, job.ID};
      runner(job, "schedule");
    });
    // The lambda never ran, so neither did its guard; an ID left in the set would block the job
    // from then on.
    if (!started) {
      std::lock_guard lock(running_mu_);
      running_jobs_.erase(job.ID);
    }
  }
}

void Scheduler::recordWeeklyReview(base::TimePoint now, bool notify,
                                   const store::Settings& settings) {
  store::Stats stats;
  try {
    stats = store::GetStats(store_);
  } catch (const std::exception&) {
    // Nothing is stored without its numbers, so the next beat of the minute
    // tries again.
    base::LogCaught("scheduler: weekly review");
    return;
  }
  const auto q1 = stats.ByQuad.find("q1");
  // A missing "q1" entry counts as 0.
  const std::string body =
      weeklyReviewBody(stats.Open, q1 == stats.ByQuad.end() ? 0 : q1->second, stats.Done);
  store::Reminder reminder;
  reminder.Kind = "weekly_review";
  reminder.Title = kWeeklyTitle;
  reminder.Body = body;
  reminder.RemindAt = base::LocalMinute(now);
  reminder.Status = "fired";
  try {
    // Stored before anyone is told. On failure no notice goes out, so a later beat in the same
    // minute can retry without announcing the review twice.
    store::CreateReminder(store_, reminder);
  } catch (const std::exception&) {
    base::LogCaught("scheduler: weekly review");
    return;
  }
  if (notify) {
    const std::string bot = botName(settings);
    notice(bot + " · 周五复盘", "个人智能助理", body);
    pushToChannels(bot + " · 周五复盘", body);
  }
  emitChange("weekly_review");
}

void Scheduler::notice(const std::string& title, const std::string& subtitle,
                       const std::string& body) {
  try {
    // Shown on the calling thread, so a slow notification service can hold up a beat until the
    // time limit, once for each notice.
    SendNotification(title, subtitle, body);
  } catch (const std::exception& e) {
    // The notice is dropped; the reminder is fired and the push still goes.
    base::LogLine("desktop notice", e.what());
  }
}

void Scheduler::pushToChannels(const std::string& title, const std::string& body) {
  ChannelPusher* pusher = nullptr;
  {
    std::lock_guard lock(hooks_mu_);
    pusher = pusher_;
  }
  if (pusher == nullptr) return;
  // The texts are captured by copy, as the caller's strings may be gone when the worker runs.
  workers_.Run("scheduler: channel push",
               [pusher, title, body] { pusher->PushToChannels(title, body); });
}

void Scheduler::emitChange(const std::string& reason) {
  ChangeHook hook;
  {
    std::lock_guard lock(hooks_mu_);
    // Calling a copy outside the lock lets the hook use the setters without a deadlock.
    hook = on_change_;
  }
  if (!hook) return;
  try {
    hook(reason);
  } catch (...) {
    base::LogCaught("scheduler: change hook");
  }
}

}  // namespace orvi::scheduler
