/*
 * Pins down how the time library formats and parses timestamps, does calendar arithmetic and
 * converts between UTC instants and local civil time. Most tests walk a table of literal cases;
 * the calendar test instead compares half a million days with std::chrono, and round trips feed
 * one function's result into its inverse. Two small builders, one for UTC instants and one for
 * civil fields, supply inputs and expected values. The clock override, the zone override and the
 * TZ variable are process-wide state, so fixtures and a scoped guard put them back after use.
 */
#include "base/time.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace orvi::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// An instant given in UTC.
TimePoint Utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  // The date goes through std::chrono rather than the library under test, so a mistake in the
  // library's own calendar code cannot hide in the expected values. The parts are not checked
  // here; callers pass real dates.
  const std::chrono::sys_days day{std::chrono::year{y} / std::chrono::month{mo} /
                                  std::chrono::day{d}};
  return TimePoint(day) + hours(h) + minutes(mi) + seconds(s);
}

// Copies the fields unchecked, which lets tests build values such as minute 60 or 29 February 2026
// to see how conversions carry them.
CivilTime Civil(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  CivilTime c;
  c.year = y;
  c.month = mo;
  c.day = d;
  c.hour = h;
  c.minute = mi;
  c.second = s;
  return c;
}

// Sets the clock for one test and goes back to the system clock after it.
class ClockTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, so a stopped clock cannot leak into the next
  // test.
  void TearDown() override { SetNowForTest(std::nullopt); }
};

// Sets TZ for one test (with tzset) and restores it after.
class ScopedTZ {
 public:
  // Members are initialised before the constructor body, so TZ already has its new value when
  // tzset reads it.
  explicit ScopedTZ(const std::string& tz) : env_("TZ", tz) { tzset(); }

 private:
  // The second tzset has to live in a member. A destructor body on ScopedTZ would run before env_
  // is destroyed and would read the temporary TZ again.
  struct Restore {
    ~Restore() { tzset(); }
  };
  Restore restore_;  // destroyed after env_, so tzset sees the restored TZ
  orvi::testing::ScopedEnv env_;
};

// ---- The clock ----------------------------------------------------------------

TEST_F(ClockTest, SystemClockByDefault) {
  // Now() is bracketed by two direct readings, so no tolerance is needed. The test does rely on
  // the system clock not being set back between them.
  const auto before = std::chrono::system_clock::now();
  const auto now = Now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST_F(ClockTest, SetAndReset) {
  const TimePoint t = Utc(2026, 3, 1, 8, 30, 0);
  SetNowForTest(t);
  EXPECT_EQ(Now(), t);
  EXPECT_EQ(Now(), t);  // a set clock stands still
  EXPECT_EQ(NowISO(), "2026-03-01T08:30:00Z");
  // One and a half seconds past 08:30:00 prints as 08:30:01: the fraction is cut, not rounded up
  // to 02.
  SetNowForTest(t + milliseconds(1500));
  EXPECT_EQ(NowISO(), "2026-03-01T08:30:01Z");
  SetNowForTest(std::nullopt);
  // The real time is unknown here, so the reset is shown by a loose lower bound and by the set
  // value being gone.
  EXPECT_GT(Now(), Utc(2020, 1, 1));
  EXPECT_NE(Now(), t + milliseconds(1500));
}

TEST_F(ClockTest, SettingWhileOtherThreadsReadIsSafe) {
  // The readers accept just these two instants. Any other value would mean a half-written time or
  // a fall back to the system clock.
  const TimePoint a = Utc(2026, 1, 1);
  const TimePoint b = Utc(2027, 1, 1);
  // Must come before the readers start, or they could see the system time and count it as odd.
  SetNowForTest(a);
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    // The lambda captures locals by reference, so the threads have to be joined before the test
    // returns.
    readers.emplace_back([&] {
      while (!stop.load()) {
        const TimePoint t = Now();
        // Readers only count bad values; the main thread asserts once, after the joins.
        if (t != a && t != b) ++odd;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) SetNowForTest(i % 2 ? a : b);
  // Has to precede the joins, since each reader loops until it sees this flag.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(odd.load(), 0);
}

// ---- RFC 3339 -------------------------------------------------------------------

struct FormatCase {
  TimePoint t;
  std::string want;
};

TEST(FormatRFC3339Test, Table) {
  // Covers both sides of 1970, a leap day and a carry into a new century. The year 2262 lies close
  // to the end of what a signed 64-bit count of nanoseconds from 1970 can hold.
  const std::vector<FormatCase> cases = {
      {TimePoint{}, "1970-01-01T00:00:00Z"},
      {Utc(2026, 3, 1, 8, 30, 0), "2026-03-01T08:30:00Z"},
      {Utc(2026, 3, 1, 8, 30, 0) + milliseconds(999), "2026-03-01T08:30:00Z"},  // cut to the second
      {Utc(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59Z"},
      {Utc(1999, 12, 31, 23, 59, 59) + seconds(1), "2000-01-01T00:00:00Z"},
      {TimePoint{} - seconds(1), "1969-12-31T23:59:59Z"},
      {TimePoint{} - milliseconds(1), "1969-12-31T23:59:59Z"},  // rounded down, not to zero
      {Utc(2262, 1, 1), "2262-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t), c.want);
}

struct ParseCase {
  std::string text;
  TimePoint want;
};

TEST(ParseRFC3339Test, ValidTable) {
  const TimePoint base = Utc(2026, 3, 1, 8, 30, 0);
  // An offset is subtracted from the written time to reach UTC: 14:00 at +05:30 is 08:30Z. With a
  // negative offset the time moves forward, so 29 February 23:59:59 at -23:59 becomes 1 March
  // 23:58:59Z.
  const std::vector<ParseCase> cases = {
      {"2026-03-01T08:30:00Z", base},
      {"2026-03-01t08:30:00z", base},
      {"2026-03-01 08:30:00Z", base},
      {"2026-03-01T08:30:00.5Z", base + milliseconds(500)},
      {"2026-03-01T08:30:00.000Z", base},
      {"2026-03-01T08:30:00.123456789Z", base + nanoseconds(123456789)},
      {"2026-03-01T08:30:00.1234567891Z", base + nanoseconds(123456789)},  // past ns: dropped
      {"2026-03-01T16:30:00+08:00", base},
      {"2026-03-01T00:30:00-08:00", base},
      {"2026-03-01T14:00:00+05:30", base},
      {"2026-03-01T08:30:00+00:00", base},
      {"2026-03-01T08:30:00-00:00", base},
      {"2026-03-01T08:30:00.25+08:00", base - hours(8) + milliseconds(250)},
      {"2026-03-01T00:30:00+08:00", Utc(2026, 2, 28, 16, 30, 0)},  // back across midnight
      {"2024-02-29T12:00:00Z", Utc(2024, 2, 29, 12)},
      {"2024-02-29T23:59:59-23:59", Utc(2024, 3, 1, 23, 58, 59)},
      {"1970-01-01T00:00:00Z", TimePoint{}},
      {"1969-12-31T23:59:59Z", TimePoint{} - seconds(1)},
      {"1969-12-31T23:59:59.5Z", TimePoint{} - milliseconds(500)},
      {"2000-01-01T00:00:00Z", Utc(2000, 1, 1)},
  };
  for (const auto& c : cases) {
    const auto got = ParseRFC3339(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences the optional, which is
    // undefined when it is empty.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseRFC3339Test, InvalidTable) {
  // Fields need their exact width and separators, and nothing may come before or after the text.
  // Offsets are bounded like a time of day: +24:00 and +08:60 fail, while -23:59 is accepted in
  // the valid table. 1900 has no 29 February because it divides by 100 but not by 400.
  const std::vector<std::string> cases = {
      "",
      "2026-02-30T00:00:00Z",  // no such day
      "2025-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-00-10T00:00:00Z",
      "2026-03-00T00:00:00Z",
      "2026-03-01 08:30",     // no seconds, no zone
      "2026-03-01T08:30:00",  // missing zone
      "2026-03-01T08:30Z",    // no seconds
      "2026-03-01",
      "2026-03-01T24:00:00Z",
      "2026-03-01T23:60:00Z",
      "2026-03-01T23:59:60Z",   // leap seconds are not taken
      "2026-03-01T08:30:00.Z",  // a point without digits
      "2026-03-01T08:30:00,5Z",
      "2026-03-01T08:30:00+0800",
      "2026-03-01T08:30:00+08",
      "2026-03-01T08:30:00+8:00",
      "2026-03-01T08:30:00+24:00",
      "2026-03-01T08:30:00+08:60",
      "2026-03-01T08:30:00Zjunk",
      "2026-03-01T08:30:00Z ",
      " 2026-03-01T08:30:00Z",
      "2026-03-01T08:30:00 Z",
      "2026-03-01T08:30:00UTC",
      "2026-3-01T08:30:00Z",
      "2026-03-1T08:30:00Z",
      "26-03-01T08:30:00Z",
      "+2026-03-01T08:30:00Z",
      "2026-03-01X08:30:00Z",
      "2026-03-01T8:30:00Z",
      "2026-03-01T08:3:00Z",
      "2026-03-01T08:30:-1Z",
      "2026/03/01T08:30:00Z",
      "2026-03-01T08-30-00Z",
      "２０２６-03-01T08:30:00Z",  // full-width digits
      "9999-12-31T23:59:59Z",      // beyond what TimePoint holds
      "1000-01-01T00:00:00Z",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
  }
}

TEST(ParseRFC3339Test, RoundTrips) {
  // Every formatted instant reads back to itself.
  for (long long s = -2'000'000'000LL; s <= 7'000'000'000LL; s += 9'876'543) {
    // Whole seconds only, since formatting drops fractions and the equality below would fail. The
    // step is 114 days plus 7:29:03, so the time of day shifts along with the date, from 1906 to
    // 2191.
    const TimePoint t{seconds(s)};
    const std::string text = FormatRFC3339(t);
    const auto back = ParseRFC3339(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(*back, t) << text;
  }
  // Canonical texts format back to themselves.
  for (const char* text : {"2026-03-01T08:30:00Z", "2024-02-29T00:00:00Z", "1999-12-31T23:59:59Z",
                           "1970-01-01T00:00:00Z", "2100-02-28T12:34:56Z"}) {
    const auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(FormatRFC3339(*t), text);
  }
  // Offsets and fractions read to the same instant as the UTC text.
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("2026-03-01T08:30:00.999+08:00")), "2026-03-01T00:30:00Z");
}

// ---- Calendar ----------------------------------------------------------------------

struct WeekdayCase {
  // The expected weekday counts from 0 for Sunday to 6 for Saturday.
  int y, m, d, want;
};

TEST(WeekdayTest, KnownDates) {
  const std::vector<WeekdayCase> cases = {
      {1970, 1, 1, 4},    // Thursday
      {1969, 12, 31, 3},  // Wednesday
      {2000, 1, 1, 6},    // Saturday
      {2000, 2, 29, 2},   // Tuesday
      {2024, 2, 29, 4},   // Thursday
      {2026, 3, 1, 0},    // Sunday
      {2026, 1, 1, 4},    // Thursday
      {1900, 1, 1, 1},    // Monday
      {2001, 9, 11, 2},   // Tuesday
      {2038, 1, 19, 2},   // Tuesday
      {1600, 3, 1, 3},    // Wednesday
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Weekday(c.y, c.m, c.d), c.want) << c.y << "-" << c.m << "-" << c.d;
  }
}

TEST(CalendarTest, AgreesWithChronoOverAWideRange) {
  // Days count from 1970-01-01. The span is more than three full 400-year Gregorian cycles of
  // 146,097 days, and the negative half exercises division that must round down.
  for (long long days = -250'000; days <= 250'000; ++days) {  // 1285 .. 2654
    const std::chrono::sys_days sd{std::chrono::days(days)};
    const std::chrono::year_month_day ymd{sd};
    const CivilTime c = CivilFromDays(days);
    ASSERT_EQ(c.year, static_cast<int>(ymd.year())) << days;
    ASSERT_EQ(c.month, static_cast<int>(static_cast<unsigned>(ymd.month()))) << days;
    ASSERT_EQ(c.day, static_cast<int>(static_cast<unsigned>(ymd.day()))) << days;
    ASSERT_EQ(c.hour, 0);
    // Checks the inverse on the same day. The comparison with chrono above keeps two matching
    // errors from cancelling out.
    ASSERT_EQ(DaysFromCivil(c.year, c.month, c.day), days);
    // c_encoding also numbers Sunday as 0, so the values compare directly.
    ASSERT_EQ(Weekday(c.year, c.month, c.day),
              static_cast<int>(std::chrono::weekday{sd}.c_encoding()));
    ASSERT_TRUE(IsValidDate(c.year, c.month, c.day));
  }
}

TEST(CalendarTest, DaysFromCivilCarriesOutOfRangeFields) {
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(DaysFromCivil(1969, 12, 31), -1);
  // Thirty years of 365 days plus 7 leap days give 10957 for 2000-01-01; 31 days of January and 29
  // of February bring it to 11017.
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(DaysFromCivil(2026, 13, 1), DaysFromCivil(2027, 1, 1));
  EXPECT_EQ(DaysFromCivil(2026, 0, 1), DaysFromCivil(2025, 12, 1));
  // Month 0 is December of the year before, so month -11 is eleven months earlier still: January
  // 2025.
  EXPECT_EQ(DaysFromCivil(2026, -11, 1), DaysFromCivil(2025, 1, 1));
  // Day 0 is the day before the first, here the last day of February.
  EXPECT_EQ(DaysFromCivil(2026, 3, 0), DaysFromCivil(2026, 2, 28));
  EXPECT_EQ(DaysFromCivil(2024, 2, 30), DaysFromCivil(2024, 3, 1));
  EXPECT_EQ(DaysFromCivil(2026, 1, 32), DaysFromCivil(2026, 2, 1));
}

struct DateCase {
  int y, m, d;
  bool want;
};

TEST(CalendarTest, IsValidDateTable) {
  // The strict counterpart to the carrying above: dates that DaysFromCivil would roll over, such
  // as 2026-13-01, are refused here.
  const std::vector<DateCase> cases = {
      {2024, 2, 29, true},  {2025, 2, 29, false},  {1900, 2, 29, false}, {2000, 2, 29, true},
      {2026, 2, 28, true},  {2026, 2, 30, false},  {2026, 4, 30, true},  {2026, 4, 31, false},
      {2026, 12, 31, true}, {2026, 12, 32, false}, {2026, 0, 1, false},  {2026, 13, 1, false},
      {2026, 1, 0, false},  {2026, 1, -1, false},  {2026, 1, 31, true},  {2026, 6, 31, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidDate(c.y, c.m, c.d), c.want) << c.y << "-" << c.m << "-" << c.d;
  }
}

// ---- Zones -------------------------------------------------------------------------

struct ZoneCase {
  TimePoint utc;
  CivilTime local;
};

TEST(ZoneTest, FixedOffsetAcrossMidnightAndLeapDays) {
  // Offsets are in seconds and positive east of UTC, so eight hours is 28800.
  const Zone z = Zone::Fixed(8 * 3600);
  EXPECT_TRUE(z.is_fixed());
  EXPECT_EQ(z.fixed_offset(), 28800);
  const std::vector<ZoneCase> cases = {
      {Utc(2026, 3, 1, 0, 30, 0), Civil(2026, 3, 1, 8, 30, 0)},
      {Utc(2026, 2, 28, 16, 30, 0), Civil(2026, 3, 1, 0, 30, 0)},  // past midnight, into March
      {Utc(2026, 2, 28, 15, 59, 59), Civil(2026, 2, 28, 23, 59, 59)},
      {Utc(2024, 2, 28, 16, 0, 0), Civil(2024, 2, 29, 0, 0, 0)},  // into the leap day
      {Utc(2024, 2, 29, 15, 59, 59), Civil(2024, 2, 29, 23, 59, 59)},
      {Utc(2024, 2, 29, 16, 0, 0), Civil(2024, 3, 1, 0, 0, 0)},   // out of it
      {Utc(2025, 12, 31, 16, 0, 0), Civil(2026, 1, 1, 0, 0, 0)},  // into a new year
      {Utc(1969, 12, 31, 16, 0, 0), Civil(1970, 1, 1, 0, 0, 0)},
      {Utc(1969, 12, 31, 15, 0, 0), Civil(1969, 12, 31, 23, 0, 0)},
  };
  // Each row is checked in both directions, which works because the instants have no fraction for
  // ToCivil to drop.
  for (const auto& c : cases) {
    EXPECT_EQ(z.ToCivil(c.utc), c.local) << FormatRFC3339(c.utc);
    EXPECT_EQ(z.FromCivil(c.local), c.utc) << FormatRFC3339(c.utc);
    EXPECT_EQ(z.OffsetAt(c.utc), 28800);
  }
  // A fraction of a second does not move the civil second.
  EXPECT_EQ(z.ToCivil(Utc(2026, 2, 28, 16, 30, 0) + milliseconds(999)),
            Civil(2026, 3, 1, 0, 30, 0));
  // One millisecond before the epoch rounds down to second -1, and eight hours later that is
  // 07:59:59. Rounding toward zero would give 08:00:00.
  EXPECT_EQ(z.ToCivil(TimePoint{} - milliseconds(1)), Civil(1970, 1, 1, 7, 59, 59));
}

TEST(ZoneTest, FixedNegativeOffset) {
  // Both parts carry the minus sign: -18000 - 1800 = -19800, or -05:30.
  const Zone z = Zone::Fixed(-5 * 3600 - 30 * 60);
  EXPECT_EQ(z.ToCivil(Utc(2026, 3, 1, 3, 0, 0)), Civil(2026, 2, 28, 21, 30, 0));
  // 20:00 plus 5:30 runs past midnight on the leap day and lands on 1 March at 01:30.
  EXPECT_EQ(z.FromCivil(Civil(2024, 2, 29, 20, 0, 0)), Utc(2024, 3, 1, 1, 30, 0));
  EXPECT_EQ(z.OffsetAt(TimePoint{}), -19800);
}

TEST(ZoneTest, FromCivilCarriesAndClamps) {
  const Zone z = Zone::Fixed(0);
  EXPECT_EQ(z.FromCivil(Civil(2026, 2, 28, 23, 60, 0)), Utc(2026, 3, 1, 0, 0, 0));
  EXPECT_EQ(z.FromCivil(Civil(2026, 2, 29, 0, 0, 0)), Utc(2026, 3, 1, 0, 0, 0));
  // Civil times outside the range of TimePoint stop at its ends instead of overflowing.
  EXPECT_EQ(z.FromCivil(Civil(9999, 12, 31, 23, 59, 59)), TimePoint::max());
  EXPECT_EQ(z.FromCivil(Civil(1000, 1, 1)), TimePoint::min());
}

TEST(ZoneTest, LocalFollowsTZ) {
  // POSIX TZ strings count hours west of UTC as positive, hence the minus sign for a zone to the
  // east.
  ScopedTZ tz("CST-8");  // POSIX form: eight hours east of UTC, no tzdata needed
  const Zone z = Zone::Local();
  EXPECT_FALSE(z.is_fixed());
  EXPECT_EQ(z.OffsetAt(Utc(2026, 3, 1)), 28800);
  EXPECT_EQ(z.ToCivil(Utc(2026, 2, 28, 16, 30, 0)), Civil(2026, 3, 1, 0, 30, 0));
  EXPECT_EQ(z.ToCivil(Utc(2024, 2, 28, 16, 0, 0)), Civil(2024, 2, 29, 0, 0, 0));
  EXPECT_EQ(z.FromCivil(Civil(2024, 2, 29, 0, 0, 0)), Utc(2024, 2, 28, 16, 0, 0));
  EXPECT_EQ(z.FromCivil(Civil(2026, 3, 1, 8, 30, 0)), Utc(2026, 3, 1, 0, 30, 0));
  EXPECT_EQ(LocalMinute(Utc(2026, 2, 28, 16, 30, 0), z), "2026-03-01 00:30");
  // mktime carries fields out of range too.
  EXPECT_EQ(z.FromCivil(Civil(2026, 2, 28, 23, 60, 0)), Utc(2026, 2, 28, 16, 0, 0));
}

TEST(ZoneTest, LocalWithDaylightSaving) {
  // Standard time is five hours behind UTC. Daylight time runs from the second Sunday of March to
  // the first Sunday of November, changing at 02:00 by default.
  ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");  // US Eastern rules, no tzdata needed
  const Zone z = Zone::Local();
  EXPECT_EQ(z.OffsetAt(Utc(2026, 1, 15, 12)), -5 * 3600);
  EXPECT_EQ(z.OffsetAt(Utc(2026, 7, 15, 12)), -4 * 3600);
  EXPECT_EQ(z.ToCivil(Utc(2026, 7, 4, 16)), Civil(2026, 7, 4, 12, 0, 0));
  EXPECT_EQ(z.FromCivil(Civil(2026, 7, 4, 12, 0, 0)), Utc(2026, 7, 4, 16));
  EXPECT_EQ(z.FromCivil(Civil(2026, 1, 4, 12, 0, 0)), Utc(2026, 1, 4, 17));
  // 2026-03-08 02:30 does not exist; the C library picks one reading of it.
  const TimePoint gap = z.FromCivil(Civil(2026, 3, 8, 2, 30, 0));
  // Read with the daylight offset of -4 hours, 02:30 is 06:30Z; with the standard -5 it is 07:30Z.
  EXPECT_TRUE(gap == Utc(2026, 3, 8, 6, 30) || gap == Utc(2026, 3, 8, 7, 30)) << FormatRFC3339(gap);
  // 2026-11-01 01:30 happens twice; either is fine.
  const TimePoint twice = z.FromCivil(Civil(2026, 11, 1, 1, 30, 0));
  EXPECT_TRUE(twice == Utc(2026, 11, 1, 5, 30) || twice == Utc(2026, 11, 1, 6, 30))
      << FormatRFC3339(twice);
  // Both candidate instants show 01:30 on the local clock, so this holds whichever was chosen. The
  // gap above gets no such check because no instant shows 02:30 that day.
  EXPECT_EQ(z.ToCivil(twice), Civil(2026, 11, 1, 1, 30, 0));
}

TEST(ZoneTest, LocalRestoresAfterTZ) {
  const char* before = std::getenv("TZ");
  // Copied at once, because changing the environment may invalidate the pointer that getenv
  // returned.
  const std::string saved = before ? before : "";
  {
    ScopedTZ tz("CST-8");
    EXPECT_EQ(Zone::Local().OffsetAt(Utc(2026, 3, 1)), 28800);
    {
      ScopedTZ utc("UTC0");
      EXPECT_EQ(Zone::Local().OffsetAt(Utc(2026, 3, 1)), 0);
      EXPECT_EQ(Zone::Local().ToCivil(Utc(2026, 3, 1, 8, 30)), Civil(2026, 3, 1, 8, 30, 0));
    }
    // Leaving the inner scope must bring back the outer CST-8, not the value from before the test.
    EXPECT_EQ(Zone::Local().OffsetAt(Utc(2026, 3, 1)), 28800);
  }
  const char* after = std::getenv("TZ");
  // Unset and empty both end up as "" in saved, so presence is compared separately.
  EXPECT_EQ(after != nullptr, before != nullptr);
  if (after) {
    EXPECT_EQ(saved, after);
  }
}

class CurrentZoneTest : public ::testing::Test {
 protected:
  // The zone override is global, so it is cleared even if a test stops early.
  void TearDown() override { SetZoneForTest(std::nullopt); }
};

TEST_F(CurrentZoneTest, LocalUnlessSet) {
  EXPECT_FALSE(CurrentZone().is_fixed());
  SetZoneForTest(Zone::Fixed(8 * 3600));
  EXPECT_TRUE(CurrentZone().is_fixed());
  EXPECT_EQ(CurrentZone().fixed_offset(), 28800);
  // 16:30:05Z is 00:30:05 the next day at +08:00, so a helper that ignored the zone would print
  // the wrong date.
  const TimePoint t = Utc(2026, 2, 28, 16, 30, 5);
  EXPECT_EQ(LocalDate(t), "2026-03-01");
  EXPECT_EQ(LocalMinute(t), "2026-03-01 00:30");
  EXPECT_EQ(LocalDateTime(t), "2026-03-01 00:30:05");
  // A zone passed explicitly wins over the one set for the test.
  EXPECT_EQ(LocalDate(t, Zone::Fixed(0)), "2026-02-28");
  SetZoneForTest(std::nullopt);
  EXPECT_FALSE(CurrentZone().is_fixed());
}

// ---- Local texts -------------------------------------------------------------------

TEST(LocalTextTest, FormatsArePadded) {
  EXPECT_EQ(FormatDate(Civil(2026, 3, 1)), "2026-03-01");
  // The seconds are left out, not rounded into the minute.
  EXPECT_EQ(FormatMinute(Civil(2026, 3, 1, 8, 5, 9)), "2026-03-01 08:05");
  EXPECT_EQ(FormatDateTime(Civil(2026, 3, 1, 8, 5, 9)), "2026-03-01 08:05:09");
  EXPECT_EQ(FormatDate(Civil(5, 1, 2)), "0005-01-02");
  EXPECT_EQ(FormatDateTime(Civil(2026, 12, 31, 23, 59, 59)), "2026-12-31 23:59:59");
}

struct DateParseCase {
  std::string text;
  // nullopt marks a text that must be rejected.
  std::optional<CivilTime> want;
};

TEST(LocalTextTest, ParseDateTable) {
  // A parsed date has its time fields at zero, as Civil leaves them. "+026-03-01" has the right
  // length and dashes, so it checks that a sign is not taken as a digit.
  const std::vector<DateParseCase> cases = {
      {"2026-03-01", Civil(2026, 3, 1)},   {"2024-02-29", Civil(2024, 2, 29)},
      {"2000-12-31", Civil(2000, 12, 31)}, {"2026-02-30", std::nullopt},
      {"2025-02-29", std::nullopt},        {"2026-00-01", std::nullopt},
      {"2026-13-01", std::nullopt},        {"2026-03-32", std::nullopt},
      {"2026-03-00", std::nullopt},        {"2026-3-1", std::nullopt},
      {"2026-03-1", std::nullopt},         {"2026-03-01 ", std::nullopt},
      {" 2026-03-01", std::nullopt},       {"2026/03/01", std::nullopt},
      {"20260301", std::nullopt},          {"2026-03-01T00:00", std::nullopt},
      {"2026-03-01 08:30", std::nullopt},  {"2026-03-0a", std::nullopt},
      {"+026-03-01", std::nullopt},        {"", std::nullopt},
  };
  // Comparing whole optionals covers success and rejection alike, with nothing to dereference.
  for (const auto& c : cases) EXPECT_EQ(ParseDate(c.text), c.want) << c.text;
}

TEST(LocalTextTest, ParseMinuteTable) {
  // The format is exactly sixteen characters with one space in the middle; seconds, a T or a
  // second space are refused.
  const std::vector<DateParseCase> cases = {
      {"2026-03-01 08:30", Civil(2026, 3, 1, 8, 30)},
      {"2024-02-29 23:59", Civil(2024, 2, 29, 23, 59)},
      {"2026-01-01 00:00", Civil(2026, 1, 1, 0, 0)},
      {"2026-03-01 24:00", std::nullopt},
      {"2026-03-01 23:60", std::nullopt},
      {"2026-03-01 8:30", std::nullopt},
      {"2026-03-01 08:3", std::nullopt},
      {"2026-03-01T08:30", std::nullopt},
      {"2026-03-01 08:30:00", std::nullopt},
      {"2026-03-01  08:30", std::nullopt},
      {"2026-03-01 08-30", std::nullopt},
      {"2026-02-30 08:30", std::nullopt},
      {"2026-03-01", std::nullopt},
      {"2026-03-01 08:30 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMinute(c.text), c.want) << c.text;
}

TEST(LocalTextTest, ParseAndFormatRoundTrip) {
  for (const char* text : {"2026-03-01 08:30", "2024-02-29 00:00", "1999-12-31 23:59"}) {
    const auto c = ParseMinute(text);
    ASSERT_TRUE(c.has_value()) << text;
    EXPECT_EQ(FormatMinute(*c), text);
    // Goes from civil time to an instant and back with the same +01:00 offset, which has to cancel
    // out.
    EXPECT_EQ(LocalMinute(Zone::Fixed(3600).FromCivil(*c), Zone::Fixed(3600)), text);
  }
}

TEST(UnixMillisTest, Table) {
  EXPECT_EQ(UnixMillis(TimePoint{}), 0);
  EXPECT_EQ(UnixMillis(TimePoint{} + milliseconds(1500)), 1500);
  // 1,999,999 ns falls one short of 2 ms and gives 1: the remainder is dropped.
  EXPECT_EQ(UnixMillis(TimePoint{} + nanoseconds(1'999'999)), 1);
  EXPECT_EQ(UnixMillis(TimePoint{} - milliseconds(1)), -1);
  EXPECT_EQ(UnixMillis(TimePoint{} - nanoseconds(1)), -1);  // rounded down
  // 1 March 2026 is day 20513: 20513 * 86400 + 30600 seconds for 08:30 is 1772353800, times 1000.
  EXPECT_EQ(UnixMillis(Utc(2026, 3, 1, 8, 30, 0)), 1772353800000LL);
}

}  // namespace
}  // namespace orvi::base
