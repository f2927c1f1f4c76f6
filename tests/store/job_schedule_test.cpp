/*
 * Runs tables of cases through the job schedule rules: how a kind and an expression are normalised
 * or refused, how weekday tokens and notify channels are read, and whether a job is due at a given
 * moment. The due check takes the time and the zone as arguments, so each case fixes both. Times
 * are written in +08:00 and turned into the text a job stores, which lets a case place a local due
 * time next to a stored UTC time.
 */
#include "store/job_schedule.h"

#include <string>

#include <gtest/gtest.h>

#include "base/error.h"

namespace orvi::store {
namespace {

// A fixed offset has no daylight saving and does not depend on the zone of the machine that runs
// the tests.
const base::Zone kShanghai = base::Zone::Fixed(8 * 3600);

// A local time in +08:00.
base::TimePoint local(int y, int mo, int d, int h, int mi, int s = 0) {
  return kShanghai.FromCivil({y, mo, d, h, mi, s});
}

// Gives the text form in which a job keeps its last run and creation times; the cases build the
// instant with local so that they read in +08:00.
std::string utc(base::TimePoint t) {
  return base::FormatRFC3339(t);
}

// Unless told otherwise the job is enabled, has never run and was created well before the dates
// used in the cases, so a case needs to name only what it is about.
ProjectJob job(const char* kind, const char* expr, std::string last_run = "",
               std::string created = "2026-01-01T00:00:00Z") {
  ProjectJob j;
  j.ScheduleKind = kind;
  j.ScheduleExpr = expr;
  j.Enabled = true;
  j.LastRunAt = std::move(last_run);
  j.CreatedAt = std::move(created);
  return j;
}

// The refusals, compared word for word. The three weekly texts tell which part failed: no colon at
// all, an unknown weekday before the first colon, or a bad time after it.
constexpr char kDaily[] = "每日定时格式应为 HH:MM（例如 08:30）";
constexpr char kWeekly[] = "每周定时格式应为 mon:09:00（mon~sun）";
constexpr char kWeekday[] = "每周星期标识需为 mon/tue/wed/thu/fri/sat/sun";
constexpr char kWeeklyTime[] = "每周定时时间格式应为 HH:MM（例如 mon:09:00）";
constexpr char kInterval[] = "间隔小时数需为 1~168 之间的整数";
constexpr char kKind[] = "不支持的调度类型（仅支持 daily / weekly / interval_hours / manual）";

TEST(NormalizeScheduleTest, StoredFormsAndRefusals) {
  // Outer spaces are dropped and the kind is lower-cased. An empty kind means daily, an empty
  // daily expression means 08:30, and manual discards its expression. Weekly text is split at its
  // first colon: mon-09:00 gives the day mon-09 and fails on the weekday, while mon:9 has a good
  // day and fails on the time. Spaces after that colon are not trimmed. Hours and minutes need two
  // ASCII digits each, so a full-width 8 is refused.
  const struct {
    const char* kind;
    const char* expr;
    JobSchedule want;   // when error is nullptr
    const char* error;  // the refusal
  } cases[] = {
      {"daily", "08:30", {"daily", "08:30"}, nullptr},
      {" DAILY ", " 23:59 ", {"daily", "23:59"}, nullptr},
      {"", "", {"daily", "08:30"}, nullptr},
      {"daily", "", {"daily", "08:30"}, nullptr},
      {"daily", "00:00", {"daily", "00:00"}, nullptr},
      {"daily", "24:00", {}, kDaily},
      {"daily", "08:60", {}, kDaily},
      {"daily", "8:30", {}, kDaily},
      {"daily", "08:30:00", {}, kDaily},
      {"daily", "0８:30", {}, kDaily},
      {"manual", "08:30", {"manual", ""}, nullptr},
      {"weekly", "mon:09:00", {"weekly", "mon:09:00"}, nullptr},
      {"weekly", "Sun:18:00", {"weekly", "sun:18:00"}, nullptr},
      {"weekly", "7:18:00", {"weekly", "7:18:00"}, nullptr},
      {"weekly", "0:09:00", {"weekly", "0:09:00"}, nullptr},
      {"weekly", "fri", {}, kWeekly},
      {"weekly", "", {}, kWeekly},
      {"weekly", "mon-09:00", {}, kWeekday},
      {"weekly", "funday:09:00", {}, kWeekday},
      {"weekly", "8:09:00", {}, kWeekday},
      {"weekly", "mon:9", {}, kWeeklyTime},
      {"weekly", "mon: 09:00", {}, kWeeklyTime},
      {"weekly", "mon:24:00", {}, kWeeklyTime},
      {"interval_hours", "6", {"interval_hours", "6"}, nullptr},
      {"interval_hours", "006", {"interval_hours", "6"}, nullptr},
      {"interval_hours", "+6", {"interval_hours", "6"}, nullptr},
      {"interval_hours", "168", {"interval_hours", "168"}, nullptr},
      {"interval_hours", "1", {"interval_hours", "1"}, nullptr},
      {"interval_hours", "0", {}, kInterval},
      {"interval_hours", "169", {}, kInterval},
      {"interval_hours", "-6", {}, kInterval},
      {"interval_hours", "abc", {}, kInterval},
      {"interval_hours", "6h", {}, kInterval},
      {"interval_hours", "", {}, kInterval},
      {"interval_hours", "+", {}, kInterval},
      {"interval_hours", "99999999999999999999", {}, kInterval},
      {"hourly", "1", {}, kKind},
      {"cron", "* * * * *", {}, kKind},
  };
  // Interval values are parsed and written back as plain numbers, so 006 and +6 are both stored as
  // 6. A number too large for an integer gets the same refusal as 169 and must not wrap around
  // into the allowed range of 1 to 168.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " / " + c.expr);
    if (c.error == nullptr) {
      EXPECT_EQ(NormalizeSchedule(c.kind, c.expr), c.want);
      continue;
    }
    try {
      NormalizeSchedule(c.kind, c.expr);
      // Reached only when nothing was thrown; without it a wrongly accepted schedule would pass
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const orvi::Error& e) {
      // Both sides are character pointers, so this compares the text, where EXPECT_EQ would
      // compare addresses.
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(NormalizeScheduleTest, DayTokensAndNotifyChannels) {
  // Sunday is day 0 and has three spellings: sun, 0 and 7. Tokens are trimmed and matched without
  // regard to case, but a full name such as monday gives no value.
  const struct {
    const char* token;
    std::optional<int> day;
  } days[] = {
      {"sun", 0},
      {"0", 0},
      {"7", 0},
      {" MON ", 1},
      {"1", 1},
      {"tue", 2},
      {"wed", 3},
      {"thu", 4},
      {"fri", 5},
      {"sat", 6},
      {"6", 6},
      {"8", std::nullopt},
      {"monday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : days) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(ParseWeekdayToken(c.token), c.day);
  }
  // An unknown channel is not refused but becomes all. The text is matched as a whole, so
  // slack,feishu is not split into two channels and also becomes all.
  const struct {
    const char* in;
    const char* want;
  } channels[] = {
      {"Slack", "slack"},   {" feishu ", "feishu"}, {"none", "none"}, {"TELEGRAM", "telegram"},
      {"wechat", "wechat"}, {"email", "all"},       {"", "all"},      {"slack,feishu", "all"},
  };
  for (const auto& c : channels) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeNotifyChannels(c.in), c.want);
  }
}

// Daily and weekly jobs are due only during their minute, and a missed minute is not caught up:
// 08:31 is too late for 08:30. A run earlier on the same local day also blocks them, so a run by
// hand at 07:00 uses up that day's 08:30, and two checks within one minute do not start the job
// twice.
TEST(IsProjectJobDueTest, InAFixedZone) {
  // 2026-03-02 is a Monday.
  const struct {
    const char* label;
    ProjectJob job;
    base::TimePoint now;
    bool want;
  } cases[] = {
      {"daily at its minute, never run", job("daily", "08:30"), local(2026, 3, 2, 8, 30, 5), true},
      {"daily a minute later", job("daily", "08:30"), local(2026, 3, 2, 8, 31), false},
      {"daily, already run this minute", job("daily", "08:30", utc(local(2026, 3, 2, 8, 30, 20))),
       local(2026, 3, 2, 8, 30, 40), false},
      {"daily, run by hand earlier that day", job("daily", "08:30", utc(local(2026, 3, 2, 7, 0))),
       local(2026, 3, 2, 8, 30), false},
      {"daily, run yesterday", job("daily", "08:30", utc(local(2026, 3, 1, 8, 30, 20))),
       local(2026, 3, 2, 8, 30), true},
      {"daily, run yesterday at 23:50 local", job("daily", "08:30", "2026-03-01T15:50:00Z"),
       local(2026, 3, 2, 8, 30), true},
      // Dates are compared in local time, never in UTC: 23:50 local on the
      // 1st and 00:10 local on the 2nd are both the 1st in UTC ...
      {"daily, run at 23:50 local, due at 00:10 local",
       job("daily", "00:10", "2026-03-01T15:50:00Z"), local(2026, 3, 2, 0, 10), true},
      // ... and 07:00 local on the 2nd is still the 1st in UTC.
      {"daily, run at 07:00 local today", job("daily", "08:30", "2026-03-01T23:00:00Z"),
       local(2026, 3, 2, 8, 30), false},
      {"an unreadable last run counts as never run", job("daily", "08:30", "yesterday"),
       local(2026, 3, 2, 8, 30), true},
      {"weekly on its day and minute", job("weekly", "mon:09:00"), local(2026, 3, 2, 9, 0), true},
      {"weekly on another day", job("weekly", "mon:09:00"), local(2026, 3, 3, 9, 0), false},
      {"weekly at another minute", job("weekly", "mon:09:00"), local(2026, 3, 2, 9, 1), false},
      {"weekly 0 is Sunday", job("weekly", "0:09:00"), local(2026, 3, 1, 9, 0), true},
      {"weekly 7 is Sunday", job("weekly", "7:09:00"), local(2026, 3, 1, 9, 0), true},
      {"weekly sun is Sunday", job("weekly", "sun:09:00"), local(2026, 3, 1, 9, 0), true},
      {"weekly, already run today", job("weekly", "sun:09:00", utc(local(2026, 3, 1, 9, 0, 1))),
       local(2026, 3, 1, 9, 0, 30), false},
      {"weekly, run last week", job("weekly", "sun:09:00", utc(local(2026, 2, 22, 9, 0, 1))),
       local(2026, 3, 1, 9, 0, 30), true},
      {"weekly without a colon", job("weekly", "sun"), local(2026, 3, 1, 9, 0), false},
      {"interval, created 5 h ago", job("interval_hours", "6", "", utc(local(2026, 3, 2, 3, 0))),
       local(2026, 3, 2, 8, 0), false},
      {"interval, created 7 h ago", job("interval_hours", "6", "", utc(local(2026, 3, 2, 1, 0))),
       local(2026, 3, 2, 8, 0), true},
      {"interval, run 6 h ago", job("interval_hours", "6", utc(local(2026, 3, 2, 2, 0))),
       local(2026, 3, 2, 8, 0), true},
      {"interval, run 5 h 59 min ago", job("interval_hours", "6", utc(local(2026, 3, 2, 2, 1))),
       local(2026, 3, 2, 8, 0), false},
      {"interval counts from the last run, not creation",
       job("interval_hours", "6", utc(local(2026, 3, 2, 7, 0)), utc(local(2026, 1, 1, 0, 0))),
       local(2026, 3, 2, 8, 0), false},
      {"interval, creation time unreadable", job("interval_hours", "6", "", "?"),
       local(2026, 3, 2, 8, 0), true},
      {"interval 0 is never due", job("interval_hours", "0", "", "?"), local(2026, 3, 2, 8, 0),
       false},
      {"interval not a number", job("interval_hours", "abc", "", "?"), local(2026, 3, 2, 8, 0),
       false},
      {"manual", job("manual", ""), local(2026, 3, 2, 8, 30), false},
      {"manual with an expression", job("manual", "08:30"), local(2026, 3, 2, 8, 30), false},
      {"a kind in upper case is not known", job("DAILY", "08:30"), local(2026, 3, 2, 8, 30), false},
  };
  // Interval jobs measure elapsed time from the last run, or from creation if there was none. With
  // an interval of 6, exactly 6 hours is due and 5 hours 59 minutes is not. If neither time can be
  // read the job is due at once, but an interval of 0 or one that is not a number is never due.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The kind is matched exactly as stored, so DAILY is never due; the check relies on
    // NormalizeSchedule having run before the job was saved.
    EXPECT_EQ(IsProjectJobDue(c.now, kShanghai, c.job), c.want);
  }
}

TEST(IsProjectJobDueTest, DisabledJobIsNeverDue) {
  ProjectJob j = job("daily", "08:30");
  j.Enabled = false;
  // At this minute the same job would be due if it were enabled, so the flag alone decides.
  EXPECT_FALSE(IsProjectJobDue(local(2026, 3, 2, 8, 30), kShanghai, j));
  // With no last run and an unreadable creation time, this job would be due at once if it were
  // enabled.
  ProjectJob interval = job("interval_hours", "1", "", "?");
  interval.Enabled = false;
  EXPECT_FALSE(IsProjectJobDue(local(2026, 3, 2, 8, 30), kShanghai, interval));
}

}  // namespace
}  // namespace orvi::store
