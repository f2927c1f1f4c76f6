#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "base/time.h"
#include "base/workers.h"
#include "scheduler/check_report.h"
#include "store/records.h"
#include "store/settings.h"

namespace orvi::store {
class Store;
}

namespace orvi::scheduler {

class ChannelPusher;

// The beats of the loop; tests shorten them.
struct SchedulerOptions {
  std::chrono::milliseconds tick = std::chrono::seconds(30);
  std::chrono::milliseconds first_tick = std::chrono::seconds(3);
};

// The part of the service that acts without being asked: on every beat it
// fires the due reminders and starts the due project jobs and, unless
// proactive checks are off, runs the morning scan at its minute and records
// the Friday review at its own. Notices go to the desktop and, through the
// pusher, to the chat channels. The clock and the zone are base::Now() and
// base::CurrentZone(). Thread-safe: ticks, scans and the setters may run on
// any threads at once.
class Scheduler {
 public:
  // Called with "reminder_fired", "proactive_scan" or "weekly_review".
  using ChangeHook = std::function<void(const std::string& reason)>;
  // Runs one project job; called with the trigger "schedule".
  using JobRunner = std::function<void(const store::ProjectJob& job, const std::string& trigger)>;

  // A scheduler over `store`, which must outlive it, with no pusher, no hooks
  // and no loop running.
  static std::unique_ptr<Scheduler> New(store::Store& store, SchedulerOptions options = {});

  // Only New makes a Scheduler.
  class PrivateTag {
    friend class Scheduler;
    PrivateTag() = default;
  };
  Scheduler(PrivateTag, store::Store& store, SchedulerOptions options);
  // Stop().
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Without a pusher nothing goes to the chat channels. `pusher` must stay
  // usable until Stop has returned.
  void SetPusher(ChannelPusher* pusher);
  // Without a hook changes go unreported.
  void SetOnChange(ChangeHook hook);
  // Without a runner due jobs are left alone.
  void SetJobRunner(JobRunner runner);

  // Starts the loop on threads of the scheduler's own and returns: the first
  // beat `first_tick` from now, then one every `tick` (a beat that runs long
  // delays the next; missed beats are not made up). The loop ends when
  // `context` ends or at Stop. Once only; later calls do nothing.
  void Start(std::stop_token context);

  // Ends the loop (a stop while it waits takes effect at once, a beat under
  // way is finished) and joins every thread the scheduler started, running
  // jobs and pushes included. Nothing is started afterwards. Harmless when
  // repeated. Call it before the store closes.
  void Stop();

  // One beat at `now`: what the loop runs on every beat. Never throws; what
  // goes wrong is logged.
  void Tick(base::TimePoint now);

  // Runs the proactive scan now: fires the due reminders, counts the open
  // tasks that are overdue, due today, blocked or stale in the first quadrant,
  // and with `create_alert` records one alert (unless there is nothing to
  // report or the same was recorded within 12 hours) and, with `notify`,
  // shows and pushes it. Throws orvi::Error when the tasks cannot be read.
  CheckReport RunProactiveScan(bool create_alert, bool notify);

 private:
  void loop(std::stop_token stop);
  void firstTick(std::stop_token stop);
  CheckReport runScan(base::TimePoint now, bool create_alert, bool notify);
  int fireDueReminders(base::TimePoint now, bool notify, const store::Settings& settings);
  void fireDueProjectJobs(base::TimePoint now);
  void recordWeeklyReview(base::TimePoint now, bool notify, const store::Settings& settings);
  // Shows a desktop notice; a failure is logged and dropped.
  void notice(const std::string& title, const std::string& subtitle, const std::string& body);
  // Pushes on a thread of its own; the outcome is dropped.
  void pushToChannels(const std::string& title, const std::string& body);
  void emitChange(const std::string& reason);

  store::Store& store_;
  const SchedulerOptions options_;

  std::mutex hooks_mu_;
  ChannelPusher* pusher_ = nullptr;  // guarded by hooks_mu_
  ChangeHook on_change_;             // guarded by hooks_mu_
  JobRunner job_runner_;             // guarded by hooks_mu_

  // One firing of the due reminders at a time, so that a scan asked for by
  // hand beside a beat never fires one reminder twice.
  std::mutex fire_mu_;

  std::mutex running_mu_;
  std::set<std::string> running_jobs_;  // guarded by running_mu_

  std::mutex lifecycle_mu_;  // Start and Stop
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> context_link_;
  base::Workers workers_;
  std::jthread loop_;
  std::jthread first_tick_;
};

}  // namespace orvi::scheduler
