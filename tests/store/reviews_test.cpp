/*
 * Covers saving, listing, editing and deleting periodic reviews, and collecting the task updates
 * that fall within a review's period. A save is keyed by type and period, so repeating it rewrites
 * the same row, while an edit goes by id and touches just the fields it is given. The clock is
 * pinned at set-up and moved by hand between steps, which makes creation and change times exact.
 * One test opens a second store on the same file to check that simultaneous saves don't fail.
 */
#include "store/reviews.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/time.h"
#include "store/errors.h"
#include "store/review_periods.h"
#include "store_fixture.h"

namespace orvi::store {
namespace {

class ReviewsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // From here time stands still until a test calls SetClock, so two saves without a call between
    // them get the same stamps.
    SetClock("2026-12-19T10:00:00Z");
  }
  void TearDown() override { base::SetNowForTest(std::nullopt); }

  static void SetClock(const std::string& stamp) {
    // value() throws on a stamp that can't be parsed. An empty optional passed on would instead
    // clear the override and bring back the real clock.
    base::SetNowForTest(base::ParseRFC3339(stamp).value());
  }

  // The default content is not blank because UpsertReview refuses blank content. An empty title
  // asks for the generated one.
  PeriodicReview Save(const std::string& type, const std::string& key,
                      const std::string& content = "本周完成了三项关键交付与两次客户回访",
                      const std::string& title = "") {
    PeriodicReview r;
    r.PeriodType = type;
    r.PeriodKey = key;
    r.Title = title;
    r.Content = content;
    return UpsertReview(*store_, r);
  }

  static std::vector<std::string> Keys(const std::vector<PeriodicReview>& reviews) {
    std::vector<std::string> keys;
    for (const auto& r : reviews) keys.push_back(r.PeriodType + "/" + r.PeriodKey);
    return keys;
  }
};

TEST_F(ReviewsTest, SavingAPeriodAgainKeepsItsIdAndCreationTime) {
  PeriodicReview r;
  r.PeriodType = " Daily ";
  r.PeriodKey = "2026-12-19";
  r.Content = "第一版正文，记录今天推进的事项";
  // The counts are set on the same object that is saved again below, so Q1Open is still 2 in the
  // second save while DoneInPeriod goes from 3 to 4.
  r.Metrics.DoneInPeriod = 3;
  r.Metrics.Q1Open = 2;
  const PeriodicReview first = UpsertReview(*store_, r);

  SetClock("2026-12-19T12:00:00Z");
  r.Content = "第二版正文，补充了客户反馈";
  r.Engine = "claude";
  r.Metrics.DoneInPeriod = 4;
  const PeriodicReview second = UpsertReview(*store_, r);

  EXPECT_EQ(Count("SELECT COUNT(*) FROM reviews"), 1);
  // The second save finds the row by type and key and keeps its id, so references to the review
  // stay valid.
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.CreatedAt, "2026-12-19T10:00:00Z");
  EXPECT_EQ(second.UpdatedAt, "2026-12-19T12:00:00Z");
  EXPECT_EQ(second.PeriodType, "daily");
  EXPECT_EQ(second.Content, "第二版正文，补充了客户反馈");
  EXPECT_EQ(second.Engine, "claude");
  EXPECT_EQ(second.Metrics.DoneInPeriod, 4);
  EXPECT_EQ(second.Metrics.Q1Open, 2);
  EXPECT_EQ(GetReview(*store_, first.ID), second);
}

TEST_F(ReviewsTest, TwoConnectionsSavingTheSameNewPeriodsNeverFail) {
  // Two handles on one file stand for the service and the command line.
  std::unique_ptr<Store> other = OpenStore();
  constexpr int kPeriods = 30;
  // Errors are collected because an exception leaving a thread's function would end the whole
  // process. Each thread writes to its own vector, so no lock is needed.
  auto saveAll = [](Store& store, std::vector<std::string>& errors) {
    for (int i = 0; i < kPeriods; ++i) {
      PeriodicReview r;
      r.PeriodType = "daily";
      // The keys run from 2026-11-0 to 2026-11-29 and are not all proper dates. UpsertReview
      // accepts them: it requires a key that is not blank but leaves the format to
      // NormalizeReviewPeriod.
      r.PeriodKey = "2026-11-" + std::to_string(i);
      r.Content = "正文";
      try {
        (void)UpsertReview(store, r);
      } catch (const std::exception& e) {
        errors.push_back(e.what());
      }
    }
  };
  std::vector<std::string> errors_a, errors_b;
  {
    // A jthread joins when destroyed, so the end of this block waits for both threads before the
    // errors are read.
    std::jthread a([&] { saveAll(*store_, errors_a); });
    std::jthread b([&] { saveAll(*other, errors_b); });
  }
  // The message after << is evaluated only on failure, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(errors_a.empty()) << errors_a.front();
  EXPECT_TRUE(errors_b.empty()) << errors_b.front();
  // Both threads save the same 30 periods, so 30 rows and not 60 show that the second save of a
  // period updated the first one's row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reviews"), kPeriods);
}

TEST_F(ReviewsTest, DefaultsOfASave) {
  // The summary comes from the content: the short heading is passed over and the next line is long
  // enough to be used.
  const PeriodicReview r =
      Save("daily", " 2026-12-19 ", "# 日报\n今天完成了合同评审与预算调整两件大事");
  EXPECT_EQ(r.PeriodKey, "2026-12-19");
  EXPECT_EQ(r.Title, "daily · 2026-12-19");
  EXPECT_EQ(r.Summary, "今天完成了合同评审与预算调整两件大事");
  EXPECT_EQ(r.Engine, "manual");
  EXPECT_EQ(r.CreatedAt, r.UpdatedAt);
}

TEST_F(ReviewsTest, RefusedSavesStoreNothing) {
  // U+3000 and U+00A0, the ideographic and no-break spaces, count as blank in keys and content
  // just like ordinary ones.
  const struct {
    const char* type;
    const char* key;
    const char* content;
    const char* message;
  } cases[] = {
      {"yearly", "2026", "正文", "无效的复盘类型（daily / weekly / monthly）"},
      {"weekly", " \u3000", "正文", "复盘周期标识不能为空"},
      {"daily", "2026-12-19", " \u00a0\n ", "复盘正文不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      Save(c.type, c.key, c.content);
      ADD_FAILURE() << "saved";
    } catch (const orvi::Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reviews"), 0);
}

TEST_F(ReviewsTest, ListingAllByLastChangeOrOneTypeByKey) {
  Save("daily", "2026-12-18");
  SetClock("2026-12-19T11:00:00Z");
  Save("weekly", "2026-W51");
  SetClock("2026-12-19T12:00:00Z");
  Save("daily", "2026-12-19");
  SetClock("2026-12-19T13:00:00Z");
  // Saving 18 December again makes it the latest change although its row is the oldest, which
  // separates order by change from order by creation.
  Save("daily", "2026-12-18", "改过的正文内容，补充了细节");

  const std::vector<std::string> by_change = {"daily/2026-12-18", "daily/2026-12-19",
                                              "weekly/2026-W51"};
  // An unknown type lists everything, as does an empty one, so a mistyped type does not give an
  // empty list.
  for (const char* type : {"all", "", "yearly", "ALL"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(Keys(ListReviews(*store_, type)), by_change);
  }
  // For a single type the order is by key, newest period first. The review of 18 December was
  // changed last and still comes second.
  EXPECT_EQ(Keys(ListReviews(*store_, " Daily ")),
            (std::vector<std::string>{"daily/2026-12-19", "daily/2026-12-18"}));
  EXPECT_EQ(Keys(ListReviews(*store_, "monthly")), std::vector<std::string>{});
}

TEST_F(ReviewsTest, UpdateChangesOnlyWhatIsGiven) {
  PeriodicReview saved = Save("weekly", "2026-W51", "第一段落写的是本周的主要进展", "原标题");
  // Written by SQL because Save leaves both at their defaults. UpdateReview takes neither value
  // and has to leave them as they are.
  Exec("UPDATE reviews SET engine = 'claude', metrics_json = '{\"openTotal\":7}'");

  SetClock("2026-12-20T08:00:00Z");
  // A blank title counts as not given, so the old one stays. The change time moves on even though
  // no field changed.
  PeriodicReview r = UpdateReview(*store_, saved.ID, " ", std::nullopt, std::nullopt);
  EXPECT_EQ(r.Title, "原标题");
  EXPECT_EQ(r.Summary, "第一段落写的是本周的主要进展");
  EXPECT_EQ(r.UpdatedAt, "2026-12-20T08:00:00Z");

  // A summary that is given is trimmed and wins over one derived from the new content.
  r = UpdateReview(*store_, saved.ID, "新标题", " 手写摘要 ", "新的正文内容，讲述客户回访的结果");
  EXPECT_EQ(r.Title, "新标题");
  EXPECT_EQ(r.Summary, "手写摘要");
  EXPECT_EQ(r.Content, "新的正文内容，讲述客户回访的结果");

  // An empty summary is not the same as none: it asks for a new one from the current content,
  // which replaces the handwritten text.
  r = UpdateReview(*store_, saved.ID, std::nullopt, "", std::nullopt);
  EXPECT_EQ(r.Summary, "新的正文内容，讲述客户回访的结果");
  EXPECT_EQ(r.Engine, "claude");
  EXPECT_EQ(r.Metrics.OpenTotal, 7);
  EXPECT_EQ(r.CreatedAt, saved.CreatedAt);
  EXPECT_EQ(r.PeriodKey, "2026-W51");
}

TEST_F(ReviewsTest, UnknownIdIsNotFound) {
  // Makes sure that something is thrown. The try block below checks the text and would pass
  // silently without an exception.
  EXPECT_THROW(UpdateReview(*store_, 99, "t", std::nullopt, std::nullopt), ReviewNotFound);
  try {
    UpdateReview(*store_, 99, "t", std::nullopt, std::nullopt);
  } catch (const ReviewNotFound& e) {
    EXPECT_STREQ(e.what(), "复盘记录不存在");
  }
  // Reading an unknown id gives an empty optional, where updating one throws.
  EXPECT_EQ(GetReview(*store_, 99), std::nullopt);
  const PeriodicReview r = Save("daily", "2026-12-19");
  EXPECT_TRUE(DeleteReview(*store_, r.ID));
  EXPECT_FALSE(DeleteReview(*store_, r.ID));
}

TEST_F(ReviewsTest, UpdatesInALocalDayEastOfUTC) {
  Exec(
      "INSERT INTO tasks(id, quad, sector, title, status, created_at, updated_at) "
      "VALUES('t_w', 'q1', '经营管理', '窗口事项', 'blocked', 'c', 'u')");
  // The stamps sit at the edges of the window: one second before it, exactly at its start, inside
  // it, and exactly at its end.
  for (const char* stamp : {"2026-03-01T15:59:59Z", "2026-03-01T16:00:00Z", "2026-03-02T10:00:00Z",
                            "2026-03-02T16:00:00Z"}) {
    // ?1 appears twice, so the one bound stamp serves as both the content and the creation time.
    Exec(
        "INSERT INTO task_updates(task_id, update_type, content, created_at) "
        "VALUES('t_w', 'progress', ?1, ?1)",
        {stamp});
  }
  // The local day 2 March in +08:00 is 1 March 16:00 to 2 March 16:00 UTC.
  const ReviewPeriod day =
      NormalizeReviewPeriod("daily", "2026-03-02", base::Now(), base::Zone::Fixed(8 * 3600));

  // The window includes its start and excludes its end, so two of the four updates remain, newest
  // first. A limit of 0 means no limit.
  const std::vector<TaskUpdate> got = ListUpdatesInWindow(*store_, day.Start, day.End, 0);

  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].CreatedAt, "2026-03-02T10:00:00Z");
  EXPECT_EQ(got[1].CreatedAt, "2026-03-01T16:00:00Z");
  EXPECT_EQ(got[0].TaskTitle, "窗口事项");
  EXPECT_EQ(got[0].TaskQuad, "q1");
  EXPECT_EQ(got[0].TaskSector, "经营管理");
  EXPECT_EQ(got[0].TaskStatus, "blocked");
  EXPECT_EQ(ListUpdatesInWindow(*store_, day.Start, day.End, 1).size(), 1u);
}

}  // namespace
}  // namespace orvi::store
