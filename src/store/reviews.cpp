/*
 * Keeps reviews in SQLite and lists the task updates of a time window. UpsertReview trims, checks
 * and fills in its texts before it locks the store, so bad input never reaches the database.
 * UpdateReview has to read before it writes and holds a transaction from store.Begin(); the other
 * functions work under store.Lock(). Rows become records through the readers of rows.cpp, and both
 * saving functions read their row again so that the caller gets what the table holds. SQLite
 * exceptions leave through ThrowStoreError.
 */
#include "store/reviews.h"

#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "store/errors.h"
#include "store/review_periods.h"
#include "store/rows.h"
#include "store/store.h"

namespace orvi::store {
namespace {

constexpr int kDefaultWindowLimit = 200;

// Takes the bare database so that it serves both a plain lock and an open transaction; the caller
// must hold one of the two. The id is the primary key, so one step is enough.
std::optional<PeriodicReview> findReview(SQLite::Database& db, std::int64_t id) {
  SQLite::Statement q(db, "SELECT * FROM reviews WHERE id = ?");
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return ReadReviewRow(q);
}

}  // namespace

std::vector<PeriodicReview> ListReviews(Store& store, std::string_view type) {
  const std::string t = base::ToLower(base::TrimSpace(type));
  std::vector<PeriodicReview> out;
  try {
    auto conn = store.Lock();
    // Picks the query and must also guard the bind below: the unfiltered text has no parameter,
    // and binding index 1 to it would throw.
    const bool one_type = IsReviewPeriodType(t);
    SQLite::Statement q(conn.db(), one_type
                                       ? "SELECT * FROM reviews WHERE period_type = ? "
                                         "ORDER BY period_key DESC, updated_at DESC"
                                       : "SELECT * FROM reviews ORDER BY updated_at DESC, id DESC");
    if (one_type) q.bind(1, t);
    while (q.executeStep()) out.push_back(ReadReviewRow(q));
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return out;
}

std::optional<PeriodicReview> GetReview(Store& store, std::int64_t id) {
  try {
    auto conn = store.Lock();
    return findReview(conn.db(), id);
  } catch (const SQLite::Exception& e) {
    // No return follows the catch, so this relies on ThrowStoreError leaving by an exception.
    ThrowStoreError(e);
  }
}

// The checks run in the order type, key, content, and the first to fail decides the message: a
// review with both key and content blank reports the key.
PeriodicReview UpsertReview(Store& store, const PeriodicReview& review) {
  const std::string type = base::ToLower(base::TrimSpace(review.PeriodType));
  if (!IsReviewPeriodType(type)) throw orvi::Error("无效的复盘类型（daily / weekly / monthly）");
  const std::string key = base::TrimSpace(review.PeriodKey);
  if (key.empty()) throw orvi::Error("复盘周期标识不能为空");
  std::string title = base::TrimSpace(review.Title);
  // Built from the cleaned values: " Weekly " with key "2024-W05" gives "weekly · 2024-W05".
  if (title.empty()) title = type + " · " + key;
  const std::string content = base::TrimSpace(review.Content);
  if (content.empty()) throw orvi::Error("复盘正文不能为空");
  std::string summary = base::TrimSpace(review.Summary);
  if (summary.empty()) summary = ExtractReviewSummary(content);
  std::string engine = base::TrimSpace(review.Engine);
  if (engine.empty()) engine = "manual";
  // One stamp serves both time columns, so a new row starts with them equal. On a conflict only
  // updated_at takes it, as created_at is not in the SET list.
  const std::string now = base::NowISO();

  try {
    auto conn = store.Lock();
    // One statement decides between insert and update, so a second save of
    // a new period that races the first updates it instead of failing on
    // the unique index.
    SQLite::Statement upsert(
        conn.db(),
        "INSERT INTO reviews(period_type, period_key, title, summary, content, metrics_json, "
        "engine, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(period_type, period_key) DO UPDATE SET title = excluded.title, "
        "summary = excluded.summary, content = excluded.content, "
        "metrics_json = excluded.metrics_json, engine = excluded.engine, "
        "updated_at = excluded.updated_at");
    upsert.bind(1, type);
    upsert.bind(2, key);
    upsert.bind(3, title);
    upsert.bind(4, summary);
    upsert.bind(5, content);
    upsert.bind(6, base::Dump(ToJson(review.Metrics)));
    upsert.bind(7, engine);
    upsert.bind(8, now);
    upsert.bind(9, now);
    upsert.exec();

    // Looked up by period and not by last insert id, which an update of an existing row does not
    // set.
    SQLite::Statement q(conn.db(),
                        "SELECT * FROM reviews WHERE period_type = ? AND period_key = ?");
    q.bind(1, type);
    q.bind(2, key);
    if (!q.executeStep()) throw StoreError("sql: no rows in result set");
    return ReadReviewRow(q);
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

PeriodicReview UpdateReview(Store& store, std::int64_t id, const std::optional<std::string>& title,
                            const std::optional<std::string>& summary,
                            const std::optional<std::string>& content) {
  try {
    // The read and the write are one transaction, so a change that another
    // process makes between them is not overwritten with stale texts.
    auto txn = store.Begin();
    std::optional<PeriodicReview> found = findReview(txn.db(), id);
    if (!found) throw ReviewNotFound();
    PeriodicReview r = std::move(*found);

    if (title) {
      if (std::string t = base::TrimSpace(*title); !t.empty()) r.Title = std::move(t);
    }
    // Settled before the summary, because a blank summary is drawn from r.Content below and must
    // see the new text.
    if (content) {
      if (std::string c = base::TrimSpace(*content); !c.empty()) r.Content = std::move(c);
    }
    // Assigned even when blank, which asks for a fresh summary. When only the content is given,
    // the old summary stays unless it was empty.
    if (summary) r.Summary = base::TrimSpace(*summary);
    if (r.Summary.empty()) r.Summary = ExtractReviewSummary(r.Content);

    SQLite::Statement update(txn.db(),
                             "UPDATE reviews SET title = ?, summary = ?, content = ?, "
                             "updated_at = ? WHERE id = ?");
    update.bind(1, r.Title);
    update.bind(2, r.Summary);
    update.bind(3, r.Content);
    update.bind(4, base::NowISO());
    update.bind(5, id);
    update.exec();
    // Read before Commit, so the result is the row just written and not a later change by another
    // writer.
    std::optional<PeriodicReview> stored = findReview(txn.db(), id);
    txn.Commit();
    if (!stored) throw ReviewNotFound();
    return std::move(*stored);
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

bool DeleteReview(Store& store, std::int64_t id) {
  try {
    auto conn = store.Lock();
    SQLite::Statement del(conn.db(), "DELETE FROM reviews WHERE id = ?");
    del.bind(1, id);
    // exec gives the number of changed rows: 1 for a stored id, 0 for an unknown one, which is not
    // an error.
    return del.exec() > 0;
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

std::vector<TaskUpdate> ListUpdatesInWindow(Store& store, base::TimePoint from, base::TimePoint to,
                                            int limit) {
  // Needed because SQLite takes a negative LIMIT as no limit at all. A positive value passes
  // unchanged, with no upper bound.
  if (limit <= 0) limit = kDefaultWindowLimit;
  std::vector<TaskUpdate> out;
  try {
    auto conn = store.Lock();
    // Stored stamps are UTC RFC 3339 to the second, so text order is time
    // order once the bounds are written the same way.
    SQLite::Statement q(conn.db(),
                        "SELECT u.*, t.title AS task_title, t.quad AS task_quad, "
                        "t.sector AS task_sector, t.status AS task_status "
                        "FROM task_updates u JOIN tasks t ON t.id = u.task_id "
                        "WHERE u.created_at >= ? AND u.created_at < ? "
                        "ORDER BY u.id DESC LIMIT ?");
    // With bounds 2024-05-01T00:00:00Z and 2024-05-02T00:00:00Z, an entry stamped at the second
    // belongs to the next window, so adjoining windows share none.
    q.bind(1, base::FormatRFC3339(from));
    q.bind(2, base::FormatRFC3339(to));
    q.bind(3, limit);
    const TaskUpdateRows rows(q);
    while (q.executeStep()) out.push_back(rows.Read());
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return out;
}

}  // namespace orvi::store
