/*
 * Turns a period type and an optional key into a review period with start, end, uniform key and
 * title, and picks a short summary out of a review's text. NormalizeReviewPeriod cleans its input
 * and hands it to daily, weekly or monthly, where an empty key means the period that contains the
 * given moment in the given zone. These work on civil dates or day numbers and turn to the zone
 * for the instants; bad input throws orvi::Error with the message for its type.
 * ExtractReviewSummary is independent of this and works line by line. No state is kept between
 * calls.
 */
#include "store/review_periods.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace orvi::store {
namespace {

constexpr char kTypeMessage[] = "无效的复盘周期类型，仅支持 daily / weekly / monthly";
constexpr char kDailyMessage[] = "日复盘日期格式需为 YYYY-MM-DD";
constexpr char kWeeklyMessage[] = "周复盘周期格式需为 YYYY-Www（例如 2026-W51）";
constexpr char kMonthlyMessage[] = "月度复盘格式需为 YYYY-MM（例如 2026-12）";

// Counted in runes, not bytes, so Chinese text gets the same length as Latin text and no character
// is split.
constexpr std::size_t kSummaryRunes = 90;

// Day of the week with Monday 1 .. Sunday 7.
int isoWeekday(long long days) {
  const base::CivilTime c = base::CivilFromDays(days);
  const int wd = base::Weekday(c.year, c.month, c.day);
  // Weekday gives 0 for Sunday; only that value has to change for the week to start on Monday.
  return wd == 0 ? 7 : wd;
}

// Goes through the civil date, so the result is local midnight even when the zone's offset differs
// from that of neighbouring days.
base::TimePoint midnight(long long days, const base::Zone& zone) {
  base::CivilTime c = base::CivilFromDays(days);
  c.hour = c.minute = c.second = 0;
  return zone.FromCivil(c);
}

std::string monthDay(long long days) {
  const base::CivilTime c = base::CivilFromDays(days);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d-%02d", c.month, c.day);
  return buf;
}

// Pads the week, so a key typed as "2026-W5" comes back as "2026-W05".
std::string weekKey(long long year, long long week) {
  char buf[64];  // room for any two long longs, so nothing is ever cut
  std::snprintf(buf, sizeof buf, "%04lld-W%02lld", year, week);
  return buf;
}

// A decimal integer at `pos` the way a scanf-style %d reads one: blanks
// skipped (a line feed ends the reading), an optional sign, then digits.
// None on no digits or overflow; `pos` is left after the digits.
std::optional<long long> scanInt(std::string_view s, std::size_t& pos) {
  while (pos < s.size()) {
    std::size_t next = pos;
    const char32_t c = base::DecodeRune(s, next);
    if (c == '\n' || !base::IsSpace(c)) break;
    // Moves on only past a blank, so the first other character is still there for the sign and
    // digit checks.
    pos = next;
  }
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    negative = s[pos] == '-';
    ++pos;
  }
  const std::size_t first = pos;
  long long value = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    // Tested before multiplying, since signed overflow is undefined. With 922337203685477580 read
    // so far, a 7 still fits and an 8 is refused. The value never exceeds INT64_MAX, so negating
    // it below cannot overflow.
    if (value > (INT64_MAX - (s[pos] - '0')) / 10) return std::nullopt;
    value = value * 10 + (s[pos] - '0');
    ++pos;
  }
  if (pos == first) return std::nullopt;
  return negative ? -value : value;
}

// "%d-W%d" from the start of the key; what follows the week is ignored.
bool scanWeekKey(std::string_view key, long long& year, long long& week) {
  std::size_t pos = 0;
  std::optional<long long> y = scanInt(key, pos);
  // In "2026-W07" the first number ends at position 4 and the second starts at 6. The W must be a
  // capital, as NormalizeReviewPeriod lowercases the type but not the key.
  if (!y || key.substr(pos, 2) != "-W") return false;
  pos += 2;
  std::optional<long long> w = scanInt(key, pos);
  if (!w) return false;
  year = *y;
  week = *w;
  return true;
}

// Strictly "YYYY-MM" with a real month.
std::optional<base::CivilTime> parseMonth(std::string_view s) {
  // The length check comes first because the fixed indexes below rely on it. The day is not set
  // here; monthly does that.
  if (s.size() != 7 || s[4] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  base::CivilTime c;
  c.year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  c.month = (s[5] - '0') * 10 + (s[6] - '0');
  if (c.month < 1 || c.month > 12) return std::nullopt;
  return c;
}

ReviewPeriod daily(std::string_view key, base::TimePoint now, const base::Zone& zone) {
  long long days = 0;
  if (key.empty()) {
    const base::CivilTime c = zone.ToCivil(now);
    days = base::DaysFromCivil(c.year, c.month, c.day);
  } else {
    std::optional<base::CivilTime> c = base::ParseDate(key);
    if (!c) throw orvi::Error(kDailyMessage);
    days = base::DaysFromCivil(c->year, c->month, c->day);
  }
  ReviewPeriod p;
  p.Type = "daily";
  p.Start = midnight(days, zone);
  p.End = p.Start + std::chrono::hours(24);
  // Rebuilt from the start instead of copied from the input, so given and defaulted keys have one
  // form.
  p.Key = base::LocalDate(p.Start, zone);
  p.Title = "日复盘 · " + p.Key;
  return p;
}

ReviewPeriod weekly(std::string_view key, base::TimePoint now, const base::Zone& zone) {
  long long monday = 0;
  long long year = 0;
  long long week = 0;
  if (key.empty()) {
    const base::CivilTime c = zone.ToCivil(now);
    const long long today = base::DaysFromCivil(c.year, c.month, c.day);
    // Steps back to Monday: a Wednesday is day 3, so it goes back 2 days.
    monday = today - (isoWeekday(today) - 1);
    // The ISO year is the year of the week's Thursday.
    const long long thursday = monday + 3;
    const base::CivilTime t = base::CivilFromDays(thursday);
    year = t.year;
    // Days since 1 January in whole weeks, plus one. For Monday 2025-12-29 the Thursday is
    // 2026-01-01, so the result is 0 / 7 + 1 = 1 and the key is 2026-W01, although the week starts
    // in 2025.
    week = (thursday - base::DaysFromCivil(t.year, 1, 1)) / 7 + 1;
  } else {
    // The key names a four-digit year; larger ones would also run past what
    // the civil-date helpers hold.
    if (!scanWeekKey(key, year, week) || year < 2000 || year > 9999 || week < 1 || week > 53) {
      throw orvi::Error(kWeeklyMessage);
    }
    // 4 January lies in ISO week 1 of every year. In 2026 it is a Sunday, so week 1 starts 6 days
    // earlier, on 2025-12-29, and week 2 on 2026-01-05.
    const long long jan4 = base::DaysFromCivil(static_cast<int>(year), 1, 4);
    monday = jan4 - (isoWeekday(jan4) - 1) + 7 * (week - 1);
  }
  ReviewPeriod p;
  p.Type = "weekly";
  p.Key = weekKey(year, week);
  p.Start = midnight(monday, zone);
  p.End = midnight(monday + 7, zone);
  // The title names the Sunday as the last day, while End is the midnight after it. 2026-W02 shows
  // 01-05 ~ 01-11.
  p.Title = "周复盘 · " + p.Key + "（" + monthDay(monday) + " ~ " + monthDay(monday + 6) + "）";
  return p;
}

ReviewPeriod monthly(std::string_view key, base::TimePoint now, const base::Zone& zone) {
  base::CivilTime first;
  if (key.empty()) {
    first = zone.ToCivil(now);
  } else {
    std::optional<base::CivilTime> c = parseMonth(key);
    if (!c) throw orvi::Error(kMonthlyMessage);
    first = *c;
  }
  // Has to come before the copy into next: from 31 January, raising only the month would give 31
  // February.
  first.day = 1;
  first.hour = first.minute = first.second = 0;
  base::CivilTime next = first;
  // December becomes month 13 and wraps, so 2026-12 ends at the start of 2027-01-01.
  if (++next.month > 12) {
    next.month = 1;
    ++next.year;
  }
  ReviewPeriod p;
  p.Type = "monthly";
  p.Start = zone.FromCivil(first);
  p.End = zone.FromCivil(next);
  p.Key = base::LocalDate(p.Start, zone).substr(0, 7);
  p.Title = "月度复盘 · " + p.Key;
  return p;
}

// The line without its leading run of heading, list and quote marks.
std::string stripMarks(std::string_view line) {
  // Owns the text that rest points into, so it must live until the return.
  std::string trimmed = base::TrimSpace(line);
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    if (rest[0] == '#' || rest[0] == '-' || rest[0] == '*' || rest[0] == '>' || rest[0] == ' ') {
      rest.remove_prefix(1);
    } else if (base::StartsWith(rest, "•")) {
      // The bullet takes several bytes in UTF-8, so it is removed by its full size. Marks may be
      // mixed, but only leading ones go: "## - **Done**" gives "Done**".
      rest.remove_prefix(std::string_view("•").size());
    } else {
      break;
    }
  }
  return base::TrimSpace(rest);
}

std::string cutSummary(const std::string& text) {
  if (base::RuneCount(text) <= kSummaryRunes) return text;
  // The ellipsis comes on top of the limit, so a cut summary has 91 runes.
  return base::TruncateRunes(text, kSummaryRunes) + "…";
}

}  // namespace

// Matches exactly, so "Weekly" is false here although NormalizeReviewPeriod accepts it.
bool IsReviewPeriodType(std::string_view type) {
  return type == "daily" || type == "weekly" || type == "monthly";
}

ReviewPeriod NormalizeReviewPeriod(std::string_view type, std::string_view key, base::TimePoint now,
                                   const base::Zone& zone) {
  const std::string t = base::ToLower(base::TrimSpace(type));
  // A key of blanks becomes empty and so selects the current period.
  const std::string k = base::TrimSpace(key);
  if (t == "daily") return daily(k, now, zone);
  if (t == "weekly") return weekly(k, now, zone);
  if (t == "monthly") return monthly(k, now, zone);
  throw orvi::Error(kTypeMessage);
}

std::string ExtractReviewSummary(std::string_view content) {
  std::size_t start = 0;
  // The equal case lets empty content, or the empty piece after a final line feed, run once; end +
  // 1 then passes the size and stops the loop.
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string line = stripMarks(content.substr(start, end - start));
    // The first line with at least 8 runes wins, so short headings such as "# Today" are passed
    // over.
    if (base::RuneCount(line) > 7) return cutSummary(line);
    start = end + 1;
  }
  // With no line long enough, the whole text is used with its marks and line breaks kept; blank
  // content gives an empty summary.
  return cutSummary(base::TrimSpace(content));
}

}  // namespace orvi::store
