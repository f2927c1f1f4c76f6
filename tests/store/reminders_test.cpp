/*
 * Exercises the life of a reminder in the database: creation with its defaults, listing and
 * counting, status changes, firing, and the bulk completing or moving of reminders that belong to
 * a task. The fixture pins the zone to +08:00, and tests that depend on the current time also pin
 * the clock. Most rows go in through the Create helper, and results are read back through the
 * store functions or by plain SQL. Reminder times are local text to the minute, while firing times
 * are UTC stamps, so the two can't be compared as strings.
 */
#include "store/reminders.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "store_fixture.h"

namespace orvi::store {
namespace {

using std::chrono::hours;

// Eight hours is 28800 seconds. A fixed offset has no daylight saving, so each civil time in the
// tests names exactly one instant.
const base::Zone kShanghai = base::Zone::Fixed(8 * 3600);

class RemindersTest : public StoreTest {
 protected:
  // The base set-up runs first because the tests need its store. Pinning the zone afterwards keeps
  // local defaults, such as the due time of a reminder made without one, independent of the
  // machine's own zone.
  void SetUp() override {
    StoreTest::SetUp();
    base::SetZoneForTest(kShanghai);
  }
  // Both overrides are set through free functions and not held by the fixture, so they have to be
  // cleared here or they would carry over into later tests.
  void TearDown() override {
    base::SetNowForTest(std::nullopt);
    base::SetZoneForTest(std::nullopt);
  }

  // Sets the clock to a local time in +08:00.
  void SetLocalNow(int y, int mo, int d, int h, int mi, int s = 0) {
    base::SetNowForTest(kShanghai.FromCivil({y, mo, d, h, mi, s}));
  }

  // Goes through CreateReminder, so the usual defaults apply to whatever is left empty: a blank
  // status becomes pending, and a blank time becomes one hour from now.
  Reminder Create(const std::string& title, const std::string& at, const std::string& status = "",
                  const std::string& task = "") {
    Reminder r;
    r.Title = title;
    r.RemindAt = at;
    r.Status = status;
    r.TaskID = task;
    return CreateReminder(*store_, r);
  }
  std::vector<std::string> Titles(const std::vector<Reminder>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.Title);
    return out;
  }
  // Reads the column directly, so the answer does not depend on the filter, order or row limit of
  // ListReminders.
  std::string At(std::int64_t id) {
    return Scalar("SELECT remind_at FROM reminders WHERE id = ?", {std::to_string(id)});
  }
  std::string Status(std::int64_t id) {
    return Scalar("SELECT status FROM reminders WHERE id = ?", {std::to_string(id)});
  }
};

TEST_F(RemindersTest, CreateTrimsAndDefaults) {
  Reminder in;
  in.Title = " 开会 ";
  in.Body = " 带电脑 ";
  in.TaskID = " t_1 ";
  in.RemindAt = " 2026-12-22 09:00 ";
  // Notified and FiredAt follow from the status at creation. This reminder ends up pending, so
  // both come back unset whatever the caller put in.
  in.Notified = true;  // ignored
  in.FiredAt = "x";    // ignored
  Reminder r = CreateReminder(*store_, in);
  EXPECT_GT(r.ID, 0);
  EXPECT_EQ(r.Title, "开会");
  EXPECT_EQ(r.Body, "带电脑");
  EXPECT_EQ(r.TaskID, "t_1");
  EXPECT_EQ(r.Kind, "custom");
  EXPECT_EQ(r.Status, "pending");
  EXPECT_EQ(r.RemindAt, "2026-12-22 09:00");
  EXPECT_FALSE(r.Notified);
  EXPECT_EQ(r.FiredAt, "");
  // Comparing whole records shows that what CreateReminder returns is what a later read finds,
  // field by field.
  EXPECT_EQ(ListReminders(*store_, "all"), std::vector<Reminder>{r});
}

TEST_F(RemindersTest, WithoutATimeItIsDueInAnHourLocalEvenAcrossMidnight) {
  // 23:30:45 plus an hour is 00:30:45 on the next day. The seconds are dropped, which gives
  // 2027-01-01 00:30 and crosses day, month and year at once.
  SetLocalNow(2026, 12, 31, 23, 30, 45);
  EXPECT_EQ(Create("跨年", "").RemindAt, "2027-01-01 00:30");
}

TEST_F(RemindersTest, CreatedAsFiredIsNotifiedAtCreation) {
  // The blanks around the status are trimmed on creation. UpdateReminderStatus is stricter and
  // refuses " done".
  Reminder r = Create("巡检", "2026-01-01 08:30", " fired ");
  EXPECT_EQ(r.Status, "fired");
  EXPECT_TRUE(r.Notified);
  // The clock is not pinned in this test, so the firing time is compared with the creation time
  // instead of a literal.
  EXPECT_EQ(r.FiredAt, r.CreatedAt);
  EXPECT_EQ(ListReminders(*store_, "fired"), std::vector<Reminder>{r});
}

TEST_F(RemindersTest, RefusedInputStoresNothing) {
  try {
    // U+3000 is the ideographic space. It counts as blank, so trimming leaves an empty title.
    Create(" \u3000", "");
    FAIL() << "no error";
  } catch (const orvi::Error& e) {
    EXPECT_EQ(std::string(e.what()), "提醒标题不能为空");
  }
  EXPECT_THROW(Create("t", "", "later"), StoreError);
  // Covers both refusals above: neither the blank title nor the unknown status may leave a row
  // behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reminders"), 0);
}

TEST_F(RemindersTest, ListPutsFiredFirstAndKeepsAtMost80) {
  // 100 rows compete for 80 places. The 40 fired ones come first although their time is later than
  // that of the pending ones, then 40 of the 50 pending follow, and the done rows fall off the end
  // despite having the earliest time.
  for (int i = 0; i < 50; ++i) Create("p" + std::to_string(i), "2026-02-01 09:00");
  for (int i = 0; i < 40; ++i) Create("f" + std::to_string(i), "2026-03-01 09:00", "fired");
  for (int i = 0; i < 10; ++i) Create("d" + std::to_string(i), "2026-01-01 09:00", "done");

  std::vector<Reminder> all = ListReminders(*store_, "all");
  ASSERT_EQ(all.size(), 80u);
  EXPECT_EQ(all.front().Title, "f39");  // same time: highest id first
  EXPECT_EQ(all[39].Title, "f0");
  EXPECT_EQ(all[40].Title, "p49");
  // Index 79 is the 40th pending row. Counting down from p49, that is 49 - 39 = 10.
  EXPECT_EQ(all.back().Title, "p10");
  // The count is not held to the list's limit of 80: 50 pending and 40 fired make 90.
  EXPECT_EQ(CountActiveReminders(*store_), 90);
}

TEST_F(RemindersTest, FiltersAreExact) {
  Create("pending", "2026-01-02 09:00");
  Create("fired", "2026-01-03 09:00", "fired");
  Create("dismissed", "2026-01-01 09:00", "dismissed");
  Create("done", "2026-01-01 08:00", "done");
  // Filters are neither trimmed nor lowercased, and an unrecognised one gives the full list
  // instead of an error or an empty result. In that list status ranks before time: the pending row
  // of 2 January precedes the done row of 1 January.
  const struct {
    const char* filter;
    std::vector<std::string> want;
  } cases[] = {
      {"active", {"fired", "pending"}},
      {"Active", {"fired", "pending", "done", "dismissed"}},
      {"fired", {"fired"}},
      {"pending", {"pending"}},
      {"", {"fired", "pending", "done", "dismissed"}},
      {" pending", {"fired", "pending", "done", "dismissed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(Titles(ListReminders(*store_, c.filter)), c.want);
  }
  EXPECT_EQ(CountActiveReminders(*store_), 2);
}

TEST_F(RemindersTest, StatusChangeIsExactAndLeavesTheFireTime) {
  // Starting from fired gives the row a firing time and the notified mark, which the later status
  // changes must not clear.
  const Reminder r = Create("t", "2026-01-01 09:00", "fired");
  // The cases run in order on one row, so it is done after the fifth and pending after the last.
  const struct {
    const char* status;
    bool ok;
  } cases[] = {{" done", false}, {"Done", false}, {"archived", false},
               {"", false},      {"done", true},  {"pending", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    if (c.ok) {
      UpdateReminderStatus(*store_, r.ID, c.status);
      EXPECT_EQ(Status(r.ID), c.status);
    } else {
      try {
        UpdateReminderStatus(*store_, r.ID, c.status);
        ADD_FAILURE() << "no error";
      } catch (const orvi::Error& e) {
        EXPECT_EQ(std::string(e.what()), "无效的提醒状态");
      }
    }
  }
  std::vector<Reminder> listed = ListReminders(*store_, "all");
  ASSERT_EQ(listed.size(), 1u);
  // The row is pending again by now, yet it still carries the firing time and mark from its
  // creation. Pending therefore does not imply an empty FiredAt.
  EXPECT_EQ(listed[0].FiredAt, r.FiredAt);
  EXPECT_TRUE(listed[0].Notified);
  // An unknown id passes silently here, unlike UpdateReview, which throws ReviewNotFound.
  EXPECT_NO_THROW(UpdateReminderStatus(*store_, 999, "done"));
}

TEST_F(RemindersTest, DeleteSaysWhetherARowWent) {
  const Reminder r = Create("t", "");
  EXPECT_TRUE(DeleteReminder(*store_, r.ID));
  // Deleting a row that is already gone is reported as false, not as an error.
  EXPECT_FALSE(DeleteReminder(*store_, r.ID));
}

TEST_F(RemindersTest, DueListIncludesTheCurrentMinute) {
  Create("later", "2026-03-01 09:31");
  Create("now", "2026-03-01 09:30");
  Create("earlier", "2026-03-01 08:00");
  Create("fired", "2026-03-01 07:00", "fired");
  // The comparison works on whole minutes: at 09:30:59 the 09:30 reminder is due and the 09:31 one
  // is not. Stored times carry no zone, so the zone passed in decides what is due.
  const base::TimePoint now = kShanghai.FromCivil({2026, 3, 1, 9, 30, 59});
  // The result runs from the earliest time on, not in order of creation. The fired row is left out
  // although its time has passed.
  EXPECT_EQ(Titles(ListDuePendingReminders(*store_, now, kShanghai)),
            (std::vector<std::string>{"earlier", "now"}));
  // The same instant in UTC is 01:30.
  EXPECT_TRUE(ListDuePendingReminders(*store_, now, base::Zone::Fixed(0)).empty());
}

TEST_F(RemindersTest, MarkFiredRecordsTheFiring) {
  base::SetNowForTest(base::ParseRFC3339("2026-03-01T01:30:00Z"));
  // Starts from done to show that firing is not limited to pending rows. The pinned 01:30 UTC is
  // 09:30 in the test zone.
  const Reminder r = Create("t", "2026-03-01 09:30", "done");
  // Firing and notifying are recorded separately: false sets the status and firing time but leaves
  // the reminder unnotified, and a second call with true adds the mark.
  MarkReminderFired(*store_, r.ID, false);
  Reminder got = ListReminders(*store_, "fired").at(0);
  EXPECT_FALSE(got.Notified);
  EXPECT_EQ(got.FiredAt, "2026-03-01T01:30:00Z");
  MarkReminderFired(*store_, r.ID, true);
  EXPECT_TRUE(ListReminders(*store_, "fired").at(0).Notified);
}

TEST_F(RemindersTest, ReminderTodayMatchesKindAndPrefix) {
  Reminder in;
  in.Title = "晨检";
  in.Kind = "daily_scan";
  in.RemindAt = "2026-03-01 08:30";
  // A finished reminder still counts for its day, so the check looks at kind and date and not at
  // the status.
  in.Status = "done";
  CreateReminder(*store_, in);
  EXPECT_TRUE(HasReminderToday(*store_, "daily_scan", "2026-03-01"));
  EXPECT_FALSE(HasReminderToday(*store_, "daily_scan", "2026-03-02"));
  EXPECT_FALSE(HasReminderToday(*store_, "Daily_Scan", "2026-03-01"));
  // The prefix is matched as written, not as a pattern.
  EXPECT_FALSE(HasReminderToday(*store_, "daily_scan", "%"));
  // In SQL LIKE an underscore matches any one character, so as a pattern this would have matched
  // 2026-03.
  EXPECT_FALSE(HasReminderToday(*store_, "daily_scan", "2026_03"));
  store_->Close();
  // With the store closed the answer is false instead of an exception, so false can also mean that
  // the lookup was not possible.
  EXPECT_FALSE(HasReminderToday(*store_, "daily_scan", "2026-03-01"));
}

TEST_F(RemindersTest, RecentSummaryLooksBackOverTheWindow) {
  base::SetNowForTest(base::ParseRFC3339("2026-03-01T00:00:00Z"));
  Reminder in;
  in.Title = "提醒";
  in.Kind = "alert";
  in.Body = "逾期 2 项";
  in.Status = "dismissed";
  CreateReminder(*store_, in);
  // The reminder is now 23 hours old, which lies inside the 24-hour window and outside the 22-hour
  // one. Its dismissed status does not hide it.
  base::SetNowForTest(base::ParseRFC3339("2026-03-01T23:00:00Z"));

  EXPECT_TRUE(HasRecentReminderSummary(*store_, "alert", " 逾期 2 项 ", hours(24)));
  EXPECT_FALSE(HasRecentReminderSummary(*store_, "alert", "逾期 2 项", hours(22)));
  EXPECT_FALSE(HasRecentReminderSummary(*store_, "alert", "逾期 3 项", hours(24)));
  EXPECT_FALSE(HasRecentReminderSummary(*store_, "custom", "逾期 2 项", hours(24)));
  EXPECT_FALSE(HasRecentReminderSummary(*store_, "alert", "逾期 2 项", std::chrono::seconds(0)));
  // 876000 hours reach back to 1926, so the start of the window may lie before 1970.
  EXPECT_TRUE(HasRecentReminderSummary(*store_, "alert", "逾期 2 项", hours(24 * 365 * 100)));
  store_->Close();
  EXPECT_FALSE(HasRecentReminderSummary(*store_, "alert", "逾期 2 项", hours(24)));
}

TEST_F(RemindersTest, CompletingATaskClosesOnlyItsPendingReminders) {
  base::SetNowForTest(base::ParseRFC3339("2026-03-01T00:00:00Z"));
  const Reminder a = Create("a", "2026-03-02 09:00", "", "t_1");
  const Reminder b = Create("b", "2026-03-03 09:00", "", "t_1");
  const Reminder fired = Create("fired", "2026-03-01 09:00", "fired", "t_1");
  const Reminder other = Create("other", "2026-03-02 09:00", "", "t_2");
  // Moving the clock on five hours lets the completion stamp be told apart from the firing time
  // the fired row got at creation.
  base::SetNowForTest(base::ParseRFC3339("2026-03-01T05:00:00Z"));

  EXPECT_EQ(CompleteRemindersForTask(*store_, " t_1 "), 2);
  EXPECT_EQ(Status(a.ID), "done");
  EXPECT_EQ(Status(b.ID), "done");
  // Completing a pending reminder also fills fired_at, so that column can hold the time of
  // completion and not just of a firing.
  EXPECT_EQ(Scalar("SELECT fired_at FROM reminders WHERE id = ?", {std::to_string(a.ID)}),
            "2026-03-01T05:00:00Z");
  EXPECT_EQ(Status(fired.ID), "fired");
  EXPECT_EQ(Scalar("SELECT fired_at FROM reminders WHERE id = ?", {std::to_string(fired.ID)}),
            "2026-03-01T00:00:00Z");
  EXPECT_EQ(Status(other.ID), "pending");
  // A blank task id matches nothing and returns 0.
  EXPECT_EQ(CompleteRemindersForTask(*store_, "  "), 0);
}

TEST_F(RemindersTest, MovedDueDateShiftsPendingRemindersByTheSameDays) {
  const Reminder day_before = Create("day before", "2026-03-09 09:30", "", "t_1");
  const Reminder date_only = Create("date only", "2026-03-10", "", "t_1");
  const Reminder word = Create("word", "明天上午", "", "t_1");
  const Reminder fired = Create("fired", "2026-03-09 09:30", "fired", "t_1");
  const Reminder dismissed = Create("dismissed", "2026-03-09 09:30", "dismissed", "t_1");
  const Reminder other_task = Create("other", "2026-03-09 09:30", "", "t_2");

  // The due date moves three days, so 03-09 09:30 becomes 03-12 09:30, and a value without a time
  // stays without one. Text that is not a date is left alone and not counted, hence 2 for three
  // pending reminders.
  EXPECT_EQ(RescheduleRemindersForTask(*store_, "t_1", "2026-03-10", " 2026-03-13 "), 2);
  EXPECT_EQ(At(day_before.ID), "2026-03-12 09:30");
  EXPECT_EQ(At(date_only.ID), "2026-03-13");
  EXPECT_EQ(At(word.ID), "明天上午");
  EXPECT_EQ(At(fired.ID), "2026-03-09 09:30");
  EXPECT_EQ(At(dismissed.ID), "2026-03-09 09:30");
  EXPECT_EQ(At(other_task.ID), "2026-03-09 09:30");

  // Earlier across a month end.
  EXPECT_EQ(RescheduleRemindersForTask(*store_, "t_1", "2026-03-13", "2026-02-27"), 2);
  // From 13 March back to 27 February is 14 days, and 12 March less 14 days is 26 February. The
  // time of day is kept.
  EXPECT_EQ(At(day_before.ID), "2026-02-26 09:30");
}

TEST_F(RemindersTest, WithoutAnOldDateRemindersGoToTheNewDate) {
  const Reminder r = Create("r", " 2026-03-09  09:30 ", "", "t_1");
  const Reminder on_date = Create("on date", "2026-03-13 18:00", "", "t_1");
  // Without an old date there is no distance to shift by, so the date is replaced and the time
  // kept. The stray blanks in the stored value disappear on rewriting. The second reminder is
  // already on the new date and is not counted.
  EXPECT_EQ(RescheduleRemindersForTask(*store_, "t_1", "", "2026-03-13"), 1);
  EXPECT_EQ(At(r.ID), "2026-03-13 09:30");
  EXPECT_EQ(At(on_date.ID), "2026-03-13 18:00");
  // An old date equal to the new one: no shift, so onto the new date too.
  Create("again", "2026-04-01 07:00", "", "t_1");
  // The first two reminders already sit on 13 March, so the new one alone is moved and counted.
  EXPECT_EQ(RescheduleRemindersForTask(*store_, "t_1", "2026-03-13", "2026-03-13"), 1);
}

TEST_F(RemindersTest, RescheduleNeedsATaskAndADate) {
  const Reminder r = Create("r", "2026-03-09 09:30", "", "t_1");
  // A missing old date has a fallback, but a new date that is blank or unreadable does not:
  // nothing moves, even though the old date is valid.
  EXPECT_EQ(RescheduleRemindersForTask(*store_, "t_1", "2026-03-10", "下周"), 0);
  EXPECT_EQ(RescheduleRemindersForTask(*store_, "t_1", "2026-03-10", ""), 0);
  EXPECT_EQ(RescheduleRemindersForTask(*store_, " ", "2026-03-10", "2026-03-11"), 0);
  EXPECT_EQ(At(r.ID), "2026-03-09 09:30");
}

TEST_F(RemindersTest, AFailedMoveDoesNotStopTheOthers) {
  const Reminder stuck = Create("stuck", "2026-03-09 09:30", "", "t_1");
  const Reminder free = Create("free", "2026-03-08 09:30", "", "t_1");
  // The trigger aborts any update of the stuck row, which makes one move fail while the other can
  // succeed.
  Exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON reminders WHEN OLD.title = 'stuck' "
      "BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_EQ(RescheduleRemindersForTask(*store_, "t_1", "2026-03-10", "2026-03-11"), 1);
  EXPECT_EQ(At(stuck.ID), "2026-03-09 09:30");
  // Both rows now show the same value for different reasons: the stuck one never left 9 March, and
  // this one moved there from 8 March.
  EXPECT_EQ(At(free.ID), "2026-03-09 09:30");
}

}  // namespace
}  // namespace orvi::store
