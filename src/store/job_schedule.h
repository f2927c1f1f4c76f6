#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "store/records.h"

namespace orvi::store {

// The schedules of project jobs and the rule that decides when a job is due.
// Pure functions: the scheduler asks them on every tick without touching the
// database. Schedule times are local wall-clock times in the zone given.

// A schedule in its stored form.
struct JobSchedule {
  std::string kind;  // daily, weekly, interval_hours, manual
  std::string expr;  // "HH:MM"; "<day>:HH:MM"; hours 1..168 in plain decimal; empty

  bool operator==(const JobSchedule&) const = default;
};

// The stored form of a schedule (kind trimmed and lower-cased, a blank kind
// being daily, expression trimmed): daily "HH:MM" ("08:30" when blank),
// weekly "<day token>:HH:MM" in lower case, interval_hours a whole number
// from 1 to 168, manual without expression. Throws orvi::Error with the
// refusal for any other kind or expression.
JobSchedule NormalizeSchedule(std::string_view kind, std::string_view expr);

// The weekday (0 = Sunday .. 6 = Saturday) of a day token, trimmed and
// lower-cased: "sun"/"0"/"7", "mon"/"1", ... "sat"/"6"; std::nullopt for
// anything else.
std::optional<int> ParseWeekdayToken(std::string_view token);

// One of "all", "none", "slack", "feishu", "wechat", "telegram" (trimmed,
// lower-cased), else "all".
std::string NormalizeNotifyChannels(std::string_view channels);

// Whether an enabled job is due at `now`, read in `zone`. Daily and weekly
// jobs are due only during their local minute, and only once per local date
// (a run of any trigger counts); an interval job once its hours have passed
// since the last run, or since its creation before the first run. Manual
// jobs, unknown kinds and disabled jobs never are.
bool IsProjectJobDue(base::TimePoint now, const base::Zone& zone, const ProjectJob& job);

}  // namespace orvi::store
