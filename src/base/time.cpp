/*
 * Converts between instants, calendar fields and text. DaysFromCivil and CivilFromDays do the
 * calendar arithmetic; parsing a stamp goes from digits through CivilTime and UnixFromCivil to
 * MakeTime, and formatting takes the reverse path through FloorSeconds. A Zone either shifts by a
 * fixed offset around that arithmetic or asks the C library for local time. The only shared state
 * is the pair of test overrides for the clock and the zone, each behind its own mutex.
 */
#include "base/time.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <time.h>

namespace orvi::base {
namespace {

using std::chrono::system_clock;

constexpr long long kSecondsPerDay = 86400;

// Rounds down where C++ division rounds toward zero, so times before 1970 land in the right day:
// -1 / 86400 is 0, but FloorDiv gives -1.
long long FloorDiv(long long a, long long b) {
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// For a positive `b` the result is within 0..b-1, also for a negative `a`: FloorMod(-1, 7) is 6.
long long FloorMod(long long a, long long b) {
  return a - FloorDiv(a, b) * b;
}

// The whole seconds of the representable range of TimePoint, kept one second
// away from either end so that a fraction can still be added.
constexpr long long kMaxSeconds =
    std::chrono::duration_cast<Seconds>(TimePoint::duration::max()).count() - 1;
constexpr long long kMinSeconds =
    std::chrono::duration_cast<Seconds>(TimePoint::duration::min()).count() + 1;

// The instant `secs` seconds and `nanos` nanoseconds (0..999999999) after the
// epoch; std::nullopt when TimePoint cannot hold it.
std::optional<TimePoint> MakeTime(long long secs, long long nanos = 0) {
  // Tested before the conversion below, which could overflow when it scales seconds to a finer
  // tick.
  if (secs > kMaxSeconds || secs < kMinSeconds) return std::nullopt;
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(Seconds(secs)) +
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos)));
}

// MakeTime, but the nearest end of the range when out of it.
TimePoint ClampedTime(long long secs) {
  if (auto t = MakeTime(secs)) return *t;
  return secs > 0 ? TimePoint::max() : TimePoint::min();
}

// Half a second before the epoch belongs to second -1; a plain duration_cast would give 0.
long long FloorSeconds(TimePoint t) {
  return std::chrono::floor<Seconds>(t.time_since_epoch()).count();
}

CivilTime CivilFromUnix(long long secs) {
  const long long days = FloorDiv(secs, kSecondsPerDay);
  // Never negative, as `days` was rounded down: for secs -1, days is -1 and rem 86399, which reads
  // 1969-12-31 23:59:59.
  const long long rem = secs - days * kSecondsPerDay;
  CivilTime c = CivilFromDays(days);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

long long UnixFromCivil(const CivilTime& c) {
  return DaysFromCivil(c.year, c.month, c.day) * kSecondsPerDay +
         static_cast<long long>(c.hour) * 3600 + static_cast<long long>(c.minute) * 60 + c.second;
}

// Exactly `n` ASCII digits at `pos`.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // `out` is written only on success. Signs and blanks are refused, as they are not digits.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DD" at the start of `s` (at least 10 bytes long), a real date.
bool ReadDate(std::string_view s, CivilTime& c) {
  // Text after the date is not looked at, so callers check the length or go on reading. On failure
  // `c` may be partly filled.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  if (!Digits(s, 0, 4, c.year) || !Digits(s, 5, 2, c.month) || !Digits(s, 8, 2, c.day)) {
    return false;
  }
  return IsValidDate(c.year, c.month, c.day);
}

// "HH:MM" at `pos`, hours 0..23 and minutes 0..59.
bool ReadHourMinute(std::string_view s, std::size_t pos, int& hour, int& minute) {
  if (pos + 5 > s.size() || s[pos + 2] != ':') return false;
  if (!Digits(s, pos, 2, hour) || !Digits(s, pos + 3, 2, minute)) return false;
  return hour <= 23 && minute <= 59;
}

// Lets Now skip the mutex while no test time is set; `g_now` itself is touched only under the
// lock.
std::atomic<bool> g_now_set{false};
std::mutex g_now_mu;
std::optional<TimePoint> g_now;

std::mutex g_zone_mu;
std::optional<Zone> g_zone;

}  // namespace

// ---- The clock --------------------------------------------------------------

TimePoint Now() {
  if (g_now_set.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_now_mu);
    // Tested again because the override may have been cleared between reading the flag and taking
    // the lock.
    if (g_now) return *g_now;
  }
  return system_clock::now();
}

void SetNowForTest(std::optional<TimePoint> t) {
  std::lock_guard<std::mutex> lock(g_now_mu);
  g_now = t;
  g_now_set.store(t.has_value(), std::memory_order_release);
}

// ---- UTC stamps -------------------------------------------------------------

std::string FormatRFC3339(TimePoint t) {
  const CivilTime c = CivilFromUnix(FloorSeconds(t));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

std::string NowISO() {
  return FormatRFC3339(Now());
}

std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  CivilTime c;
  if (!ReadDate(s, c)) return std::nullopt;
  // ReadDate vouches for ten bytes only; 19 cover the time up to its seconds, so the fixed
  // positions below exist.
  if (s.size() < 19) return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!ReadHourMinute(s, 11, c.hour, c.minute)) return std::nullopt;
  // A leap second, written as 60, is refused.
  if (s[16] != ':' || !Digits(s, 17, 2, c.second) || c.second > 59) return std::nullopt;

  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The worth of the next digit in nanoseconds: ".25" adds 2 * 100000000 and 5 * 10000000. After
    // nine digits it is 0.
    long long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits past nanoseconds add nothing
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  if (pos >= s.size()) return std::nullopt;  // the zone is required
  long long offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int hours = 0;
    int minutes = 0;
    if (!ReadHourMinute(s, pos + 1, hours, minutes)) return std::nullopt;
    // How far the stamp's clock is ahead of UTC, hence subtracted at the end: 12:00+02:00 is 10:00
    // UTC.
    offset = hours * 3600LL + minutes * 60LL;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A well-formed stamp still gives std::nullopt when its instant lies beyond what TimePoint can
  // hold.
  return MakeTime(UnixFromCivil(c) - offset, nanos);
}

// ---- Local time ---------------------------------------------------------------

int Weekday(int year, int month, int day) {
  // 1970-01-01 was a Thursday.
  return static_cast<int>(FloorMod(DaysFromCivil(year, month, day) + 4, 7));
}

// Howard Hinnant's days_from_civil and civil_from_days. A month outside
// 1..12 is carried into the year and a day outside the month runs on into the
// next or previous months, as mktime does.
long long DaysFromCivil(int year, int month, int day) {
  // Month 0 gives -1 here and 12 below: December of the year before.
  long long y = static_cast<long long>(year) + FloorDiv(static_cast<long long>(month) - 1, 12);
  const long long m = FloorMod(static_cast<long long>(month) - 1, 12) + 1;
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  y -= m <= 2 ? 1 : 0;
  const long long era = FloorDiv(y, 400);
  const long long yoe = y - era * 400;                                      // [0, 399]
  // The fraction gives the days before a month counted from March: 31 for April (155 / 5), 61 for
  // May (308 / 5).
  const long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + day - 1;  // day of the year
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;              // day of the era
  // An era of 400 years has 146097 days, and the last number moves day 0 to 1970-01-01: that date
  // has era 4 and doe 135080, together 719468.
  return era * 146097 + doe - 719468;
}

CivilTime CivilFromDays(long long days) {
  const long long z = days + 719468;
  const long long era = FloorDiv(z, 146097);
  const long long doe = z - era * 146097;                                       // [0, 146096]
  // Takes out the leap days passed so far, so that dividing by 365 can't run into the next year.
  // Day 0 has doe 135080, giving (135080 - 92 + 3) / 365 = 369.
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const long long mp = (5 * doy + 2) / 153;                                     // [0, 11]
  CivilTime c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the March start: day 0 has month 1, so 369 + 1600 + 1 gives 1970.
  c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2 ? 1 : 0));
  return c;
}

bool IsValidDate(int year, int month, int day) {
  // The month must be checked before it indexes the table.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int last = kDays[month - 1];
  // Century years are leap only when divisible by 400: 2000 was, 1900 was not.
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) last = 29;
  return day <= last;
}

Zone Zone::Local() {
  return Zone(false, 0);
}

Zone Zone::Fixed(int offset_seconds) {
  return Zone(true, offset_seconds);
}

CivilTime Zone::ToCivil(TimePoint t) const {
  const long long secs = FloorSeconds(t);
  if (fixed_) return CivilFromUnix(secs + offset_);
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  // When the C library can't express the instant, it is shown in UTC.
  if (localtime_r(&tt, &tm) == nullptr) return CivilFromUnix(secs);
  CivilTime c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  return c;
}

int Zone::OffsetAt(TimePoint t) const {
  if (fixed_) return offset_;
  // Reads the local fields as if they were UTC; the difference is the offset. Local 14:00 at 12:00
  // UTC gives 7200.
  return static_cast<int>(UnixFromCivil(ToCivil(t)) - FloorSeconds(t));
}

TimePoint Zone::FromCivil(const CivilTime& c) const {
  if (fixed_) return ClampedTime(UnixFromCivil(c) - offset_);
  struct tm tm {};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // Leaves it to mktime to find out whether summer time applies at that date.
  tm.tm_isdst = -1;
  tm.tm_wday = -1;  // mktime sets it on success
  const time_t tt = mktime(&tm);
  // The result can't signal failure by itself, since -1 is also the valid second before the epoch.
  if (tm.tm_wday == -1) return ClampedTime(UnixFromCivil(c));  // out of the C library's range
  return ClampedTime(static_cast<long long>(tt));
}

Zone CurrentZone() {
  std::lock_guard<std::mutex> lock(g_zone_mu);
  return g_zone ? *g_zone : Zone::Local();
}

// std::nullopt brings back the system's local zone.
void SetZoneForTest(std::optional<Zone> zone) {
  std::lock_guard<std::mutex> lock(g_zone_mu);
  g_zone = zone;
}

std::string FormatDate(const CivilTime& c) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

std::string FormatMinute(const CivilTime& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute);
  return buf;
}

std::string FormatDateTime(const CivilTime& c) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

std::string LocalDate(TimePoint t, const Zone& zone) {
  return FormatDate(zone.ToCivil(t));
}

std::string LocalMinute(TimePoint t, const Zone& zone) {
  return FormatMinute(zone.ToCivil(t));
}

std::string LocalDateTime(TimePoint t, const Zone& zone) {
  return FormatDateTime(zone.ToCivil(t));
}

std::optional<CivilTime> ParseDate(std::string_view s) {
  // ReadDate sets only the date, so the time fields keep their defaults.
  CivilTime c;
  if (s.size() != 10 || !ReadDate(s, c)) return std::nullopt;
  return c;
}

std::optional<CivilTime> ParseMinute(std::string_view s) {
  CivilTime c;
  // The exact length rules out trailing text such as seconds, and only a space may separate date
  // and time, not "T".
  if (s.size() != 16 || !ReadDate(s, c) || s[10] != ' ') return std::nullopt;
  if (!ReadHourMinute(s, 11, c.hour, c.minute)) return std::nullopt;
  return c;
}

// Rounds down like FloorSeconds, so an instant just before the epoch gives -1, not 0.
long long UnixMillis(TimePoint t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace orvi::base
