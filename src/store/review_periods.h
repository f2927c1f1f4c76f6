#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace orvi::store {

// The period a review covers: its type, its normalised key, the window
// [Start, End) as instants and the review's default title.
struct ReviewPeriod {
  std::string Type;  // daily, weekly, monthly
  std::string Key;   // YYYY-MM-DD, YYYY-Www (ISO week), YYYY-MM
  base::TimePoint Start;
  base::TimePoint End;
  std::string Title;
};

// Whether `type` is exactly one of "daily", "weekly", "monthly".
bool IsReviewPeriodType(std::string_view type);

// The period of a type (trimmed, lower-cased) and a key (trimmed; empty means
// the period that holds `now`), with midnights taken in `zone`. A daily
// window is 24 hours long, a weekly one 7 calendar days, a monthly one a
// calendar month. Throws orvi::Error with the type's format message for a
// key that does not read, or "无效的复盘周期类型，仅支持 daily / weekly / monthly".
ReviewPeriod NormalizeReviewPeriod(std::string_view type, std::string_view key, base::TimePoint now,
                                   const base::Zone& zone = base::CurrentZone());

// The one-line summary of a review's Markdown text: the first line with more
// than 7 characters once list and heading marks are stripped (else the whole
// text), cut to 90 characters and "…".
std::string ExtractReviewSummary(std::string_view content);

}  // namespace orvi::store
