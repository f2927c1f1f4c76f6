/*
 * Turns schedule text into its stored form and decides from that form whether a job is due.
 * NormalizeSchedule refuses bad input by throwing a message that fits the mistake, while
 * IsProjectJobDue reads stored expressions with some of the same helpers and answers false when
 * one cannot be used. Daily and weekly checks compare clock text for equality, so they rely on the
 * two-digit HH:MM that normalizing enforces. Nothing is remembered between calls; the last run
 * comes from the job record.
 */
#include "store/job_schedule.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/text.h"

namespace orvi::store {
namespace {

constexpr char kDefaultDaily[] = "08:30";
constexpr int kMaxIntervalHours = 168;

constexpr char kBadDaily[] = "每日定时格式应为 HH:MM（例如 08:30）";
constexpr char kBadWeekly[] = "每周定时格式应为 mon:09:00（mon~sun）";
constexpr char kBadWeekday[] = "每周星期标识需为 mon/tue/wed/thu/fri/sat/sun";
constexpr char kBadWeeklyTime[] = "每周定时时间格式应为 HH:MM（例如 mon:09:00）";
constexpr char kBadInterval[] = "间隔小时数需为 1~168 之间的整数";
constexpr char kBadKind[] = "不支持的调度类型（仅支持 daily / weekly / interval_hours / manual）";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Exactly "HH:MM" from 00:00 to 23:59, two digits each.
bool isClockTime(std::string_view s) {
  // The length is checked first, so every index used below exists.
  if (s.size() != 5 || s[2] != ':') return false;
  for (std::size_t i : {0, 1, 3, 4}) {
    if (!isDigit(s[i])) return false;
  }
  const int hours = (s[0] - '0') * 10 + (s[1] - '0');
  const int minutes = (s[3] - '0') * 10 + (s[4] - '0');
  // "08:30" gives 8 and 30 and passes; "24:00" has the right shape but is refused here.
  return hours <= 23 && minutes <= 59;
}

// A decimal integer with an optional sign and no blanks. Numbers too large
// for any schedule read as none, which both callers treat as unusable.
std::optional<long long> parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr long long kLimit = 1'000'000'000'000LL;
  long long value = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after each digit, so the value stays below the limit before the next multiplication
    // and cannot overflow.
    if (value >= kLimit) return std::nullopt;
  }
  return negative ? -value : value;
}

// The text before and after the first ":"; std::nullopt without one.
std::optional<std::pair<std::string, std::string>> splitAtColon(const std::string& s) {
  // Only the first colon splits, so "mon:09:00" gives "mon" and "09:00" with the clock time whole.
  const std::size_t colon = s.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(s.substr(0, colon), s.substr(colon + 1));
}

std::string clockOf(const base::CivilTime& c) {
  // Dropping the first 11 characters leaves the clock part, which the due checks compare with
  // HH:MM.
  return base::FormatMinute(c).substr(11);
}

}  // namespace

JobSchedule NormalizeSchedule(std::string_view raw_kind, std::string_view raw_expr) {
  const std::string kind = base::ToLower(base::TrimSpace(raw_kind));
  const std::string expr = base::TrimSpace(raw_expr);
  if (kind.empty() || kind == "daily") {
    std::string time = expr.empty() ? kDefaultDaily : expr;
    if (!isClockTime(time)) throw orvi::Error(kBadDaily);
    return {"daily", std::move(time)};
  }
  // Any expression given with a manual schedule is dropped, not refused.
  if (kind == "manual") return {"manual", ""};
  if (kind == "weekly") {
    const auto parts = splitAtColon(base::ToLower(expr));
    if (!parts) throw orvi::Error(kBadWeekly);
    if (!ParseWeekdayToken(parts->first)) throw orvi::Error(kBadWeekday);
    if (!isClockTime(parts->second)) throw orvi::Error(kBadWeeklyTime);
    // The day token is kept as written, so "1:09:00" and "mon:09:00" are stored differently though
    // both mean Monday.
    return {"weekly", parts->first + ":" + parts->second};
  }
  if (kind == "interval_hours") {
    const std::optional<long long> hours = parseInteger(expr);
    if (!hours || *hours < 1 || *hours > kMaxIntervalHours) throw orvi::Error(kBadInterval);
    // Writing the parsed number back removes a plus sign and leading zeros: "+024" is stored as
    // "24".
    return {"interval_hours", std::to_string(*hours)};
  }
  throw orvi::Error(kBadKind);
}

std::optional<int> ParseWeekdayToken(std::string_view raw) {
  static constexpr std::array<std::pair<std::string_view, int>, 15> kTokens = {{
      {"sun", 0},
      {"0", 0},
      {"7", 0},
      {"mon", 1},
      {"1", 1},
      {"tue", 2},
      {"2", 2},
      {"wed", 3},
      {"3", 3},
      {"thu", 4},
      {"4", 4},
      {"fri", 5},
      {"5", 5},
      {"sat", 6},
      {"6", 6},
  }};
  const std::string token = base::ToLower(base::TrimSpace(raw));
  for (const auto& [name, day] : kTokens) {
    if (token == name) return day;
  }
  return std::nullopt;
}

std::string NormalizeNotifyChannels(std::string_view raw) {
  std::string channels = base::ToLower(base::TrimSpace(raw));
  for (std::string_view known : {"all", "none", "slack", "feishu", "wechat", "telegram"}) {
    if (channels == known) return channels;
  }
  // Unlike a bad schedule, an unknown or blank value is replaced and not refused.
  return "all";
}

bool IsProjectJobDue(base::TimePoint now, const base::Zone& zone, const ProjectJob& job) {
  if (!job.Enabled) return false;
  std::optional<base::TimePoint> last;
  if (const std::string stamp = base::TrimSpace(job.LastRunAt); !stamp.empty()) {
    // A stamp that does not parse leaves `last` empty, so the job is treated as never having run.
    last = base::ParseRFC3339(stamp);
  }
  const base::CivilTime local = zone.ToCivil(now);
  // Dates are compared in local time: a run at 23:50 yesterday may carry
  // today's UTC date.
  auto ranToday = [&] { return last && base::LocalDate(*last, zone) == base::FormatDate(local); };

  if (job.ScheduleKind == "daily") {
    // The minute must match exactly, so a missed one is not made up: at 08:31 a job set for 08:30
    // is no longer due that day.
    return clockOf(local) == job.ScheduleExpr && !ranToday();
  }
  if (job.ScheduleKind == "weekly") {
    const auto parts = splitAtColon(base::ToLower(job.ScheduleExpr));
    if (!parts) return false;
    const std::optional<int> day = ParseWeekdayToken(parts->first);
    return day && *day == base::Weekday(local.year, local.month, local.day) &&
           clockOf(local) == parts->second && !ranToday();
  }
  if (job.ScheduleKind == "interval_hours") {
    const std::optional<long long> hours = parseInteger(job.ScheduleExpr);
    // A stored expression may not have been normalized, so it is checked again; zero or negative
    // hours would otherwise make the job due on every call.
    if (!hours || *hours <= 0) return false;
    std::optional<base::TimePoint> since = last;
    if (!since) {
      since = base::ParseRFC3339(job.CreatedAt);
      // With neither a usable last run nor a readable creation time there is nothing to wait from,
      // so the job is due at once.
      if (!since) return true;
    }
    // Fractions of a second are cut off: for 2 hours, 7199.9 seconds count as 7199 and fall short
    // of 7200. A start in the future gives a negative count, which is not due.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *since);
    return elapsed.count() >= *hours * 3600;
  }
  return false;
}

}  // namespace orvi::store
