/*
 * Builds the one-line text of a desktop notice and shows it, leaving errors to the caller.
 */
#include "scheduler/notice.h"

#include "base/text.h"
#include "platform/notify.h"

namespace orvi::scheduler {

void SendNotification(const std::string& title, const std::string& subtitle,
                      const std::string& body, std::chrono::milliseconds time_limit) {
  const std::string sub = base::TrimSpace(subtitle);
  const std::string text = base::TrimSpace(body);
  // "Daily Check" and "2 overdue" give "Daily Check - 2 overdue".
  std::string joined = sub.empty() ? text : sub;
  if (!sub.empty() && !text.empty()) joined = sub + " - " + text;
  platform::ShowNotice(title, joined, time_limit);
}

}  // namespace orvi::scheduler
