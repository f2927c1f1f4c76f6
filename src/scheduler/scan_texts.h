#pragma once

#include <cstdint>
#include <string>

#include "store/settings.h"

namespace orvi::scheduler {

// The texts of the scheduler's notices and reminders. The scan speaks English
// when `ui_lang` is "en-US" (trimmed, any letter case), else Chinese; fired
// reminders and the Friday review are Chinese only.

// The trimmed `bot_name`, else "Orvi": the first part of every notice title.
std::string botName(const store::Settings& settings);

// The text of a fired reminder that has no body of its own.
std::string reminderDefaultBody(const std::string& bot);

// The body of the Friday review reminder.
std::string weeklyReviewBody(std::int64_t open, std::int64_t open_q1, std::int64_t done);

// What a scan found.
struct ScanCounts {
  std::int64_t overdue = 0;
  std::int64_t today = 0;
  std::int64_t blocked = 0;
  std::int64_t stale = 0;
  int stale_days = 0;
};

// The texts of one scan, in one language.
struct ScanTexts {
  // Whether any count is above 0: an alert is worth making.
  bool has_parts = false;
  // The parts found, joined by " · " between the prefix and the closing
  // mark, or the steady text when there are none.
  std::string summary;
  std::string alert_title;  // with the bot name and the local "MM-DD HH:MM"
  std::string notice_title;
  std::string notice_subtitle;
  std::string push_title;
};

ScanTexts scanTexts(const store::Settings& settings, const ScanCounts& counts,
                    const std::string& month_day_minute);

}  // namespace orvi::scheduler
