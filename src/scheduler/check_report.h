#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/records.h"

namespace orvi::scheduler {

// The outcome of one proactive scan.
struct CheckReport {
  std::string CheckedAt;  // UTC, RFC 3339
  std::int64_t OverdueCount = 0;
  std::int64_t TodayCount = 0;
  std::int64_t BlockedCount = 0;
  std::vector<store::Task> StaleTasks;         // written as null when empty
  std::int64_t FiredCount = 0;                 // reminders the scan fired
  std::vector<store::Reminder> CreatedAlerts;  // none or one; written as [] when empty
  std::string Summary;
  bool Suppressed = false;     // left out when false
  std::string SuppressReason;  // "no_alerts" or "cooldown_dedup"; left out when empty
};

// {"checkedAt", "overdueCount", "todayCount", "blockedCount", "staleTasks",
// "firedCount", "createdAlerts", "summary", "suppressed", "suppressReason"}.
base::Json ToJson(const CheckReport& report);

}  // namespace orvi::scheduler
