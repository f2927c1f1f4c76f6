#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "scheduler/scan_texts.h"
#include "scheduler/scheduler.h"
#include "store/reminders.h"
#include "store/tasks.h"

namespace orvi::scheduler {
namespace {

constexpr int kDefaultStaleDays = 3;
// Beyond this a task is stale only if it was last touched a century ago; the
// limit keeps the cut-off inside what a time point holds.
constexpr int kLongestStaleDays = 36500;
constexpr auto kRepeatWindow = std::chrono::hours(12);

// `stale_days` as a whole number of at least 1, else 3.
int staleDays(const store::Settings& settings) {
  const std::string text = store::TrimmedSetting(settings, "stale_days");
  int days = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), days);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || days < 1) {
    return kDefaultStaleDays;
  }
  return days;
}

// The last activity of a task: its newest log entry's time when it has one,
// else its own updated time.
const std::string& lastActivity(const store::Task& task) {
  if (task.LatestUpdate && !task.LatestUpdate->CreatedAt.empty()) {
    return task.LatestUpdate->CreatedAt;
  }
  return task.UpdatedAt;
}

bool isDueToday(const store::Task& task, const std::string& today) {
  if (!task.DueDate.empty()) return task.DueDate == today;
  return task.Due.find("今日") != std::string::npos || task.Due.find("今天") != std::string::npos;
}

bool isStale(const store::Task& task, base::TimePoint cutoff) {
  if (task.Quad != "q1" || task.Status == "frozen") return false;
  const std::optional<base::TimePoint> last = base::ParseRFC3339(lastActivity(task));
  return last && *last < cutoff;
}

}  // namespace

CheckReport Scheduler::RunProactiveScan(bool create_alert, bool notify) {
  return runScan(base::Now(), create_alert, notify);
}

CheckReport Scheduler::runScan(base::TimePoint now, bool create_alert, bool notify) {
  store::Settings settings;
  try {
    settings = store::GetSettings(store_);
  } catch (const std::exception&) {
    // The scan runs on the defaults.
    base::LogCaught("proactive scan: settings");
  }
  const base::Zone zone = base::CurrentZone();
  const std::string minute = base::LocalMinute(now, zone);
  const std::string today = minute.substr(0, 10);
  const int stale_days = staleDays(settings);
  const base::TimePoint cutoff =
      now - std::chrono::hours(24) * std::min(stale_days, kLongestStaleDays);

  CheckReport report;
  report.FiredCount = fireDueReminders(now, notify, settings);

  store::TaskFilter filter;
  filter.Status = "active";
  const std::vector<store::Task> tasks = store::ListTasks(store_, filter);
  ScanCounts counts;
  counts.stale_days = stale_days;
  for (const store::Task& task : tasks) {
    if (task.Status == "blocked") ++counts.blocked;
    if (!task.DueDate.empty() && task.DueDate < today) ++counts.overdue;
    if (isDueToday(task, today)) ++counts.today;
    if (isStale(task, cutoff)) report.StaleTasks.push_back(task);
  }
  counts.stale = static_cast<std::int64_t>(report.StaleTasks.size());
  report.OverdueCount = counts.overdue;
  report.TodayCount = counts.today;
  report.BlockedCount = counts.blocked;

  // "MM-DD HH:MM" of the local minute.
  const ScanTexts texts = scanTexts(settings, counts, minute.substr(5));
  report.Summary = texts.summary;
  report.CheckedAt = base::FormatRFC3339(now);
  if (!create_alert) return report;

  if (!texts.has_parts) {
    report.Suppressed = true;
    report.SuppressReason = "no_alerts";
    return report;
  }
  if (store::HasRecentReminderSummary(store_, "morning_brief", texts.summary, kRepeatWindow)) {
    report.Suppressed = true;
    report.SuppressReason = "cooldown_dedup";
    return report;
  }
  store::Reminder alert;
  alert.Kind = "morning_brief";
  alert.Title = texts.alert_title;
  alert.Body = texts.summary;
  alert.RemindAt = minute;
  alert.Status = "fired";
  try {
    report.CreatedAlerts.push_back(store::CreateReminder(store_, alert));
  } catch (const std::exception&) {
    // The owner is told all the same; only the record is missing.
    base::LogCaught("proactive scan: alert");
  }
  if (notify) {
    notice(texts.notice_title, texts.notice_subtitle, texts.summary);
    pushToChannels(texts.push_title, texts.summary);
  }
  emitChange("proactive_scan");
  return report;
}

}  // namespace orvi::scheduler
