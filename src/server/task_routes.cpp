/*
 * Answers the HTTP requests for projects, tasks, task updates and periodic reviews. A handler
 * first turns path, query or body values into plain variables or store records, then calls the
 * store, and only then builds a JSON reply; an unreadable body ends in 400 before the store is
 * touched. After a successful change the reply is made from the record the store handed back, with
 * addFreshLists adding lists by name, and project and review changes are announced through
 * broadcastSync just before that. Saved and generated reviews share the normalized period and
 * walkBoard's counting, so their metrics follow the same rules.
 */
#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/review.h"
#include "base/text.h"
#include "base/time.h"
#include "server/body.h"
#include "server/bootstrap.h"
#include "server/fresh_lists.h"
#include "server/reply.h"
#include "server/server.h"
#include "store/errors.h"
#include "store/mcp_apps.h"
#include "store/memories.h"
#include "store/mounts_store.h"
#include "store/projects.h"
#include "store/review_periods.h"
#include "store/reviews.h"
#include "store/settings.h"
#include "store/tasks.h"

namespace orvi::server {
namespace {

constexpr char kProjectMissing[] = "项目不存在";
constexpr char kTaskMissing[] = "事项不存在";
constexpr char kBadReviewID[] = "无效的复盘 ID";
constexpr char kReviewMissing[] = "复盘记录不存在";
constexpr int kRecentUpdates = 60;
// Both review paths pass this to ListUpdatesInWindow, and UpdatesInPeriod is the size of the list
// that comes back, so the two must use the same value for their counts to agree.
constexpr int kWindowUpdates = 200;

// A record read from an object body; BodyError when a member has the wrong
// type.
template <class T>
T recordOf(const base::Json* body) {
  T record;
  // Without an object in the body the record keeps its defaults, which leaves it to the store to
  // accept or refuse an empty one.
  if (body == nullptr) return record;
  try {
    FromJson(*body, record);
  } catch (const base::JsonError&) {
    // The creating handlers catch only BodyError around the decoding, so a JsonError has to be
    // turned into one here to be answered with 400.
    throw BodyError();
  }
  return record;
}

// A yes-or-no member; false when absent or null.
bool boolMember(const base::Json* body, std::string_view name) {
  if (body == nullptr) return false;
  const base::Json* v = member(*body, name);
  if (v == nullptr || v->is_null()) return false;
  // Nothing is converted: the text "true" or the number 1 is refused like any other wrong type.
  if (!v->is_boolean()) throw BodyError();
  return v->get<bool>();
}

// An optional text member: absent and null are both "not given".
std::optional<std::string> optionalText(const base::Json* body, std::string_view name) {
  if (body == nullptr) return std::nullopt;
  const base::Json* v = member(*body, name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw BodyError();
  // An empty text is returned as a value, not as std::nullopt, so a caller can tell "set this to
  // nothing" from "leave this alone".
  return v->get<std::string>();
}

// The project fields a client may set; the id is always the store's to make.
store::Project projectOf(const base::Json* body) {
  const auto sent = recordOf<store::Project>(body);
  // Fields are copied one by one into a blank record, so a field added to store::Project stays out
  // of a client's reach until it is listed here.
  store::Project project;
  project.Name = sent.Name;
  project.Slug = sent.Slug;
  project.Sector = sent.Sector;
  project.Status = sent.Status;
  project.Color = sent.Color;
  project.Owner = sent.Owner;
  project.DueDate = sent.DueDate;
  project.Goal = sent.Goal;
  project.MountAlias = sent.MountAlias;
  project.ExternalSource = sent.ExternalSource;
  project.ExternalID = sent.ExternalID;
  return project;
}

// The task fields a client may set on creation; counts, stamps and the log
// are the store's.
store::Task taskOf(const base::Json* body) {
  const auto sent = recordOf<store::Task>(body);
  store::Task task;
  // Unlike a project, a task keeps the id the client sent; CreateTask receives it as it is.
  task.ID = sent.ID;
  task.Quad = sent.Quad;
  task.Sector = sent.Sector;
  task.ProjectID = sent.ProjectID;
  task.Title = sent.Title;
  task.Owner = sent.Owner;
  task.Due = sent.Due;
  task.DueDate = sent.DueDate;
  task.Status = sent.Status;
  task.Note = sent.Note;
  task.DoneItems = sent.DoneItems;
  task.SourceLink = sent.SourceLink;
  return task;
}

// A read whose failure counts as an empty list.
template <class F>
auto orEmpty(F read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception&) {
    // The braces give an empty value of whatever type the read returns, so this serves the
    // settings as well as the lists. The error itself is dropped, so use it only where a missing
    // list may pass as an empty one.
    return {};
  }
}

// The board as it stands, and what of it falls in [start, end).
struct BoardWalk {
  store::ReviewMetrics metrics;
  std::vector<store::Task> completed;
};

// The stamps are stored as UTC RFC 3339 texts to the second, so comparing
// the texts compares the instants.
BoardWalk walkBoard(const std::vector<store::Task>& tasks,
                    const std::vector<store::Project>& projects, std::size_t window_updates,
                    base::TimePoint start, base::TimePoint end) {
  // The bounds must go through the same formatter as the stamps, because the comparison below is
  // between texts. The end is exclusive: a task stamped exactly at the end belongs to the
  // following window, so adjacent windows never count it twice.
  const std::string from = base::FormatRFC3339(start);
  const std::string to = base::FormatRFC3339(end);
  BoardWalk walk;
  for (const store::Task& t : tasks) {
    if (t.Status == "done") {
      // A done task without a completion stamp is placed by its last update instead. Both choices
      // are members of t, so the reference copies nothing and stays valid for this pass of the
      // loop.
      const std::string& at = t.CompletedAt.empty() ? t.UpdatedAt : t.CompletedAt;
      if (at >= from && at < to) {
        ++walk.metrics.DoneInPeriod;
        walk.completed.push_back(t);
      }
      // A done task never reaches the open counters, even when it was finished outside the window
      // and so counts nowhere.
      continue;
    }
    // The open counters overlap and ignore the window. A blocked q1 task adds one to OpenTotal,
    // BlockedTotal and Q1Open alike, so with one such task and one open q2 task they grow by 2, 1
    // and 1.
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

// The numbers stored with a review of the window [start, end).
store::ReviewMetrics computeReviewMetrics(store::Store& store, base::TimePoint start,
                                          base::TimePoint end) {
  // Each read is guarded separately, so a failed one only empties its own numbers: if the tasks
  // cannot be read, the project and update counts are still right.
  const auto tasks = orEmpty([&] { return store::ListTasks(store, {}); });
  const auto projects = orEmpty([&] { return store::ListProjects(store, "all"); });
  const auto updates =
      orEmpty([&] { return store::ListUpdatesInWindow(store, start, end, kWindowUpdates); });
  return walkBoard(tasks, projects, updates.size(), start, end).metrics;
}

}  // namespace

void Server::handleListProjects(Request& req, Response& res) {
  try {
    // The list is read and converted before writeJSON is entered, so a failed read reaches the
    // catch with no reply begun.
    writeJSON(res, 200, {{"projects", ListJson(store::ListProjects(store_, req.Query("status")))}});
  } catch (const std::exception& e) {
    writeErr(res, 500, e.what());
  }
}

void Server::handleCreateProject(Request& req, Response& res) {
  store::Project project;
  try {
    const base::Json body = decodeBody(req);
    project = projectOf(objectBody(body));
  } catch (const BodyError& e) {
    writeErr(res, 400, e.what());
    return;
  }
  store::Project stored;
  try {
    stored = store::CreateProject(store_, project);
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
    return;
  }
  // Announced only once the store call has returned, so a refused project causes no event.
  broadcastSync("project_created", "manual", stored.Name);
  base::Json answer{{"project", store::ToJson(stored)}};
  addFreshLists(store_, answer, {"projects", "sectors", "stats"});
  writeJSON(res, 201, answer);
}

void Server::handleUpdateProject(Request& req, Response& res) {
  store::ProjectPatch patch;
  try {
    decodeBody(req, patch);
  } catch (const BodyError& e) {
    writeErr(res, 400, e.what());
    return;
  }
  store::Project project;
  try {
    project = store::UpdateProject(store_, req.PathValue("id"), patch);
  } catch (const store::ProjectNotFound& e) {
    // ProjectNotFound has to be caught ahead of std::exception; in the other order a missing
    // project would be answered with 400 instead of 404.
    writeErr(res, 404, e.what());
    return;
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
    return;
  }
  broadcastSync("project_updated", "manual", project.Name);
  base::Json answer{{"project", store::ToJson(project)}};
  addFreshLists(store_, answer, {"projects", "sectors", "tasks", "stats"});
  writeJSON(res, 200, answer);
}

void Server::handleDeleteProject(Request& req, Response& res) {
  bool deleted = false;
  try {
    deleted = store::DeleteProject(store_, req.PathValue("id"));
  } catch (const std::exception& e) {
    writeErr(res, 500, e.what());
    return;
  }
  // An id that matches nothing comes back as false, not as an exception, which keeps 404 apart
  // from the 500 of a failed delete.
  if (!deleted) {
    writeErr(res, 404, kProjectMissing);
    return;
  }
  // DeleteProject returns only a bool, so there is no name to announce.
  broadcastSync("project_deleted", "manual", "");
  base::Json answer{{"deleted", true}};
  addFreshLists(store_, answer, {"projects", "tasks", "stats"});
  writeJSON(res, 200, answer);
}

void Server::handleListTasks(Request& req, Response& res) {
  store::TaskFilter filter;
  filter.Quad = req.Query("quad");
  filter.Sector = req.Query("sector");
  filter.Project = req.Query("project");
  filter.Status = req.Query("status");
  filter.Query = req.Query("q");
  try {
    base::Json answer{{"tasks", ListJson(store::ListTasks(store_, filter))}};
    // The stats take no filter, so they describe the store as a whole even when the task list
    // beside them is narrowed.
    answer["stats"] = store::ToJson(store::GetStats(store_));
    writeJSON(res, 200, answer);
  } catch (const std::exception& e) {
    writeErr(res, 500, e.what());
  }
}

void Server::handleCreateTask(Request& req, Response& res) {
  store::Task task;
  std::string source;
  try {
    const base::Json body = decodeBody(req);
    // The pointer refers to the decoded body, so all members are read inside this block, before
    // body is destroyed.
    const base::Json* object = objectBody(body);
    task = taskOf(object);
    source = textMember(object, "source");
  } catch (const BodyError& e) {
    writeErr(res, 400, e.what());
    return;
  }
  store::Task stored;
  try {
    // The empty argument is the raw input, the place where the assistant's apply passes the
    // owner's message.
    stored = store::CreateTask(store_, source, "", task);
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
    return;
  }
  base::Json answer{{"task", store::ToJson(stored)}};
  addFreshLists(store_, answer, {"stats", "projects"});
  writeJSON(res, 201, answer);
}

void Server::handleGetTask(Request& req, Response& res) {
  std::optional<store::Task> task;
  try {
    task = store::GetTask(store_, req.PathValue("id"));
  } catch (const std::exception& e) {
    writeErr(res, 500, e.what());
    return;
  }
  if (!task) {
    writeErr(res, 404, kTaskMissing);
    return;
  }
  writeJSON(res, 200, {{"task", store::ToJson(*task)}});
}

void Server::handleUpdateTask(Request& req, Response& res) {
  base::Json body;
  try {
    // Kept outside the try block because it is read twice more below, once as the patch and once
    // for the source.
    body = decodeBody(req);
  } catch (const BodyError& e) {
    writeErr(res, 400, e.what());
    return;
  }
  // A change needs an object: a blank body is refused here, not taken as
  // "change nothing".
  if (!body.is_object()) {
    writeErr(res, 400, kInvalidJSON);
    return;
  }
  // Reading the patch marks the done items as given whenever "doneItems" is
  // there, null included, so that null or [] clears the list.
  store::TaskPatch patch;
  try {
    FromJson(body, patch);
  } catch (const base::JsonError& e) {
    // FromJson is called directly here, without recordOf, so its own message reaches the client.
    writeErr(res, 400, e.what());
    return;
  }
  std::string source = "manual";
  // The source is not part of the patch. One that is missing or not a text leaves "manual" in
  // place instead of failing the request, while an empty text is taken as given.
  if (const base::Json* s = member(body, "source"); s != nullptr && s->is_string()) {
    source = s->get<std::string>();
  }
  store::Task task;
  try {
    task = store::UpdateTask(store_, req.PathValue("id"), source, "", patch);
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
    return;
  }
  base::Json answer{{"task", store::ToJson(task)}};
  addFreshLists(store_, answer, {"stats", "projects"});
  writeJSON(res, 200, answer);
}

void Server::handleDeleteTask(Request& req, Response& res) {
  bool deleted = false;
  try {
    deleted = store::DeleteTask(store_, req.PathValue("id"));
  } catch (const std::exception& e) {
    writeErr(res, 500, e.what());
    return;
  }
  if (!deleted) {
    writeErr(res, 404, kTaskMissing);
    return;
  }
  base::Json answer{{"deleted", true}};
  addFreshLists(store_, answer, {"stats", "projects"});
  writeJSON(res, 200, answer);
}

void Server::handleAddTaskUpdate(Request& req, Response& res) {
  std::string content;
  std::string source;
  std::string raw_input;
  bool as_done_item = false;
  std::string next_status;
  try {
    const base::Json body = decodeBody(req);
    const base::Json* object = objectBody(body);
    content = textMember(object, "content");
    source = textMember(object, "source");
    raw_input = textMember(object, "rawinput");
    // Left out or null, this means an ordinary log entry; it is passed to the store as
    // AsDoneItem::No.
    as_done_item = boolMember(object, "markasdoneitem");
    next_status = textMember(object, "nextstatus");
  } catch (const BodyError& e) {
    writeErr(res, 400, e.what());
    return;
  }
  store::Task task;
  try {
    task = store::AddTaskUpdate(store_, req.PathValue("id"), content, source, raw_input,
                                as_done_item ? store::AsDoneItem::Yes : store::AsDoneItem::No,
                                next_status);
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
    return;
  }
  base::Json answer{{"task", store::ToJson(task)}};
  addFreshLists(store_, answer, {"stats", "recentUpdates"});
  writeJSON(res, 201, answer);
}

void Server::handleListUpdates(Request& req, Response& res) {
  const std::string text = req.Query("limit");
  int limit = 0;
  // The whole text must be a positive int. "20" gives 20; "20x" also parses as 20 but stops before
  // the end, an empty or oversized text sets ec, and "-5" fails the sign test, so each of these
  // falls back to 60. A bad limit is therefore never an error.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (ec != std::errc() || end != text.data() + text.size() || limit <= 0) limit = kRecentUpdates;
  try {
    writeJSON(res, 200, {{"updates", ListJson(store::ListRecentUpdates(store_, limit))}});
  } catch (const std::exception& e) {
    writeErr(res, 500, e.what());
  }
}

void Server::handleListReviews(Request& req, Response& res) {
  try {
    writeJSON(res, 200, {{"reviews", ListJson(store::ListReviews(store_, req.Query("type")))}});
  } catch (const std::exception& e) {
    writeErr(res, 500, e.what());
  }
}

void Server::handleSaveReview(Request& req, Response& res) {
  std::string type;
  std::string key;
  std::string title;
  store::PeriodicReview review;
  try {
    const base::Json body = decodeBody(req);
    const base::Json* object = objectBody(body);
    type = textMember(object, "periodtype");
    key = textMember(object, "periodkey");
    title = textMember(object, "title");
    review.Summary = textMember(object, "summary");
    review.Content = textMember(object, "content");
  } catch (const BodyError& e) {
    writeErr(res, 400, e.what());
    return;
  }
  store::ReviewPeriod period;
  try {
    // Runs before anything is counted or stored: a type or key it refuses ends in 400, and the
    // window it returns is what the metrics below are counted over.
    period = store::NormalizeReviewPeriod(type, key, base::Now());
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
    return;
  }
  // The normalized type and key are stored, not the client's spelling of them, so they match the
  // window the metrics cover.
  review.PeriodType = period.Type;
  review.PeriodKey = period.Key;
  review.Title = base::TrimSpace(title);
  // Tested after trimming, so a title of blanks alone also takes the period's title.
  if (review.Title.empty()) review.Title = period.Title;
  // The metrics are counted here from the store and never read from the body, so a client cannot
  // supply its own numbers.
  review.Metrics = computeReviewMetrics(store_, period.Start, period.End);
  store::PeriodicReview stored;
  try {
    stored = store::UpsertReview(store_, review);
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
    return;
  }
  broadcastSync("review_saved", "web", stored.Title);
  base::Json answer{{"review", store::ToJson(stored)}};
  addFreshLists(store_, answer, {"reviews"});
  writeJSON(res, 201, answer);
}

void Server::handleGenerateReview(Request& req, Response& res) {
  std::string type;
  std::string key;
  ai::ReviewOptions options;
  try {
    const base::Json body = decodeBody(req);
    const base::Json* object = objectBody(body);
    type = textMember(object, "periodtype");
    key = textMember(object, "periodkey");
    options.Focus = textMember(object, "focus");
  } catch (const BodyError& e) {
    writeErr(res, 400, e.what());
    return;
  }
  // Only generating has a default type; handleSaveReview hands a blank type on to
  // NormalizeReviewPeriod as it is.
  if (base::TrimSpace(type).empty()) type = "daily";
  store::ReviewPeriod period;
  try {
    period = store::NormalizeReviewPeriod(type, key, base::Now());
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
    return;
  }

  // Every source is optional: one that cannot be read goes in empty, and the review is still
  // generated from the rest.
  const auto settings = orEmpty([&] { return store::GetSettings(store_); });
  options.Tasks = orEmpty([&] { return store::ListTasks(store_, {}); });
  options.Projects = orEmpty([&] { return store::ListProjects(store_, "all"); });
  options.Mounts = orEmpty([&] { return store::ListMounts(store_); });
  options.Memories = orEmpty([&] { return store::ListMemories(store_, ""); });
  options.MCPApps = orEmpty([&] { return store::ListMCPApps(store_); });
  const auto updates = orEmpty(
      [&] { return store::ListUpdatesInWindow(store_, period.Start, period.End, kWindowUpdates); });

  // Uses the lists already loaded instead of computeReviewMetrics, so the stored numbers and the
  // material given to the generator come from the same reading. options.Tasks and options.Projects
  // must be filled before this point.
  BoardWalk walk =
      walkBoard(options.Tasks, options.Projects, updates.size(), period.Start, period.End);
  // Moves only the completed tasks out; walk.metrics stays intact and is stored further down.
  options.Completed = std::move(walk.completed);
  // options is given away here, so nothing may read it afterwards; what the record needs comes
  // from period, result and walk.
  const ai::ReviewResult result =
      ai::GeneratePeriodicReview(period.Type, period.Title, updates, settings, std::move(options));

  store::PeriodicReview review;
  review.PeriodType = period.Type;
  review.PeriodKey = period.Key;
  review.Title = period.Title;
  review.Content = result.Markdown;
  review.Metrics = walk.metrics;
  review.Engine = result.Engine;
  store::PeriodicReview stored;
  try {
    stored = store::UpsertReview(store_, review);
  } catch (const std::exception& e) {
    // The same store call answers 400 in handleSaveReview; here the stored text comes from the
    // generator and not from the request, so a failure is reported as the server's.
    writeErr(res, 500, e.what());
    return;
  }
  broadcastSync("review_generated", "web", stored.Title);
  base::Json answer{{"review", store::ToJson(stored)}};
  addFreshLists(store_, answer, {"reviews"});
  writeJSON(res, 201, answer);
}

void Server::handleUpdateReview(Request& req, Response& res) {
  // The id is checked before the body is decoded, so a bad id is reported even when the body is
  // bad too.
  const std::optional<std::int64_t> id = parseID(req.PathValue("id"));
  if (!id) {
    writeErr(res, 400, kBadReviewID);
    return;
  }
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::string> content;
  try {
    const base::Json body = decodeBody(req);
    const base::Json* object = objectBody(body);
    // Members left out stay std::nullopt and reach the store that way. A body with only a title
    // passes that title and two nullopts, while an empty summary is passed as an empty text.
    title = optionalText(object, "title");
    summary = optionalText(object, "summary");
    content = optionalText(object, "content");
  } catch (const BodyError& e) {
    writeErr(res, 400, e.what());
    return;
  }
  store::PeriodicReview review;
  try {
    review = store::UpdateReview(store_, *id, title, summary, content);
  } catch (const store::ReviewNotFound& e) {
    // Caught ahead of std::exception for the same reason as in handleUpdateProject: otherwise the
    // 404 would turn into a 400.
    writeErr(res, 404, e.what());
    return;
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
    return;
  }
  broadcastSync("review_updated", "web", review.Title);
  base::Json answer{{"review", store::ToJson(review)}};
  addFreshLists(store_, answer, {"reviews"});
  writeJSON(res, 200, answer);
}

void Server::handleDeleteReview(Request& req, Response& res) {
  const std::optional<std::int64_t> id = parseID(req.PathValue("id"));
  if (!id) {
    writeErr(res, 400, kBadReviewID);
    return;
  }
  bool deleted = false;
  try {
    deleted = store::DeleteReview(store_, *id);
  } catch (const std::exception& e) {
    writeErr(res, 500, e.what());
    return;
  }
  if (!deleted) {
    writeErr(res, 404, kReviewMissing);
    return;
  }
  // Reached only when a row was really deleted, so deleting the same id again gives 404 and no
  // second event.
  broadcastSync("review_deleted", "web", "");
  base::Json answer{{"deleted", true}};
  addFreshLists(store_, answer, {"reviews"});
  writeJSON(res, 200, answer);
}

}  // namespace orvi::server
