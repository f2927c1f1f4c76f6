/*
 * Keeps periodic reviews: a client can write one by hand, have one generated from the board, edit
 * it or delete it. Saving and generating both normalize the requested period first, then count the
 * board's figures for it with walkBoard and store the review under the normalized type and key.
 * Figures are thus computed here and not taken from the client. Generating also gathers tasks,
 * projects, mounts, memories and MCP apps as material, where a source that cannot be read is left
 * empty.
 */
#include "store/reviews.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/review.h"
#include "base/text.h"
#include "base/time.h"
#include "server/body.h"
#include "server/bootstrap.h"
#include "server/handler.h"
#include "server/reply.h"
#include "server/routes/routes.h"
#include "server/services.h"
#include "store/errors.h"
#include "store/mcp_apps.h"
#include "store/memories.h"
#include "store/mounts_store.h"
#include "store/projects.h"
#include "store/review_periods.h"
#include "store/settings.h"
#include "store/tasks.h"

namespace orvi::server {
namespace {

constexpr char kBadReviewID[] = "无效的复盘 ID";
constexpr char kReviewMissing[] = "复盘记录不存在";
// Passed to the store as the limit on updates read for a period. The update count in the metrics
// is the size of that list, so it is bound by the same number.
constexpr int kWindowUpdates = 200;

// The board as it stands, and what of it falls in [start, end).
struct BoardWalk {
  store::ReviewMetrics metrics;
  // The finished tasks behind DoneInPeriod, copied so that they can be handed to the generator.
  std::vector<store::Task> completed;
};

// The stamps are stored as UTC RFC 3339 texts to the second, so comparing
// the texts compares the instants.
BoardWalk walkBoard(const std::vector<store::Task>& tasks,
                    const std::vector<store::Project>& projects, std::size_t window_updates,
                    const store::ReviewPeriod& period) {
  // Formatted once, ahead of the loop. The end is exclusive: a task finished exactly at midnight
  // counts for the day that begins, not for the one that ends, so adjoining periods do not both
  // count it.
  const std::string from = base::FormatRFC3339(period.Start);
  const std::string to = base::FormatRFC3339(period.End);
  BoardWalk walk;
  for (const store::Task& t : tasks) {
    if (t.Status == "done") {
      // A done task without a completion stamp is dated by its last update. Both branches name
      // existing strings, so the reference binds to the task's own text without a copy.
      const std::string& at = t.CompletedAt.empty() ? t.UpdatedAt : t.CompletedAt;
      if (at >= from && at < to) {
        ++walk.metrics.DoneInPeriod;
        walk.completed.push_back(t);
      }
      // A done task is not open, whether or not it falls in the period, so it skips the counts
      // below.
      continue;
    }
    // Open work is counted as it stands now, without regard to the period. The counts overlap: a
    // blocked task in q1 adds one to each of the three.
    ++walk.metrics.OpenTotal;
    if (t.Status == "blocked") ++walk.metrics.BlockedTotal;
    if (t.Quad == "q1") ++walk.metrics.Q1Open;
  }
  walk.metrics.UpdatesInPeriod = static_cast<std::int64_t>(window_updates);
  for (const store::Project& p : projects) {
    if (p.Status == "active") ++walk.metrics.ActiveProjects;
  }
  return walk;
}

// A failed read gives an empty list, which also makes the update count zero.
std::vector<store::TaskUpdate> updatesIn(Services& s, const store::ReviewPeriod& period) {
  return orEmpty([&] {
    return store::ListUpdatesInWindow(s.store, period.Start, period.End, kWindowUpdates);
  });
}

// The period a body names; a type or key outside their sets is refused.
store::ReviewPeriod periodOf(const std::string& type, const std::string& key) {
  return orReply(400, [&] { return store::NormalizeReviewPeriod(type, key, base::Now()); });
}

void replyWithReview(Services& s, Response& res, int status, const store::PeriodicReview& review) {
  replyWithLists(s, res, status, {{"review", store::ToJson(review)}}, {"reviews"});
}

void handleListReviews(Services& s, Request& req, Response& res) {
  const auto reviews = orReply(500, [&] { return store::ListReviews(s.store, req.Query("type")); });
  writeJSON(res, 200, {{"reviews", ListJson(reviews)}});
}

// Stores a review written by the client. The engine is left unset, as no generator had a part in
// it.
void handleSaveReview(Services& s, Request& req, Response& res) {
  const ObjectBody body(req);
  const store::ReviewPeriod period = periodOf(body.Text("periodtype"), body.Text("periodkey"));
  store::PeriodicReview review;
  // Taken from the normalized period and not from the body, so the stored type and key are in the
  // form the store itself produces.
  review.PeriodType = period.Type;
  review.PeriodKey = period.Key;
  review.Title = base::TrimSpace(body.Text("title"));
  // A blank title falls back to the period's own, so a review can be saved without one.
  if (review.Title.empty()) review.Title = period.Title;
  review.Summary = body.Text("summary");
  review.Content = body.Text("content");
  const auto tasks = orEmpty([&] { return store::ListTasks(s.store, {}); });
  const auto projects = orEmpty([&] { return store::ListProjects(s.store, "all"); });
  review.Metrics = walkBoard(tasks, projects, updatesIn(s, period).size(), period).metrics;
  const store::PeriodicReview stored =
      orReply(400, [&] { return store::UpsertReview(s.store, review); });
  s.broadcastSync("review_saved", "web", stored.Title);
  replyWithReview(s, res, 201, stored);
}

void handleGenerateReview(Services& s, Request& req, Response& res) {
  const ObjectBody body(req);
  std::string type = body.Text("periodtype");
  // Only generating has this default; a blank type in handleSaveReview goes to the period check as
  // it is.
  if (base::TrimSpace(type).empty()) type = "daily";
  const store::ReviewPeriod period = periodOf(type, body.Text("periodkey"));

  ai::ReviewOptions options;
  options.Focus = body.Text("focus");
  const auto settings = orEmpty([&] { return store::GetSettings(s.store); });
  options.Tasks = orEmpty([&] { return store::ListTasks(s.store, {}); });
  options.Projects = orEmpty([&] { return store::ListProjects(s.store, "all"); });
  options.Mounts = orEmpty([&] { return store::ListMounts(s.store); });
  options.Memories = orEmpty([&] { return store::ListMemories(s.store, ""); });
  options.MCPApps = orEmpty([&] { return store::ListMCPApps(s.store); });
  const auto updates = updatesIn(s, period);
  // Has to run before the options are moved into the generator below, as it reads the tasks and
  // projects they hold.
  BoardWalk walk = walkBoard(options.Tasks, options.Projects, updates.size(), period);
  // Moves only the task list out; the metrics stay in walk and are stored with the review further
  // down.
  options.Completed = std::move(walk.completed);
  const ai::ReviewResult result =
      ai::GeneratePeriodicReview(period.Type, period.Title, updates, settings, std::move(options));

  store::PeriodicReview review;
  review.PeriodType = period.Type;
  review.PeriodKey = period.Key;
  // The title is the period's; a title in the body is not read on this route.
  review.Title = period.Title;
  review.Content = result.Markdown;
  review.Metrics = walk.metrics;
  review.Engine = result.Engine;
  const store::PeriodicReview stored =
      orReply(500, [&] { return store::UpsertReview(s.store, review); });
  s.broadcastSync("review_generated", "web", stored.Title);
  replyWithReview(s, res, 201, stored);
}

void handleUpdateReview(Services& s, Request& req, Response& res) {
  const std::int64_t id = pathID(req, kBadReviewID);
  const ObjectBody body(req);
  // Optional values keep a field that was left out apart from one sent empty, so the store can
  // tell "leave as it is" from "clear".
  const std::optional<std::string> title = body.OptionalText("title");
  const std::optional<std::string> summary = body.OptionalText("summary");
  const std::optional<std::string> content = body.OptionalText("content");
  // A missing review is told apart by its exception type; other store errors are answered with
  // 400.
  const store::PeriodicReview review = orReply<store::ReviewNotFound>(
      400, [&] { return store::UpdateReview(s.store, id, title, summary, content); });
  s.broadcastSync("review_updated", "web", review.Title);
  replyWithReview(s, res, 200, review);
}

void handleDeleteReview(Services& s, Request& req, Response& res) {
  const std::int64_t id = pathID(req, kBadReviewID);
  // False from the store means that no review had this ID and is answered as missing; an exception
  // is a 500.
  requireFound(orReply(500, [&] { return store::DeleteReview(s.store, id); }), kReviewMissing);
  s.broadcastSync("review_deleted", "web", "");
  replyWithLists(s, res, 200, {{"deleted", true}}, {"reviews"});
}

}  // namespace

void RegisterReviewRoutes(Router& mux, Services& services) {
  AddRoute(mux, services, "GET /api/reviews", handleListReviews);
  AddRoute(mux, services, "POST /api/reviews", handleSaveReview);
  // The fixed word "generate" follows the collection path, and no POST route here takes an {id},
  // so the two cannot be confused.
  AddRoute(mux, services, "POST /api/reviews/generate", handleGenerateReview);
  AddRoute(mux, services, "PATCH /api/reviews/{id}", handleUpdateReview);
  AddRoute(mux, services, "DELETE /api/reviews/{id}", handleDeleteReview);
}

}  // namespace orvi::server
