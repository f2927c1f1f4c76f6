// UndoAssistantActions of store/apply.h.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/error.h"
#include "base/text.h"
#include "store/apply.h"
#include "store/store.h"
#include "store/undo_snapshot.h"

namespace orvi::store {
namespace {

constexpr char kNoMessage[] = "消息记录不存在";
constexpr char kCannotUndo[] = "该操作不可撤销";
constexpr char kCorruptSnapshot[] = "撤销快照损坏";

struct AppliedState {
  std::int64_t applied = 0;
  std::string snapshot;
};

std::optional<AppliedState> readState(SQLite::Database& db, std::int64_t id) {
  SQLite::Statement q(db,
                      "SELECT COALESCE(applied, 0), COALESCE(undo_snapshot_json, '') "
                      "FROM assistant_messages WHERE id = ?");
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return AppliedState{q.getColumn(0).getInt64(), q.getColumn(1).getString()};
}

template <class Id>
void execForEach(SQLite::Database& db, const char* sql, const std::vector<Id>& ids) {
  SQLite::Statement q(db, sql);
  for (const Id& id : ids) {
    q.bind(1, id);
    q.exec();
    q.reset();
  }
}

void restoreTaskRow(SQLite::Database& db, const UndoTaskRow& r) {
  SQLite::Statement q(db,
                      "UPDATE tasks SET quad = ?, sector = ?, project_id = ?, title = ?, "
                      "owner = ?, due = ?, due_date = ?, status = ?, priority = ?, note = ?, "
                      "done_items_json = ?, source_link = ?, updated_at = ?, completed_at = ? "
                      "WHERE id = ?");
  q.bind(1, r.quad);
  q.bind(2, r.sector);
  q.bind(3, r.project_id);
  q.bind(4, r.title);
  q.bind(5, r.owner);
  q.bind(6, r.due);
  q.bind(7, r.due_date);
  q.bind(8, r.status);
  q.bind(9, r.priority);
  q.bind(10, r.note);
  q.bind(11, r.done_json);
  q.bind(12, r.source_link);
  q.bind(13, r.updated_at);
  q.bind(14, r.completed_at);
  q.bind(15, r.id);
  q.exec();
}

// A created project goes unless a task uses it now. Counted after the task
// rows are restored: a project into which the apply moved an existing task
// is then empty again and goes too, while one the owner filled stays.
void deleteUnusedProjects(SQLite::Database& db, const std::vector<std::string>& ids) {
  SQLite::Statement count(db, "SELECT COUNT(*) FROM tasks WHERE project_id = ?");
  SQLite::Statement del(db, "DELETE FROM projects WHERE id = ?");
  for (const std::string& id : ids) {
    count.bind(1, id);
    count.executeStep();
    const std::int64_t used = count.getColumn(0).getInt64();
    count.reset();
    if (used > 0) continue;
    del.bind(1, id);
    del.exec();
    del.reset();
  }
}

void deleteLogSince(SQLite::Database& db, const UndoSnapshot& s) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const std::string& id : s.created_task_ids) {
    if (seen.insert(id).second) ids.push_back(id);
  }
  for (const UndoTaskRow& row : s.previous_tasks) {
    if (seen.insert(row.id).second) ids.push_back(row.id);
  }
  SQLite::Statement del(db, "DELETE FROM task_updates WHERE task_id = ? AND id > ?");
  for (const std::string& id : ids) {
    del.bind(1, id);
    del.bind(2, s.max_update_id_prior);
    del.exec();
    del.reset();
  }
}

}  // namespace

void UndoAssistantActions(Store& store, std::int64_t message_id) {
  // The state is read and changed inside one write transaction under the
  // apply lock, so of two undos of one message the second finds it undone.
  std::lock_guard apply_lock(store.ApplyMu());
  try {
    auto txn = store.Begin();
    SQLite::Database& db = txn.db();
    const std::optional<AppliedState> state = readState(db, message_id);
    if (!state) throw orvi::Error(kNoMessage);
    if (state->applied != 1 || base::TrimSpace(state->snapshot).empty()) {
      throw orvi::Error(kCannotUndo);
    }
    const std::optional<UndoSnapshot> snapshot = DecodeUndoSnapshot(state->snapshot);
    if (!snapshot) throw orvi::Error(kCorruptSnapshot);

    // The created tasks' log entries go with them (ON DELETE CASCADE).
    execForEach(db, "DELETE FROM tasks WHERE id = ?", snapshot->created_task_ids);
    execForEach(db, "DELETE FROM memories WHERE id = ?", snapshot->created_memory_ids);
    execForEach(db, "DELETE FROM reminders WHERE id = ?", snapshot->created_reminder_ids);
    // A task deleted since is not brought back; its write changes nothing.
    for (const UndoTaskRow& row : snapshot->previous_tasks) restoreTaskRow(db, row);
    deleteUnusedProjects(db, snapshot->created_project_ids);
    deleteLogSince(db, *snapshot);

    SQLite::Statement mark(db, "UPDATE assistant_messages SET applied = 2 WHERE id = ?");
    mark.bind(1, message_id);
    mark.exec();
    txn.Commit();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

}  // namespace orvi::store
