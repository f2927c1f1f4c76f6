#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvi::base {

using TimePoint = std::chrono::system_clock::time_point;
using Seconds = std::chrono::seconds;

// ---- The clock --------------------------------------------------------------

// The current time. Tests may set it; production reads the system clock.
// Thread-safe.
TimePoint Now();

// Sets the time Now() returns; std::nullopt goes back to the system clock.
// Meant for tests.
void SetNowForTest(std::optional<TimePoint> t);

// ---- UTC stamps -------------------------------------------------------------

// RFC 3339 in UTC to the second with the suffix Z, e.g. "2026-03-01T08:30:00Z".
std::string FormatRFC3339(TimePoint t);

// FormatRFC3339(Now()).
std::string NowISO();

// Reads an RFC 3339 time: "YYYY-MM-DDTHH:MM:SS" with an optional fraction and
// a zone "Z", "z" or "+HH:MM" / "-HH:MM" (a lower-case "t" or a blank also
// separates date and time). std::nullopt when it is not such a text, names no
// real date or time (second 60 included) or lies outside what TimePoint holds.
std::optional<TimePoint> ParseRFC3339(std::string_view s);

// ---- Local time ---------------------------------------------------------------

// A civil date and time without a zone.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;

  bool operator==(const CivilTime&) const = default;
};

// Day of the week, 0 = Sunday .. 6 = Saturday.
int Weekday(int year, int month, int day);

// Days since 1970-01-01 of a civil date (negative before it), and back. A
// month or day out of range runs on into the next or previous ones, as with
// mktime.
long long DaysFromCivil(int year, int month, int day);
CivilTime CivilFromDays(long long days);

// Whether the civil date exists (2026-02-30 does not).
bool IsValidDate(int year, int month, int day);

// A time zone: either the process's zone (the TZ variable, through the C
// library) or a fixed offset from UTC. Cheap to copy. Thread-safe.
class Zone {
 public:
  // The process's local zone.
  static Zone Local();
  // A fixed offset east of UTC, in seconds (+08:00 is 28800).
  static Zone Fixed(int offset_seconds);

  // Local civil time of an instant.
  CivilTime ToCivil(TimePoint t) const;
  // Offset east of UTC in seconds in force at an instant.
  int OffsetAt(TimePoint t) const;
  // The instant of a local civil time. For a time that does not exist or is
  // ambiguous in the local zone, the C library's choice (mktime) is taken.
  // Fields out of range run on (minute 60 is the next hour); an instant
  // beyond what TimePoint holds gives TimePoint::min() or max().
  TimePoint FromCivil(const CivilTime& c) const;

  bool is_fixed() const { return fixed_; }
  int fixed_offset() const { return offset_; }

 private:
  Zone(bool fixed, int offset) : fixed_(fixed), offset_(offset) {}
  bool fixed_;
  int offset_;
};

// The zone every local date and time of the system comes from: the process's
// zone unless a test set another.
Zone CurrentZone();
void SetZoneForTest(std::optional<Zone> zone);

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM" and "YYYY-MM-DD HH:MM:SS" of a civil time.
std::string FormatDate(const CivilTime& c);
std::string FormatMinute(const CivilTime& c);
std::string FormatDateTime(const CivilTime& c);

// The same of an instant in a zone (the current zone by default).
std::string LocalDate(TimePoint t, const Zone& zone = CurrentZone());
std::string LocalMinute(TimePoint t, const Zone& zone = CurrentZone());
std::string LocalDateTime(TimePoint t, const Zone& zone = CurrentZone());

// Reads "YYYY-MM-DD" (std::nullopt unless it is exactly that and a real date).
std::optional<CivilTime> ParseDate(std::string_view s);
// Reads "YYYY-MM-DD HH:MM" (std::nullopt unless exactly that and valid).
std::optional<CivilTime> ParseMinute(std::string_view s);

// Unix time in milliseconds.
long long UnixMillis(TimePoint t);

}  // namespace orvi::base
