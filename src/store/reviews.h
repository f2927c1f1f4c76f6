#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "store/records.h"

namespace orvi::store {

class Store;

// Daily, weekly and monthly reviews (table reviews), one per period type and
// key. Keys are normalised by NormalizeReviewPeriod (review_periods.h) before
// they get here; the store does not check their form.

// Every review, last changed first (then highest id), when `type` (trimmed,
// lower-cased) is empty, "all" or no period type; else that type's reviews
// by key descending, then last changed first. Throws StoreError.
std::vector<PeriodicReview> ListReviews(Store& store, std::string_view type);

// None when no review has that id. Throws StoreError.
std::optional<PeriodicReview> GetReview(Store& store, std::int64_t id);

// Stores the review of its period type and key, inserting it or replacing the
// title, summary, content, metrics and engine of the one stored (its id and
// creation time stay) in one statement, so two saves of one new period never
// collide. A blank title becomes "<type> · <key>", a blank summary is taken
// from the content, a blank engine is "manual". Returns the stored row.
// Throws orvi::Error "无效的复盘类型（daily / weekly / monthly）", "复盘周期标识不能为空"
// or "复盘正文不能为空", or StoreError.
PeriodicReview UpsertReview(Store& store, const PeriodicReview& review);

// Changes the given texts of a review: a title or content only when not
// blank, a summary whenever given (an empty one is taken from the content
// again). Throws ReviewNotFound, or StoreError.
PeriodicReview UpdateReview(Store& store, std::int64_t id, const std::optional<std::string>& title,
                            const std::optional<std::string>& summary,
                            const std::optional<std::string>& content);

// Whether a review was deleted. Throws StoreError.
bool DeleteReview(Store& store, std::int64_t id);

// The progress entries stamped in [from, to), newest first, each with its
// task's title, quadrant, sector and status (entries of deleted tasks are
// left out); at most `limit`, 200 when it is 0 or less. Throws StoreError.
std::vector<TaskUpdate> ListUpdatesInWindow(Store& store, base::TimePoint from, base::TimePoint to,
                                            int limit);

}  // namespace orvi::store
