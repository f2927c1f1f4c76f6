/*
 * Checks how a review type and key become a period with a start, an end and a title, and how a
 * summary line is picked from a review's text. The period tests are tables of cases passed through
 * NormalizeReviewPeriod with a fixed +08:00 zone. One table covers accepted input and the current
 * period used when the key is blank, the other the exact message for each refusal. No store is
 * needed, as the current time and the zone are passed in as arguments.
 */
#include "store/review_periods.h"

#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/time.h"

namespace orvi::store {
namespace {

// An offset from UTC makes local midnight differ from UTC midnight, so bounds worked out in the
// wrong zone fail the comparison.
const base::Zone kEast8 = base::Zone::Fixed(8 * 3600);

base::TimePoint local(int y, int mo, int d, int h = 0, int mi = 0) {
  return kEast8.FromCivil({y, mo, d, h, mi, 0});
}

// The messages are compared in full, so a change of wording in the code under test has to be
// repeated here.
constexpr char kWeekly[] = "周复盘周期格式需为 YYYY-Www（例如 2026-W51）";
constexpr char kDaily[] = "日复盘日期格式需为 YYYY-MM-DD";
constexpr char kMonthly[] = "月度复盘格式需为 YYYY-MM（例如 2026-12）";
constexpr char kType[] = "无效的复盘周期类型，仅支持 daily / weekly / monthly";

TEST(NormalizeReviewPeriodTest, KeysWindowsAndTitles) {
  // Lies far from the keyed periods, so a key that was ignored in favour of the current time would
  // show up as a wrong period.
  const base::TimePoint any = local(2026, 6, 10, 12);
  // Weeks follow ISO 8601, where week 1 holds 4 January and weeks start on Monday. For 2026, week
  // 1 starts on 29 December 2025, and week 51 starts 50 * 7 = 350 days later, on 14 December. The
  // end is exclusive, midnight after the last day, while the title names the last day itself:
  // 12-21 against 12-20.
  const struct {
    const char* label;
    const char* type;
    const char* key;
    base::TimePoint now;
    const char* want_type;
    const char* want_key;
    base::TimePoint want_start;
    base::TimePoint want_end;
    const char* want_title;
  } cases[] = {
      {"the weekly example, type between blanks", " Weekly ", "2026-W51", any, "weekly", "2026-W51",
       local(2026, 12, 14), local(2026, 12, 21), "周复盘 · 2026-W51（12-14 ~ 12-20）"},
      {"a one-digit week is written with two", "weekly", "2026-W5", any, "weekly", "2026-W05",
       local(2026, 1, 26), local(2026, 2, 2), "周复盘 · 2026-W05（01-26 ~ 02-01）"},
      {"week 53 of a 52-week year covers the next year's first week", "weekly", "2027-W53", any,
       "weekly", "2027-W53", local(2028, 1, 3), local(2028, 1, 10),
       "周复盘 · 2027-W53（01-03 ~ 01-09）"},
      {"what follows the week is ignored", "weekly", "2026-W51 第二版", any, "weekly", "2026-W51",
       local(2026, 12, 14), local(2026, 12, 21), "周复盘 · 2026-W51（12-14 ~ 12-20）"},
      {"no key on a Sunday: the week began six days back", "weekly", "",
       local(2026, 12, 20, 23, 30), "weekly", "2026-W51", local(2026, 12, 14), local(2026, 12, 21),
       "周复盘 · 2026-W51（12-14 ~ 12-20）"},
      {"no key early on a Monday in the zone (still Sunday in UTC)", "weekly", "",
       local(2026, 12, 21, 1, 0), "weekly", "2026-W52", local(2026, 12, 21), local(2026, 12, 28),
       "周复盘 · 2026-W52（12-21 ~ 12-27）"},
      {"no key on Thursday 31 December 2026", "weekly", "", local(2026, 12, 31, 9), "weekly",
       "2026-W53", local(2026, 12, 28), local(2027, 1, 4), "周复盘 · 2026-W53（12-28 ~ 01-03）"},
      {"no key on Friday 1 January 2027: still the old ISO year", "weekly", "",
       local(2027, 1, 1, 9), "weekly", "2026-W53", local(2026, 12, 28), local(2027, 1, 4),
       "周复盘 · 2026-W53（12-28 ~ 01-03）"},
      {"daily key", "DAILY", "2026-12-19", any, "daily", "2026-12-19", local(2026, 12, 19),
       local(2026, 12, 20), "日复盘 · 2026-12-19"},
      {"daily without a key: the local day of now", "daily", "", local(2026, 3, 2, 0, 30), "daily",
       "2026-03-02", local(2026, 3, 2), local(2026, 3, 3), "日复盘 · 2026-03-02"},
      {"monthly key", "monthly", "2026-12", any, "monthly", "2026-12", local(2026, 12, 1),
       local(2027, 1, 1), "月度复盘 · 2026-12"},
      {"monthly without a key", "monthly", " ", local(2026, 2, 28, 23, 59), "monthly", "2026-02",
       local(2026, 2, 1), local(2026, 3, 1), "月度复盘 · 2026-02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ReviewPeriod p = NormalizeReviewPeriod(c.type, c.key, c.now, kEast8);
    EXPECT_EQ(p.Type, c.want_type);
    EXPECT_EQ(p.Key, c.want_key);
    // Comparing formatted stamps makes a failure print readable times.
    EXPECT_EQ(base::FormatRFC3339(p.Start), base::FormatRFC3339(c.want_start));
    EXPECT_EQ(base::FormatRFC3339(p.End), base::FormatRFC3339(c.want_end));
    EXPECT_EQ(p.Title, c.want_title);
  }
}

TEST(NormalizeReviewPeriodTest, RefusedKeysAndTypes) {
  // A key needs the right shape and also a value in range: weeks 0 and 54, month 13 and 30
  // February are refused. A year of twenty digits must give the ordinary message and not overflow.
  // The type is judged before the key, so an unknown type with a blank key reports the type, and
  // an empty type has no default.
  const struct {
    const char* type;
    const char* key;
    const char* message;
  } cases[] = {
      {"weekly", "1999-W10", kWeekly},  {"weekly", "2026-W0", kWeekly},
      {"weekly", "2026-W54", kWeekly},  {"weekly", "2026-w51", kWeekly},
      {"weekly", "2026/W51", kWeekly},  {"weekly", "W51", kWeekly},
      {"weekly", "10000-W01", kWeekly}, {"weekly", "99999999999999999999-W01", kWeekly},
      {"daily", "2026-3-1", kDaily},    {"daily", "2026-03-01x", kDaily},
      {"daily", "2026-02-30", kDaily},  {"monthly", "2026-1", kMonthly},
      {"monthly", "2026-13", kMonthly}, {"monthly", "2026-12-01", kMonthly},
      {"yearly", "2026", kType},        {"yearly", "", kType},
      {"", "2026-12-19", kType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.key);
    try {
      (void)NormalizeReviewPeriod(c.type, c.key, local(2026, 6, 1), kEast8);
      // Reached when nothing was thrown. ADD_FAILURE records it and lets the remaining cases run.
      ADD_FAILURE() << "accepted";
    } catch (const orvi::Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ExtractReviewSummaryTest, FirstLineOfMoreThanSevenCharacters) {
  // Longer than the limit: the expected summary keeps 90 characters and adds an ellipsis.
  const std::string long_line(100, 'x');
  // Length is counted in characters, not bytes. Seven Chinese characters take 21 bytes in UTF-8
  // and still don't qualify, while eight do. Leading heading, quote and list marks are removed
  // from the chosen line, and the fallback to the whole text trims its ends.
  const struct {
    const char* label;
    std::string content;
    std::string want;
  } cases[] = {
      {"a short heading is passed over; a long paragraph is cut", "## 总结\n" + long_line,
       std::string(90, 'x') + "…"},
      {"list and quote marks are stripped", "# 本周\n> - * • 完成三项重要的交付工作\n下一行",
       "完成三项重要的交付工作"},
      {"exactly eight characters qualify", "一二三四五六七\n一二三四五六七八", "一二三四五六七八"},
      {"no line qualifies: the whole text", "  短句\n也短  ", "短句\n也短"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ExtractReviewSummary(c.content), c.want);
  }
}

}  // namespace
}  // namespace orvi::store
