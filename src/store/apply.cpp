#include "store/apply.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sqlite3.h>
#include <string>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "store/memories.h"
#include "store/projects.h"
#include "store/reminders.h"
#include "store/rows.h"
#include "store/store.h"
#include "store/tasks.h"
#include "store/undo_snapshot.h"

namespace orvi::store {
namespace {

constexpr char kNoMessage[] = "消息记录不存在";
constexpr char kAlreadyApplied[] = "该指令已经执行过了";
constexpr char kNoProjectName[] = "项目名称不能为空";
constexpr char kNoSuchProject[] = "关联项目不存在或未勾选创建";
constexpr char kNoSuchTask[] = "未找到对应事项";
constexpr char kNoMessageText[] = "消息正文为空";

bool isTaskChange(const std::string& kind) {
  return kind == "add_progress" || kind == "update_task" || kind == "toggle_done" ||
         kind == "move_quad";
}

std::string firstNonBlank(std::initializer_list<const std::string*> texts) {
  for (const std::string* t : texts) {
    std::string trimmed = base::TrimSpace(*t);
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

std::optional<AssistantMessage> readMessage(SQLite::Database& db, std::int64_t id) {
  SQLite::Statement q(db, "SELECT * FROM assistant_messages WHERE id = ?");
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return ReadAssistantMessageRow(q);
}

// Where the reply's task changes came from: the owner's message just before
// it. Without one the apply still runs, as the assistant's own.
struct Origin {
  std::string source = "ai";
  std::string raw_input;
};

Origin readOrigin(SQLite::Database& db, std::int64_t message_id) {
  Origin origin;
  try {
    SQLite::Statement q(db,
                        "SELECT COALESCE(input_mode, ''), content FROM assistant_messages "
                        "WHERE role = 'user' AND id < ? ORDER BY id DESC LIMIT 1");
    q.bind(1, message_id);
    if (q.executeStep()) {
      if (q.getColumn(0).getString() == "voice") origin.source = "voice";
      origin.raw_input = q.getColumn(1).getString();
    }
  } catch (const SQLite::Exception&) {
    return Origin{};
  }
  return origin;
}

// Throws SQLite::Exception: reading it as 0 would let an undo delete every
// log entry of the touched tasks.
std::int64_t readMaxUpdateID(SQLite::Database& db) {
  SQLite::Statement q(db, "SELECT COALESCE(MAX(id), 0) FROM task_updates");
  q.executeStep();
  return q.getColumn(0).getInt64();
}

std::optional<UndoTaskRow> readTaskRow(SQLite::Database& db, const std::string& id) {
  SQLite::Statement q(db,
                      "SELECT id, quad, sector, COALESCE(project_id, ''), title, "
                      "COALESCE(owner, ''), COALESCE(due, ''), COALESCE(due_date, ''), status, "
                      "COALESCE(priority, 0), COALESCE(note, ''), COALESCE(done_items_json, ''), "
                      "COALESCE(source_link, ''), updated_at, COALESCE(completed_at, '') "
                      "FROM tasks WHERE id = ?");
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  UndoTaskRow r;
  r.id = q.getColumn(0).getString();
  r.quad = q.getColumn(1).getString();
  r.sector = q.getColumn(2).getString();
  r.project_id = q.getColumn(3).getString();
  r.title = q.getColumn(4).getString();
  r.owner = q.getColumn(5).getString();
  r.due = q.getColumn(6).getString();
  r.due_date = q.getColumn(7).getString();
  r.status = q.getColumn(8).getString();
  r.priority = q.getColumn(9).getInt64();
  r.note = q.getColumn(10).getString();
  r.done_json = q.getColumn(11).getString();
  r.source_link = q.getColumn(12).getString();
  r.updated_at = q.getColumn(13).getString();
  r.completed_at = q.getColumn(14).getString();
  return r;
}

// SQLite ends a whole transaction by itself after some failures (a full
// disk, an I/O error), which a nested operation that passes over its own
// failure cannot tell; nothing may then be written as if the apply held.
void requireOpenTransaction(const Store::Txn& txn) {
  if (sqlite3_get_autocommit(txn.db().getHandle()) != 0) {
    throw StoreError("sql: transaction has already been committed or rolled back");
  }
}

// Carries out the actions of one apply inside its transaction, collecting
// the results and the undo snapshot.
class Applier {
 public:
  Applier(Store& store, Store::Txn& txn, Origin origin)
      : store_(store), txn_(txn), origin_(std::move(origin)) {}

  // Each action runs in a savepoint of its own, so a refused one (an
  // orvi::Error) leaves nothing behind and becomes a skipped result; a
  // database failure is thrown and ends the apply.
  void Handle(const Action& a) {
    requireOpenTransaction(txn_);
    std::optional<ApplyResultItem> item;
    try {
      auto savepoint = store_.Begin();
      item = carryOut(a);
      savepoint.Commit();
    } catch (const StoreError&) {
      throw;
    } catch (const orvi::Error& e) {
      item = ApplyResultItem{{"type", a.Type}, {"skipped", true}, {"reason", e.what()}};
    }
    if (!item) return;
    if (!item->contains("skipped")) ++result_.AppliedCount;
    result_.Results.push_back(std::move(*item));
  }

  ApplyResult& result() { return result_; }
  UndoSnapshot& snapshot() { return snapshot_; }

 private:
  // std::nullopt for an action that is passed over without a result.
  std::optional<ApplyResultItem> carryOut(const Action& a) {
    if (a.Type == "create_project") return createProject(a);
    if (a.Type == "create_task") return createTask(a);
    if (isTaskChange(a.Type)) return changeTask(a);
    if (a.Type == "save_memory") return saveMemory(a);
    if (a.Type == "create_reminder") return createReminder(a);
    if (a.Type == "send_channel_message") return channelMessage(a);
    return std::nullopt;
  }

  void remember(const Project& p) {
    known_projects_[base::ToLower(p.Name)] = p.ID;
    if (!p.Slug.empty()) known_projects_[base::ToLower(p.Slug)] = p.ID;
  }

  // The project an action refers to by id, slug or name, looked up first
  // among the projects this apply created or found, so that tasks may refer
  // to a project created by the same reply. std::nullopt when the action
  // names none; throws when it names one that cannot be found.
  std::optional<std::string> resolveProject(const Action& a) {
    bool named = false;
    for (const std::string* raw : {&a.ProjectID, &a.ProjectSlug, &a.ProjectName}) {
      const std::string ref = base::TrimSpace(*raw);
      if (ref.empty()) continue;
      named = true;
      if (auto it = known_projects_.find(base::ToLower(ref)); it != known_projects_.end()) {
        return it->second;
      }
      try {
        if (std::optional<Project> p = FindProjectByRef(store_, ref)) return p->ID;
      } catch (const orvi::Error&) {
        // A failed lookup counts as no hit; the next reference may still hit.
      }
    }
    if (!named) return std::nullopt;
    throw orvi::Error(kNoSuchProject);
  }

  ApplyResultItem createProject(const Action& a) {
    const std::string name = firstNonBlank({&a.ProjectName, &a.Title});
    if (name.empty()) throw orvi::Error(kNoProjectName);
    std::optional<Project> found;
    try {
      found = FindProjectByRef(store_, name);
    } catch (const orvi::Error&) {
      // Creation then reports what is wrong.
    }
    if (found) {
      remember(*found);
      return {
          {"type", a.Type}, {"projectId", found->ID}, {"title", found->Name}, {"existing", true}};
    }
    Project p;
    p.Name = name;
    p.Slug = a.ProjectSlug;
    p.Sector = a.Sector;
    p.Owner = a.Owner;
    p.DueDate = a.DueDate;
    p.Goal = firstNonBlank({&a.ProjectGoal, &a.Note});
    p.MountAlias = a.MountAlias;
    const Project created = CreateProject(store_, p);
    remember(created);
    snapshot_.created_project_ids.push_back(created.ID);
    return {{"type", a.Type}, {"projectId", created.ID}, {"title", created.Name}};
  }

  ApplyResultItem createTask(const Action& a) {
    const std::optional<std::string> project = resolveProject(a);
    Task t;
    t.Title = a.Title;
    t.Quad = a.Quad;
    t.Sector = a.Sector;
    t.ProjectID = project.value_or("");
    t.Owner = a.Owner;
    t.Due = a.Due;
    t.DueDate = a.DueDate;
    t.Status = a.Status;
    t.Note = a.Note;
    t.DoneItems = a.DoneList;
    const Task created = CreateTask(store_, origin_.source, origin_.raw_input, t);
    snapshot_.created_task_ids.push_back(created.ID);
    return {{"type", a.Type}, {"taskId", created.ID}, {"title", created.Title}};
  }

  // The four kinds of task change share one patch, so a move that also
  // carries a progress note logs both.
  std::optional<ApplyResultItem> changeTask(const Action& a) {
    const std::string& id = a.TaskID;
    if (base::TrimSpace(id).empty()) return std::nullopt;
    if (!touched_.contains(id)) {
      std::optional<UndoTaskRow> row;
      try {
        row = readTaskRow(txn_.db(), id);
      } catch (const SQLite::Exception&) {
        // An unreadable row counts as no such task, which the action reports.
      }
      if (!row) throw orvi::Error(kNoSuchTask);
      touched_.insert(id);
      snapshot_.previous_tasks.push_back(std::move(*row));
    }
    TaskPatch patch;
    auto setIfGiven = [](std::optional<std::string>& field, const std::string& value) {
      if (!value.empty()) field = value;
    };
    setIfGiven(patch.Quad, a.Quad);
    setIfGiven(patch.Sector, a.Sector);
    setIfGiven(patch.Title, a.Title);
    setIfGiven(patch.Owner, a.Owner);
    setIfGiven(patch.Due, a.Due);
    setIfGiven(patch.DueDate, a.DueDate);
    setIfGiven(patch.Status, a.Status);
    setIfGiven(patch.Note, a.Note);
    if (std::optional<std::string> project = resolveProject(a)) patch.ProjectID = *project;
    patch.AddDoneItem = a.DoneItem;
    patch.ProgressNote = a.Progress;
    if (a.Type == "toggle_done") patch.Status = (a.Done && !*a.Done) ? "open" : "done";
    const Task changed = UpdateTask(store_, id, origin_.source, origin_.raw_input, patch);
    return ApplyResultItem{{"type", a.Type}, {"taskId", changed.ID}, {"title", changed.Title}};
  }

  ApplyResultItem saveMemory(const Action& a) {
    Memory m;
    m.Category = a.MemoryCategory;
    m.Title = firstNonBlank({&a.Title, &a.Summary});
    m.Content = firstNonBlank({&a.MemoryContent, &a.Note, &a.Summary});
    m.Pinned = a.MemoryPinned.value_or(true);
    m.Source = origin_.source;
    const Memory created = CreateMemory(store_, m);
    snapshot_.created_memory_ids.push_back(created.ID);
    return {{"type", a.Type}, {"memoryId", created.ID}, {"title", created.Title}};
  }

  ApplyResultItem createReminder(const Action& a) {
    Reminder r;
    r.TaskID = a.TaskID;
    r.Kind = "custom";
    r.Status = "pending";
    r.Title = firstNonBlank({&a.Title, &a.Summary});
    r.Body = base::TrimSpace(a.RemindBody);
    r.RemindAt = base::TrimSpace(a.RemindAt);
    if (r.RemindAt.empty()) {
      r.RemindAt = base::LocalMinute(base::Now() + std::chrono::hours(1), base::CurrentZone());
    }
    const Reminder created = CreateReminder(store_, r);
    snapshot_.created_reminder_ids.push_back(created.ID);
    return {{"type", a.Type}, {"reminderId", created.ID}, {"title", created.Title}};
  }

  // Nothing in the store: the caller delivers the message.
  static ApplyResultItem channelMessage(const Action& a) {
    std::string channel = base::ToLower(base::TrimSpace(a.Channel));
    if (channel != "wechat" && channel != "feishu") channel = "all";
    const std::string text = firstNonBlank({&a.Message, &a.Note, &a.Title, &a.Summary});
    if (text.empty()) throw orvi::Error(kNoMessageText);
    return {{"type", a.Type}, {"channel", channel}, {"message", text}, {"summary", a.Summary}};
  }

  Store& store_;
  Store::Txn& txn_;
  const Origin origin_;
  std::map<std::string, std::string> known_projects_;  // lower-case name or slug to id
  std::set<std::string> touched_;                      // tasks already in the snapshot
  ApplyResult result_;
  UndoSnapshot snapshot_;
};

}  // namespace

bool ActionRequiresConfirmation(std::string_view kind) {
  const std::string k = base::ToLower(base::TrimSpace(kind));
  return k == "send_channel_message" || k == "delete_task" || k == "delete_memory" ||
         k == "delete_project" || k == "delete_reminder";
}

ActionsByRisk SplitActionsByRisk(const std::vector<Action>& actions) {
  ActionsByRisk split;
  for (const Action& a : actions) {
    (ActionRequiresConfirmation(a.Type) ? split.risky : split.safe).push_back(a);
  }
  return split;
}

ApplyResult ApplyAssistantActions(Store& store, std::int64_t message_id,
                                  const std::vector<std::int64_t>& positions) {
  // The state is checked and changed inside one write transaction under the
  // apply lock, so a second apply of the same message (another thread, or
  // another process on the same file) sees the first one's mark.
  std::lock_guard apply_lock(store.ApplyMu());
  // The actions create tasks and projects, which take the project and sector
  // locks; taking them here, before the connection, keeps the lock order.
  std::lock_guard project_lock(store.ProjectMu());
  std::lock_guard sector_lock(store.SectorMu());
  try {
    auto txn = store.Begin();
    std::optional<AssistantMessage> message = readMessage(txn.db(), message_id);
    if (!message) throw orvi::Error(kNoMessage);
    if (message->Applied == 1) throw orvi::Error(kAlreadyApplied);

    const std::vector<Action>& actions = message->Actions;
    if (actions.empty()) {
      // Nothing to give back later: the snapshot stays as it is, and a
      // failure to mark the message is passed over.
      try {
        SQLite::Statement mark(txn.db(), "UPDATE assistant_messages SET applied = 1 WHERE id = ?");
        mark.bind(1, message_id);
        mark.exec();
        txn.Commit();
      } catch (const std::exception&) {
        // Nothing was applied; the message stays pending, which is what it is.
      }
      return ApplyResult{};
    }

    const std::set<std::int64_t> chosen(positions.begin(), positions.end());
    auto selected = [&](std::size_t i) {
      return chosen.empty() || chosen.contains(static_cast<std::int64_t>(i));
    };

    const Origin origin = readOrigin(txn.db(), message_id);
    Applier applier(store, txn, origin);
    applier.snapshot().max_update_id_prior = readMaxUpdateID(txn.db());

    // Projects first, so that tasks of the same reply can be put into them.
    for (std::size_t i = 0; i < actions.size(); ++i) {
      if (selected(i) && actions[i].Type == "create_project") applier.Handle(actions[i]);
    }
    for (std::size_t i = 0; i < actions.size(); ++i) {
      if (selected(i) && actions[i].Type != "create_project") applier.Handle(actions[i]);
    }

    requireOpenTransaction(txn);
    SQLite::Statement mark(txn.db(),
                           "UPDATE assistant_messages SET undo_snapshot_json = ?, applied = 1 "
                           "WHERE id = ?");
    mark.bind(1, EncodeUndoSnapshot(applier.snapshot()));
    mark.bind(2, message_id);
    mark.exec();
    txn.Commit();
    return std::move(applier.result());
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

}  // namespace orvi::store
