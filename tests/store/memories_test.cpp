/*
 * Checks when a memory counts as expired, how live memories are split for use, and how the store
 * creates, lists, patches and deletes them. The expiry function takes the time and zone as
 * arguments, so its tests need no global state; the store reads both from the base library, so
 * tests that depend on them override them and the fixture resets them. Expiry is worked out again
 * on each read rather than trusted from a stored flag. The fixture also empties the table, since
 * the tests compare whole lists and counts.
 */
#include "store/memories.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/time.h"
#include "store_fixture.h"

namespace orvi::store {
namespace {

// Fixed takes its offset in seconds. A fixed zone keeps the results the same on any machine.
const base::Zone kShanghai = base::Zone::Fixed(8 * 3600);

// A local time in +08:00.
base::TimePoint at(int y, int mo, int d, int h, int mi, int s = 0) {
  return kShanghai.FromCivil({y, mo, d, h, mi, s});
}

TEST(IsMemoryExpiredTest, Forms) {
  // A bare date covers its whole day and expires at 00:00 of the next, while a form with a time
  // expires once that second has passed, not at it. A time with an offset ignores the zone passed
  // in: 18:00 at -05:00 is 23:00 UTC, or 07:00 the next day in +08:00, which is where those two
  // cases sit. Text that is not a real date never expires, so a typo keeps a memory instead of
  // dropping it.
  const struct {
    const char* label;
    const char* expiry;
    base::TimePoint now;
    bool want;
  } cases[] = {
      {"empty never expires", "", at(2099, 1, 1, 0, 0), false},
      {"bare date: still live at 23:59 of that day", "2026-03-01", at(2026, 3, 1, 23, 59, 59),
       false},
      {"bare date: expired at 00:00 of the next day", "2026-03-01", at(2026, 3, 2, 0, 0), true},
      {"bare date is trimmed", "\u3000 2026-03-01 ", at(2026, 3, 2, 0, 0), true},
      {"date and time: not at that very second", "2026-03-01 18:00", at(2026, 3, 1, 18, 0, 0),
       false},
      {"date and time: a second after", "2026-03-01 18:00", at(2026, 3, 1, 18, 0, 1), true},
      {"date and time with seconds", "2026-03-01 18:00:30", at(2026, 3, 1, 18, 0, 31), true},
      {"date and time with seconds, before", "2026-03-01 18:00:30", at(2026, 3, 1, 18, 0, 30),
       false},
      {"RFC 3339 in UTC is read by its own offset", "2026-03-01T10:00:00Z",
       at(2026, 3, 1, 18, 0, 1), true},
      {"RFC 3339 in UTC, not yet", "2026-03-01T10:00:00Z", at(2026, 3, 1, 18, 0, 0), false},
      {"RFC 3339 with an offset", "2026-03-01T18:00:00-05:00", at(2026, 3, 2, 7, 0, 0), false},
      {"RFC 3339 with an offset, after", "2026-03-01T18:00:00-05:00", at(2026, 3, 2, 7, 0, 1),
       true},
      {"a phrase never expires", "下周五之前", at(2099, 1, 1, 0, 0), false},
      {"a date that does not exist never expires", "2026-02-30", at(2099, 1, 1, 0, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(IsMemoryExpired(c.expiry, c.now, kShanghai), c.want);
  }
}

TEST(IsMemoryExpiredTest, BareDateFollowsTheGivenZone) {
  // 2026-03-01 20:00 UTC is already 2026-03-02 in +08:00.
  const base::TimePoint now = base::Zone::Fixed(0).FromCivil({2026, 3, 1, 20, 0, 0});
  // The same instant gives opposite answers because a bare date names no zone and takes the
  // caller's.
  EXPECT_FALSE(IsMemoryExpired("2026-03-01", now, base::Zone::Fixed(0)));
  EXPECT_TRUE(IsMemoryExpired("2026-03-01", now, kShanghai));
}

// The category is set as given, without normalising, which the filter test needs for its "Rule" in
// capitals.
Memory memory(const std::string& title, const std::string& category, bool pinned,
              const std::string& expires = "") {
  Memory m;
  m.Title = title;
  m.Category = category;
  m.Pinned = pinned;
  m.ExpiresAt = expires;
  return m;
}

TEST(FilterActiveMemoriesTest, SplitsHardAndSoftAndCountsExpired) {
  Memory stale_flag = memory("stale flag", "context", false);
  stale_flag.Expired = true;  // the stored flag is not consulted
  // Chosen so that each rule shows up alone: a pin lifts any category to hard, rule and preference
  // are hard without one, and expiry is tested before either, so the pinned rule from January
  // lands in neither list.
  const std::vector<Memory> in = {
      memory("people", "people", false),
      memory("pinned people", "people", true),
      memory("rule", "rule", false),
      memory("expired pinned rule", "rule", true, "2026-01-01"),
      memory("preference", "preference", false),
      memory("Rule in capitals", "Rule", false),
      stale_flag,
  };
  ActiveMemories got = FilterActiveMemories(in, at(2026, 3, 1, 12, 0), kShanghai);
  auto titles = [](const std::vector<Memory>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.Title);
    return out;
  };
  EXPECT_EQ(titles(got.hard), (std::vector<std::string>{"pinned people", "rule", "preference"}));
  // "Rule" in capitals is soft because the filter compares categories exactly; lowering them is
  // the job of creation. The stale flag entry has no expiry text, so it counts as live. Both lists
  // keep the input order.
  EXPECT_EQ(titles(got.soft),
            (std::vector<std::string>{"people", "Rule in capitals", "stale flag"}));
  // Seven went in: three hard, three soft and this one.
  EXPECT_EQ(got.expired_count, 1);
}

TEST(NormalizeMemoryCategoryTest, KnownCategoriesOrContext) {
  // Input is trimmed and lowered before it is compared, and anything not on the known list, blank
  // included, becomes "context" and is not refused.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {{" Rule ", "rule"},           {"PEOPLE", "people"}, {"decision", "decision"},
               {"preference", "preference"}, {"idea", "context"},  {"", "context"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeMemoryCategory(c.in), c.want);
  }
}

class MemoriesTest : public StoreTest {
 protected:
  // Without the starter memories, so each test sees only its own.
  void SetUp() override {
    // The base set-up must run first: it provides the store that the delete works on.
    StoreTest::SetUp();
    Exec("DELETE FROM memories");
  }
  // Both overrides are global, so the zone has to be reset along with the clock or later tests
  // would judge bare dates in +08:00.
  void TearDown() override {
    base::SetNowForTest(std::nullopt);
    base::SetZoneForTest(std::nullopt);
  }

  // Returns the memory as CreateMemory gives it back, with its new id and normalised fields, not
  // the one passed in.
  Memory Create(const std::string& title, const std::string& content,
                const std::string& category = "", bool pinned = false) {
    Memory m;
    m.Title = title;
    m.Content = content;
    m.Category = category;
    m.Pinned = pinned;
    return CreateMemory(*store_, m);
  }
  std::vector<std::string> Titles(const std::vector<Memory>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.Title);
    return out;
  }
};

TEST_F(MemoriesTest, BlankTitleComesFromTheContentCutAt22Characters) {
  const std::string thirty = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  // Guards the literal itself: a miscounted string would make the cut at 22 meaningless.
  ASSERT_EQ(base::RuneCount(thirty), 30u);
  const std::string twenty_two = base::TruncateRunes(thirty, 22);

  // The limit counts characters, not bytes; each of these takes three bytes in UTF-8. Thirty are
  // cut to 22 plus three dots, while exactly 22 stay as they are. The content is stored uncut.
  Memory cut = Create("", thirty);
  EXPECT_EQ(cut.Title, twenty_two + "...");
  EXPECT_EQ(cut.Content, thirty);
  EXPECT_EQ(Create(" ", twenty_two).Title, twenty_two);
  // The fallback works the other way as well: blank content is filled from the trimmed title.
  Memory only_title = Create(" 只有标题 ", "");
  EXPECT_EQ(only_title.Title, "只有标题");
  EXPECT_EQ(only_title.Content, "只有标题");
}

TEST_F(MemoriesTest, CreateNormalisesAndDefaults) {
  Memory in;
  in.Content = "内容";
  in.Category = " Rule ";
  in.Pinned = true;
  in.Source = "  ";
  in.ExpiresAt = " 2026-12-31 ";
  in.ScopeTag = " q4 ";
  // An id chosen by the caller must be ignored, as the store assigns its own.
  in.ID = 99;
  Memory m = CreateMemory(*store_, in);
  EXPECT_NE(m.ID, 99);
  EXPECT_EQ(m.Category, "rule");
  EXPECT_EQ(m.Source, "manual");
  EXPECT_EQ(m.ExpiresAt, "2026-12-31");
  EXPECT_EQ(m.ScopeTag, "q4");
  EXPECT_TRUE(m.Pinned);
  EXPECT_EQ(m.CreatedAt, m.UpdatedAt);
  // Has to run before the next create, since it expects the table to hold this one memory.
  EXPECT_EQ(ListMemories(*store_, "all"), std::vector<Memory>{m});
  EXPECT_EQ(Create("t", "c", "unknown").Category, "context");
}

TEST_F(MemoriesTest, BothBlankIsRefusedAndStoresNothing) {
  try {
    // The ideographic and the no-break space both count as blank, so neither field can supply the
    // other.
    Create("\u3000", " \u00a0");
    FAIL() << "no error";
  } catch (const orvi::Error& e) {
    EXPECT_EQ(std::string(e.what()), "记忆标题和内容不能同时为空");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM memories"), 0);
}

TEST_F(MemoriesTest, ListFiltersByExactCategory) {
  Create("a rule", "c", " Rule ");
  Create("a person", "c", "people");
  // Creation turned " Rule " into "rule", but the filter text is compared as it is, so "Rule"
  // matches nothing. An empty filter and "all" both switch the filter off.
  EXPECT_TRUE(ListMemories(*store_, "Rule").empty());
  EXPECT_EQ(Titles(ListMemories(*store_, "rule")), (std::vector<std::string>{"a rule"}));
  EXPECT_EQ(ListMemories(*store_, "").size(), 2u);
  EXPECT_EQ(ListMemories(*store_, "all").size(), 2u);
}

TEST_F(MemoriesTest, ListOrdersPinnedThenNewestThenHighestId) {
  const Memory old_pinned = Create("old pinned", "c", "", true);
  Create("same stamp low id", "c");
  Create("same stamp high id", "c");
  const Memory newest = Create("newest", "c");
  // The stamps are written by SQL because creates made this close together could share one. The
  // pinned memory gets the oldest stamp to show that the pin outranks age, and the two "same" rows
  // are made equal so that the id has to decide.
  Exec("UPDATE memories SET updated_at = '2020-01-01T00:00:00Z' WHERE id = ?",
       {std::to_string(old_pinned.ID)});
  Exec("UPDATE memories SET updated_at = '2026-01-01T00:00:00Z' WHERE title LIKE 'same%'");
  Exec("UPDATE memories SET updated_at = '2026-06-01T00:00:00Z' WHERE id = ?",
       {std::to_string(newest.ID)});
  EXPECT_EQ(Titles(ListMemories(*store_, "all")),
            (std::vector<std::string>{"old pinned", "newest", "same stamp high id",
                                      "same stamp low id"}));
}

TEST_F(MemoriesTest, ExpiredIsComputedOnReadAndStaysListed) {
  base::SetZoneForTest(kShanghai);
  // One minute before the date runs out in the zone set above. The clock then moves to midnight
  // with no write in between, so the changed flag can come from the read alone. An expired memory
  // is marked, not hidden.
  base::SetNowForTest(at(2026, 3, 1, 23, 59));
  Memory in;
  in.Content = "限时";
  in.ExpiresAt = "2026-03-01";
  EXPECT_FALSE(CreateMemory(*store_, in).Expired);
  base::SetNowForTest(at(2026, 3, 2, 0, 0));
  std::vector<Memory> listed = ListMemories(*store_, "all");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].Expired);
}

TEST_F(MemoriesTest, UpdateChangesOnlyWhatIsGiven) {
  base::SetNowForTest(base::ParseRFC3339("2026-03-01T00:00:00Z"));
  Memory in;
  in.Title = "T";
  in.Content = "C";
  in.Category = "people";
  in.Source = "cli";
  in.ExpiresAt = "2026-12-31";
  in.ScopeTag = "tag";
  in.Pinned = true;
  const Memory before = CreateMemory(*store_, in);
  // A day later, so that the check on the stamps can tell a moved UpdatedAt from a kept CreatedAt.
  base::SetNowForTest(base::ParseRFC3339("2026-03-02T00:00:00Z"));

  MemoryPatch patch;
  // A blank means two things in a patch: category, title and content keep their stored value,
  // since a memory needs them, while a blank expiry clears it. Fields left unset, such as the
  // scope tag, are not touched, and a given false for the pin does count.
  patch.Category = "  ";  // blank: kept
  patch.Title = " 新标题 ";
  patch.Content = "";  // blank: kept
  patch.Pinned = false;
  patch.ExpiresAt = " ";  // given blank: cleared
  Memory got = UpdateMemoryMeta(*store_, before.ID, patch);

  EXPECT_EQ(got.Category, "people");
  EXPECT_EQ(got.Title, "新标题");
  EXPECT_EQ(got.Content, "C");
  EXPECT_FALSE(got.Pinned);
  EXPECT_EQ(got.ExpiresAt, "");
  EXPECT_EQ(got.ScopeTag, "tag");
  EXPECT_EQ(got.Source, "cli");
  EXPECT_EQ(got.CreatedAt, "2026-03-01T00:00:00Z");
  EXPECT_EQ(got.UpdatedAt, "2026-03-02T00:00:00Z");
  EXPECT_EQ(ListMemories(*store_, "all"), std::vector<Memory>{got});

  MemoryPatch category;
  category.Category = "Decision ";
  EXPECT_EQ(UpdateMemoryMeta(*store_, before.ID, category).Category, "decision");
  // Unlike a blank, an unknown category is not ignored: it replaces the stored "decision" with
  // "context".
  category.Category = "whatever";
  EXPECT_EQ(UpdateMemoryMeta(*store_, before.ID, category).Category, "context");
}

TEST_F(MemoriesTest, ClearingAnExpiryBringsTheMemoryBack) {
  Memory in;
  in.Content = "c";
  // Long past on any real clock, so this test needs no override.
  in.ExpiresAt = "2000-01-01";
  const Memory m = CreateMemory(*store_, in);
  EXPECT_TRUE(m.Expired);
  MemoryPatch patch;
  patch.ExpiresAt = "";
  // The returned memory already has the flag worked out from the cleared expiry, without a second
  // read.
  EXPECT_FALSE(UpdateMemoryMeta(*store_, m.ID, patch).Expired);
}

TEST_F(MemoriesTest, UnknownIdsOnUpdateAndDelete) {
  try {
    // Even an empty patch must fail for an unknown id. Update throws, whereas delete reports
    // false, so a repeated delete does no harm.
    UpdateMemoryMeta(*store_, 42, MemoryPatch{});
    FAIL() << "no error";
  } catch (const orvi::Error& e) {
    EXPECT_EQ(std::string(e.what()), "记忆条目不存在");
  }
  const Memory m = Create("t", "c");
  EXPECT_TRUE(DeleteMemory(*store_, m.ID));
  EXPECT_FALSE(DeleteMemory(*store_, m.ID));
}

}  // namespace
}  // namespace orvi::store
