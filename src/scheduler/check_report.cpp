/*
 * Writes a scan's report as a JSON object whose keys are the same from call to call, apart from
 * the two about suppression.
 */
#include "scheduler/check_report.h"

namespace orvi::scheduler {

base::Json ToJson(const CheckReport& report) {
  base::Json out = base::Json::object();
  out["checkedAt"] = report.CheckedAt;
  out["overdueCount"] = report.OverdueCount;
  out["todayCount"] = report.TodayCount;
  out["blockedCount"] = report.BlockedCount;
  // The two lists differ when empty, so a reader must accept null here but can loop over
  // createdAlerts unchecked.
  if (report.StaleTasks.empty()) {
    out["staleTasks"] = nullptr;
  } else {
    base::Json stale = base::Json::array();
    for (const store::Task& task : report.StaleTasks) stale.push_back(store::ToJson(task));
    out["staleTasks"] = std::move(stale);
  }
  out["firedCount"] = report.FiredCount;
  base::Json alerts = base::Json::array();
  for (const store::Reminder& alert : report.CreatedAlerts) alerts.push_back(store::ToJson(alert));
  out["createdAlerts"] = std::move(alerts);
  out["summary"] = report.Summary;
  // A reader has to take a missing key as false.
  if (report.Suppressed) out["suppressed"] = true;
  if (!report.SuppressReason.empty()) out["suppressReason"] = report.SuppressReason;
  return out;
}

}  // namespace orvi::scheduler
