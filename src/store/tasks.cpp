#include "store/tasks.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "store/errors.h"
#include "store/projects.h"
#include "store/reminders.h"
#include "store/rows.h"
#include "store/sectors.h"
#include "store/source_links.h"
#include "store/store.h"

namespace orvi::store {
namespace {

constexpr char kDefaultOwner[] = "Ilvo";
constexpr char kDefaultSource[] = "manual";

// Every task read carries its project's name and colour.
constexpr char kTaskSelect[] =
    "SELECT t.*, COALESCE(p.name, '') AS project_name, COALESCE(p.color, '') AS project_color "
    "FROM tasks t LEFT JOIN projects p ON p.id = t.project_id";

// The board's order: the status's place (kBoardRank, 4 for the done tasks),
// then the order within one place. The index idx_tasks_board
// (store/migrate.cpp) holds the tasks in it, so a list is read in order
// instead of sorted.
constexpr char kBoardRank[] =
    "CASE t.status WHEN 'blocked' THEN 0 WHEN 'in_progress' THEN 1 "
    "WHEN 'open' THEN 2 WHEN 'frozen' THEN 3 WHEN 'done' THEN 4 ELSE 5 END";
constexpr char kWithinRank[] = "t.priority ASC, t.updated_at DESC";

void appendBoardOrder(std::string& sql) {
  sql += " ORDER BY ";
  sql += kBoardRank;
  sql += ", ";
  sql += kWithinRank;
}

std::string statusLabel(const std::string& status) {
  if (status == "open") return "待办";
  if (status == "in_progress") return "推进中";
  if (status == "blocked") return "卡点阻塞";
  if (status == "done") return "已完成";
  if (status == "frozen") return "已冻结";
  return status;
}

std::string orDefault(std::string value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

std::string doneItemsJson(const std::vector<std::string>& items) {
  base::Json list = base::Json::array();
  for (const auto& item : items) list.push_back(item);
  return base::Dump(list);
}

// A new sector joins the list when there is room; the board works without it.
void offerSector(Store& store, const std::string& sector) {
  try {
    (void)EnsureSector(store, sector);
  } catch (const std::exception&) {
    // The task keeps its sector; only the list of sectors misses it.
  }
}

// The where clause of a filter and the values it binds, in order.
struct Conditions {
  std::string sql;
  std::vector<std::string> values;

  void add(const char* condition, std::vector<std::string> bound = {}) {
    sql += sql.empty() ? " WHERE " : " AND ";
    sql += condition;
    for (auto& v : bound) values.push_back(std::move(v));
  }
};

Conditions conditionsOf(const TaskFilter& filter) {
  Conditions c;
  if (IsQuadrant(filter.Quad)) c.add("t.quad = ?", {filter.Quad});
  if (!filter.Sector.empty() && filter.Sector != "all") c.add("t.sector = ?", {filter.Sector});
  if (filter.Project == "none") {
    c.add("COALESCE(t.project_id, '') = ''");
  } else if (!filter.Project.empty() && filter.Project != "all") {
    c.add("t.project_id = ?", {filter.Project});
  }
  if (filter.Status == "active") {
    c.add("t.status <> 'done'");
  } else if (IsTaskStatus(filter.Status)) {
    c.add("t.status = ?", {filter.Status});
  }
  const std::string query = base::TrimSpace(filter.Query);
  if (!query.empty()) {
    const std::string like = "%" + query + "%";
    c.add(
        "(t.title LIKE ? OR t.owner LIKE ? OR t.note LIKE ? OR t.sector LIKE ? OR "
        "t.done_items_json LIKE ? OR COALESCE(p.name, '') LIKE ?)",
        {like, like, like, like, like, like});
  }
  return c;
}

void bindAll(SQLite::Statement& q, const std::vector<std::string>& values, int first = 1) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    q.bind(first + static_cast<int>(i), values[i]);
  }
}

// The tasks with their number of log entries (update_count, which TaskRows
// reads) and their newest entry, in one statement, so that each task leaves
// whole as it is read and no table of entries is held beside the list. Both
// are looked up per task through the log's (task_id, id) index, so a
// filtered list looks only at its own tasks' entries; the join finds at most
// one row per task, so the rows and their order are those of kTaskSelect.
constexpr char kTaskSelectWithLog[] =
    "SELECT t.*, COALESCE(p.name, '') AS project_name, COALESCE(p.color, '') AS project_color, "
    "(SELECT COUNT(*) FROM task_updates x WHERE x.task_id = t.id) AS update_count, "
    "u.id AS log_id, u.update_type AS log_type, u.content AS log_content, "
    "u.source AS log_source, u.created_at AS log_created_at "
    "FROM tasks t LEFT JOIN projects p ON p.id = t.project_id "
    "LEFT JOIN task_updates u ON u.id = "
    "(SELECT x.id FROM task_updates x WHERE x.task_id = t.id ORDER BY x.id DESC LIMIT 1)";

// The columns of the newest entry in a kTaskSelectWithLog row; made without
// a statement, for rows that have none.
class NewestEntryColumns {
 public:
  NewestEntryColumns() = default;
  explicit NewestEntryColumns(const SQLite::Statement& q)
      : id_(q.getColumnIndex("log_id")),
        type_(q.getColumnIndex("log_type")),
        content_(q.getColumnIndex("log_content")),
        source_(q.getColumnIndex("log_source")),
        created_at_(q.getColumnIndex("log_created_at")) {}

  // Sets the task's newest entry from the current row, when it has one.
  void ReadInto(const SQLite::Statement& q, Task& task) const {
    if (id_ < 0 || q.isColumnNull(id_)) return;
    TaskUpdate& latest = task.LatestUpdate.emplace();
    latest.ID = q.getColumn(id_).getInt64();
    latest.TaskID = task.ID;
    latest.UpdateType = q.getColumn(type_).getString();
    latest.Content = q.getColumn(content_).getString();
    latest.Source = q.getColumn(source_).getString();
    latest.CreatedAt = q.getColumn(created_at_).getString();
  }

 private:
  int id_ = -1, type_ = -1, content_ = -1, source_ = -1, created_at_ = -1;
};

// The outline of every task, in board order: what a short line shows, the
// newest log entry's content (NULL without `with_log`, for a log that
// cannot be read), and whether the task is shown: all but the done ones
// after the first ?1, which are the first done ones in board order (read
// from the board's index, at the done tasks' place). The newest entry is
// looked up only for a task shown.
std::string taskOutlineSql(bool with_log) {
  constexpr char kShown[] = "(t.status <> 'done' OR t.rowid IN shown_done)";
  std::string sql = "WITH shown_done(r) AS MATERIALIZED (SELECT t.rowid FROM tasks t WHERE ";
  sql += kBoardRank;
  sql += " = 4 ORDER BY ";
  sql += kWithinRank;
  sql += " LIMIT ?1) SELECT ";
  sql += kShown;
  sql +=
      " AS shown, t.id, t.quad, t.sector, t.title, t.owner, t.due, t.due_date, t.status, t.note, "
      "t.done_items_json, COALESCE(p.name, '') AS project_name, ";
  sql += with_log ? "u.content" : "NULL";
  sql += " AS log_content FROM tasks t LEFT JOIN projects p ON p.id = t.project_id";
  if (with_log) {
    sql += " LEFT JOIN task_updates u ON u.id = CASE WHEN ";
    sql += kShown;
    sql +=
        " THEN (SELECT x.id FROM task_updates x WHERE x.task_id = t.id ORDER BY x.id DESC LIMIT 1) "
        "END";
  }
  appendBoardOrder(sql);
  return sql;
}

// The tasks on the board when they were last listed, to size the next list.
std::atomic<std::size_t> last_list_size{0};

// One log entry inside the caller's transaction. Its failure is passed over:
// the savepoint takes back only this entry.
void writeLogEntry(Store& store, const std::string& task_id, const char* type,
                   const std::string& content, std::string_view raw_input,
                   const std::string& source, const std::string& stamp) {
  try {
    auto savepoint = store.Begin();
    SQLite::Statement insert(savepoint.db(),
                             "INSERT INTO task_updates(task_id, update_type, content, raw_input, "
                             "source, created_at) VALUES(?, ?, ?, ?, ?, ?)");
    insert.bind(1, task_id);
    insert.bind(2, type);
    insert.bind(3, content);
    insert.bind(4, std::string(raw_input));
    insert.bind(5, source);
    insert.bind(6, stamp);
    insert.exec();
    savepoint.Commit();
  } catch (const std::exception&) {
    // The change itself stands; only its log entry is missing.
  }
}

// Runs `step` inside a savepoint of the caller's transaction, passing over
// its failure.
template <class F>
void tryInSavepoint(Store& store, F&& step) {
  try {
    auto savepoint = store.Begin();
    step();
    savepoint.Commit();
  } catch (const std::exception&) {
    // A side step (reminders, the log): the change itself stands.
  }
}

Task readBack(Store& store, const std::string& id) {
  std::optional<Task> task = GetTask(store, id);
  if (!task) throw orvi::Error("事项不存在: " + id);
  return std::move(*task);
}

}  // namespace

bool IsQuadrant(std::string_view quad) {
  return quad == "q1" || quad == "q2" || quad == "q3" || quad == "q4";
}

bool IsTaskStatus(std::string_view status) {
  return status == "open" || status == "in_progress" || status == "blocked" || status == "done" ||
         status == "frozen";
}

void ForEachTask(Store& store, const TaskFilter& filter, const std::function<void(Task&)>& each,
                 LogSummaries log) {
  const Conditions c = conditionsOf(filter);
  const auto sqlOf = [&](const char* select) {
    std::string sql = select;
    sql += c.sql;
    appendBoardOrder(sql);
    return sql;
  };
  try {
    auto conn = store.Lock();
    std::optional<SQLite::Statement> q;
    if (log == LogSummaries::Read) {
      try {
        q.emplace(conn.db(), sqlOf(kTaskSelectWithLog));
      } catch (const SQLite::Exception&) {
        // The log cannot be read: the tasks come without their counts and
        // newest entries, as ListTasks promises.
      }
    }
    const bool with_log = q.has_value();
    if (!with_log) q.emplace(conn.db(), sqlOf(kTaskSelect));
    bindAll(*q, c.values);
    const TaskRows rows(*q);
    const NewestEntryColumns newest = with_log ? NewestEntryColumns(*q) : NewestEntryColumns();
    Task task;
    while (q->executeStep()) {
      rows.ReadInto(task);
      newest.ReadInto(*q, task);
      each(task);
    }
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

void ForEachTaskOutline(Store& store, std::size_t done_shown,
                        const std::function<void(Task&)>& each,
                        const std::function<void(std::string_view id)>& left_out) {
  try {
    auto conn = store.Lock();
    std::optional<SQLite::Statement> prepared;
    try {
      prepared.emplace(conn.db(), taskOutlineSql(true));
    } catch (const SQLite::Exception&) {
      // The log cannot be read: the tasks come without their newest entries,
      // as in ListTasks.
      prepared.emplace(conn.db(), taskOutlineSql(false));
    }
    SQLite::Statement& q = *prepared;
    q.bind(1, static_cast<std::int64_t>(done_shown));
    const TaskRows rows(q, TaskRows::Columns::Some);
    const int shown = q.getColumnIndex("shown");
    const int id = q.getColumnIndex("id");
    const int content = q.getColumnIndex("log_content");
    Task task;
    while (q.executeStep()) {
      if (q.getColumn(shown).getInt() == 0) {
        left_out(q.getColumn(id).getText());
        continue;
      }
      rows.ReadInto(task);
      if (!q.isColumnNull(content)) {
        task.LatestUpdate.emplace().Content = q.getColumn(content).getString();
      }
      each(task);
    }
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

std::vector<Task> ListTasks(Store& store, const TaskFilter& filter) {
  std::vector<Task> tasks;
  tasks.reserve(last_list_size.load());
  ForEachTask(store, filter, [&](Task& task) { tasks.push_back(std::move(task)); });
  last_list_size = tasks.size();
  return tasks;
}

std::optional<Task> GetTask(Store& store, std::string_view id) {
  try {
    auto conn = store.Lock();
    std::string sql = kTaskSelect;
    sql += " WHERE t.id = ?";
    SQLite::Statement q(conn.db(), sql);
    q.bind(1, std::string(id));
    if (!q.executeStep()) return std::nullopt;
    Task task = ReadTaskRow(q);
    SQLite::Statement updates(conn.db(),
                              "SELECT * FROM task_updates WHERE task_id = ? ORDER BY id DESC");
    updates.bind(1, task.ID);
    const TaskUpdateRows rows(updates);
    while (updates.executeStep()) task.Updates.push_back(rows.Read());
    task.UpdateCount = static_cast<std::int64_t>(task.Updates.size());
    if (!task.Updates.empty()) task.LatestUpdate = task.Updates.front();
    return task;
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

Task CreateTask(Store& store, std::string_view source, std::string_view raw_input,
                const Task& task) {
  const std::string title = base::TrimSpace(task.Title);
  if (title.empty()) throw orvi::Error("事项标题不能为空");
  const std::string id = task.ID.empty() ? base::GenID("t_") : task.ID;
  const std::string quad = IsQuadrant(task.Quad) ? task.Quad : "q2";

  std::string project_id;
  std::string sector = base::TrimSpace(task.Sector);
  if (const std::string ref = base::TrimSpace(task.ProjectID); !ref.empty()) {
    std::optional<Project> project = FindProjectByRef(store, ref);
    if (!project) throw ProjectNotFound(ref);
    project_id = project->ID;
    if (sector.empty()) sector = base::TrimSpace(project->Sector);
  }
  if (sector.empty()) sector = PersonalSector();
  offerSector(store, sector);

  std::string status = task.Status;
  if (!IsTaskStatus(status)) status = quad == "q4" ? "frozen" : "open";
  const std::string owner = orDefault(base::TrimSpace(task.Owner), kDefaultOwner);
  std::string source_link = base::TrimSpace(task.SourceLink);
  if (source_link.empty()) source_link = DefaultSourceLink(sector);

  const base::TimePoint now = base::Now();
  const std::string stamp = base::FormatRFC3339(now);
  // Later tasks of the same 100-second cycle sort first.
  const std::int64_t priority = -(base::UnixMillis(now) % 100000);

  try {
    auto txn = store.Begin();
    SQLite::Statement insert(
        txn.db(),
        "INSERT INTO tasks(id, quad, sector, title, owner, due, status, priority, note, "
        "done_items_json, source_link, created_at, updated_at, completed_at, due_date, "
        "project_id) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, id);
    insert.bind(2, quad);
    insert.bind(3, sector);
    insert.bind(4, title);
    insert.bind(5, owner);
    insert.bind(6, base::TrimSpace(task.Due));
    insert.bind(7, status);
    insert.bind(8, priority);
    insert.bind(9, base::TrimSpace(task.Note));
    insert.bind(10, doneItemsJson(task.DoneItems));
    insert.bind(11, source_link);
    insert.bind(12, stamp);
    insert.bind(13, stamp);
    insert.bind(14, status == "done" ? stamp : std::string());
    insert.bind(15, base::TrimSpace(task.DueDate));
    insert.bind(16, project_id);
    insert.exec();
    writeLogEntry(store, id, "created", "创建事项（" + base::ToUpper(quad) + " · " + sector + "）",
                  raw_input, orDefault(std::string(source), kDefaultSource), stamp);
    txn.Commit();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return readBack(store, id);
}

Task UpdateTask(Store& store, std::string_view id, std::string_view source,
                std::string_view raw_input, const TaskPatch& patch) {
  const std::string task_id(id);
  std::optional<Task> stored = GetTask(store, task_id);
  if (!stored) throw orvi::Error("事项不存在: " + task_id);
  Task next = *stored;

  if (patch.Quad && IsQuadrant(*patch.Quad)) next.Quad = *patch.Quad;
  if (patch.Sector) {
    if (std::string sector = base::TrimSpace(*patch.Sector); !sector.empty()) {
      offerSector(store, sector);
      next.Sector = std::move(sector);
    }
  }
  if (patch.ProjectID) {
    const std::string ref = base::TrimSpace(*patch.ProjectID);
    if (ref.empty()) {
      next.ProjectID.clear();
    } else {
      std::optional<Project> project = FindProjectByRef(store, ref);
      if (!project) throw ProjectNotFound(ref);
      next.ProjectID = project->ID;
      // A task still in the catch-all sector moves to its project's sector,
      // unless the patch names a sector itself.
      const std::string project_sector = base::TrimSpace(project->Sector);
      if (!patch.Sector && (next.Sector.empty() || next.Sector == PersonalSector()) &&
          !project_sector.empty()) {
        next.Sector = project_sector;
      }
    }
  }
  if (patch.Title) {
    if (std::string title = base::TrimSpace(*patch.Title); !title.empty()) next.Title = title;
  }
  if (patch.Owner) next.Owner = base::TrimSpace(*patch.Owner);
  if (patch.Due) next.Due = base::TrimSpace(*patch.Due);
  if (patch.DueDate) next.DueDate = base::TrimSpace(*patch.DueDate);
  if (patch.Note) next.Note = base::TrimSpace(*patch.Note);
  if (patch.SourceLink) next.SourceLink = base::TrimSpace(*patch.SourceLink);
  if (patch.Status && IsTaskStatus(*patch.Status)) next.Status = *patch.Status;

  if (patch.HasDoneItems) {
    next.DoneItems.clear();
    for (const auto& item : patch.DoneItems) {
      if (std::string trimmed = base::TrimSpace(item); !trimmed.empty()) {
        next.DoneItems.push_back(std::move(trimmed));
      }
    }
  }
  const std::string add_done = base::TrimSpace(patch.AddDoneItem);
  if (!add_done.empty() &&
      std::find(next.DoneItems.begin(), next.DoneItems.end(), add_done) == next.DoneItems.end()) {
    next.DoneItems.push_back(add_done);
  }
  const std::string progress = base::TrimSpace(patch.ProgressNote);

  const std::string stamp = base::NowISO();
  if (next.Status == "done") {
    if (next.CompletedAt.empty()) next.CompletedAt = stamp;
  } else {
    next.CompletedAt.clear();
  }

  const std::string by = orDefault(std::string(source), kDefaultSource);
  try {
    auto txn = store.Begin();
    SQLite::Statement update(
        txn.db(),
        "UPDATE tasks SET quad = ?, sector = ?, project_id = ?, title = ?, owner = ?, due = ?, "
        "due_date = ?, status = ?, note = ?, done_items_json = ?, source_link = ?, "
        "updated_at = ?, completed_at = ? WHERE id = ?");
    update.bind(1, next.Quad);
    update.bind(2, next.Sector);
    update.bind(3, next.ProjectID);
    update.bind(4, next.Title);
    update.bind(5, next.Owner);
    update.bind(6, next.Due);
    update.bind(7, next.DueDate);
    update.bind(8, next.Status);
    update.bind(9, next.Note);
    update.bind(10, doneItemsJson(next.DoneItems));
    update.bind(11, next.SourceLink);
    update.bind(12, stamp);
    update.bind(13, next.CompletedAt);
    update.bind(14, task_id);
    update.exec();

    if (next.Quad != stored->Quad) {
      writeLogEntry(store, task_id, "quad_move",
                    "象限调整：" + base::ToUpper(stored->Quad) + " → " + base::ToUpper(next.Quad),
                    raw_input, by, stamp);
    }
    if (next.Status != stored->Status) {
      writeLogEntry(store, task_id, "status_change",
                    "状态变更：" + statusLabel(stored->Status) + " → " + statusLabel(next.Status),
                    raw_input, by, stamp);
    }
    if (!add_done.empty()) {
      writeLogEntry(store, task_id, "milestone_done", "已落地里程碑：" + add_done, raw_input, by,
                    stamp);
    }
    if (!progress.empty()) {
      writeLogEntry(store, task_id, "progress", progress, raw_input, by, stamp);
    }

    if (next.Status == "done") {
      tryInSavepoint(store, [&] { (void)CompleteRemindersForTask(store, task_id); });
    } else if (!next.DueDate.empty() && next.DueDate != stored->DueDate) {
      tryInSavepoint(store, [&] {
        (void)RescheduleRemindersForTask(store, task_id, stored->DueDate, next.DueDate);
      });
    }
    txn.Commit();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return readBack(store, task_id);
}

Task AddTaskUpdate(Store& store, std::string_view task_id, const NewTaskUpdate& update) {
  if (!GetTask(store, task_id)) throw orvi::Error("事项不存在: " + std::string(task_id));
  const std::string text = base::TrimSpace(update.Content);
  if (text.empty()) throw orvi::Error("进展内容不能为空");
  TaskPatch patch;
  if (update.MarkAsDoneItem) {
    patch.AddDoneItem = text;
  } else {
    patch.ProgressNote = text;
  }
  if (IsTaskStatus(update.NextStatus)) patch.Status = update.NextStatus;
  return UpdateTask(store, task_id, orDefault(update.Source, kDefaultSource), update.RawInput,
                    patch);
}

bool DeleteTask(Store& store, std::string_view id) {
  const std::string task_id(id);
  try {
    auto txn = store.Begin();
    // The log entries go with the row (ON DELETE CASCADE).
    SQLite::Statement del(txn.db(), "DELETE FROM tasks WHERE id = ?");
    del.bind(1, task_id);
    const bool deleted = del.exec() > 0;
    if (deleted) {
      tryInSavepoint(store, [&] {
        SQLite::Statement dismiss(txn.db(),
                                  "UPDATE reminders SET status = 'dismissed', fired_at = ? "
                                  "WHERE task_id = ? AND status = 'pending'");
        dismiss.bind(1, base::NowISO());
        dismiss.bind(2, task_id);
        dismiss.exec();
      });
    }
    txn.Commit();
    return deleted;
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

std::vector<TaskUpdate> ListRecentUpdates(Store& store, int limit) {
  if (limit < 1 || limit > 300) limit = 60;
  std::vector<TaskUpdate> updates;
  try {
    auto conn = store.Lock();
    SQLite::Statement q(conn.db(),
                        "SELECT u.*, t.title AS task_title, t.quad AS task_quad, "
                        "t.sector AS task_sector, t.status AS task_status "
                        "FROM task_updates u JOIN tasks t ON t.id = u.task_id "
                        "ORDER BY u.id DESC LIMIT ?");
    q.bind(1, limit);
    const TaskUpdateRows rows(q);
    while (q.executeStep()) updates.push_back(rows.Read());
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return updates;
}

}  // namespace orvi::store
