/*
 * Fills a new database with the default mount, the starter board and the starter memories. The
 * tasks go in as a unit and a database error there is passed on, while the mount and the memories
 * are optional extras whose failures are swallowed. The content comes from the starter data; the
 * log entries are derived here from each task's status and finished items.
 */
#include "store/seed.h"

#include <cstdint>
#include <exception>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/json.h"
#include "base/time.h"
#include "store/memories.h"
#include "store/mounts_store.h"
#include "store/starter_data.h"
#include "store/store.h"

namespace orvi::store {
namespace {

// The log entry of a starter task that is already done.
constexpr char kSeedDoneEntry[] = "阶段已完成 · 从初始基线导入";

}  // namespace

void seedDefaultMount(Store& store, const std::string& folder) {
  try {
    (void)AddMount(store, "tormel", folder, "默认本地资料目录");
  } catch (const std::exception&) {
    // The board works without its default folder.
  }
}

void seedInitialTasks(Store& store) {
  // Nested inside the migration's transaction this is a savepoint; on its
  // own (reset) it is the transaction.
  auto txn = store.Begin();
  // Read once, so that all rows of the seeding share one timestamp.
  const std::string now = base::NowISO();
  try {
    SQLite::Statement task(
        txn.db(),
        "INSERT INTO tasks(id, quad, sector, title, owner, due, status, priority, note, "
        "done_items_json, source_link, created_at, updated_at, completed_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    SQLite::Statement entry(txn.db(),
                            "INSERT INTO task_updates(task_id, update_type, content, raw_input, "
                            "source, created_at) VALUES(?, ?, ?, '', 'seed', ?)");
    std::int64_t position = 0;
    for (const Task& t : StarterTasks()) {
      const bool done = t.Status == "done";
      base::Json done_items = base::Json::array();
      for (const auto& item : t.DoneItems) done_items.push_back(item);
      task.bind(1, t.ID);
      task.bind(2, t.Quad);
      task.bind(3, t.Sector);
      task.bind(4, t.Title);
      task.bind(5, t.Owner);
      task.bind(6, t.Due);
      task.bind(7, t.Status);
      // The place in the starter list becomes the priority, counted from 0 across all quadrants,
      // so reordering that list reorders the board.
      task.bind(8, position++);
      task.bind(9, t.Note);
      task.bind(10, base::Dump(done_items));
      task.bind(11, t.SourceLink);
      task.bind(12, now);
      task.bind(13, now);
      // A task that is not done gets empty text here, not NULL.
      task.bind(14, done ? now : std::string());
      task.exec();
      // A statement that has been stepped must be reset before SQLite accepts new bindings for the
      // next row.
      task.reset();

      std::string type;
      std::string content;
      if (done) {
        type = "milestone_done";
        content = kSeedDoneEntry;
      } else if (!t.DoneItems.empty()) {
        // Example: t_seed_01 is open with two finished items, so its entry reads "初始导入 · 已落地 2
        // 项阶段进展".
        type = "created";
        content = "初始导入 · 已落地 " + std::to_string(t.DoneItems.size()) + " 项阶段进展";
      } else {
        // Skips just the log entry, as the task row is already inserted; t_seed_15, open with no
        // finished items, takes this path.
        continue;
      }
      entry.bind(1, t.ID);
      entry.bind(2, type);
      entry.bind(3, content);
      entry.bind(4, now);
      entry.exec();
      entry.reset();
    }
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  txn.Commit();
}

void seedInitialMemories(Store& store) {
  // The try block sits inside the loop, so one memory that fails does not stop the ones after it.
  for (const Memory& m : StarterMemories()) {
    try {
      (void)CreateMemory(store, m);
    } catch (const std::exception&) {
      // A board without its starter memories still works.
    }
  }
}

}  // namespace orvi::store
