#include "store/migrate.h"

#include <set>
#include <string>
#include <sys/stat.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "store/schema.h"
#include "store/seed.h"
#include "store/settings.h"
#include "store/store.h"

namespace orvi::store {
namespace {

// A column that the first schema did not have, added by a probe.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* definition;
};

long long countRows(SQLite::Database& db, const char* sql) {
  SQLite::Statement q(db, sql);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// Whether a table has a row, asked without counting them all: `exists_sql`
// is "SELECT EXISTS(SELECT 1 FROM <table>)".
bool hasRows(SQLite::Database& db, const char* exists_sql) {
  SQLite::Statement q(db, exists_sql);
  q.executeStep();
  return q.getColumn(0).getInt() != 0;
}

bool hasRows(Store& store, const char* exists_sql) {
  auto conn = store.Lock();
  return hasRows(conn.db(), exists_sql);
}

constexpr char kAnyTask[] = "SELECT EXISTS(SELECT 1 FROM tasks)";
constexpr char kAnyMessage[] = "SELECT EXISTS(SELECT 1 FROM assistant_messages)";
constexpr char kAnyMemory[] = "SELECT EXISTS(SELECT 1 FROM memories)";

bool hasColumn(SQLite::Database& db, const char* table, const char* column) {
  SQLite::Statement q(db, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?");
  q.bind(1, table);
  q.bind(2, column);
  q.executeStep();
  return q.getColumn(0).getInt64() > 0;
}

void addColumnIfMissing(SQLite::Database& db, const AddedColumn& c) {
  if (hasColumn(db, c.table, c.column)) return;
  try {
    db.exec(std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.definition);
  } catch (const SQLite::Exception&) {
    // Another process may have added it between the probe and the change.
    if (!hasColumn(db, c.table, c.column)) throw;
  }
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void tryExec(SQLite::Database& db, const char* sql) {
  try {
    db.exec(sql);
  } catch (const SQLite::Exception&) {
    // Best effort by design: the schema works without what this adds.
  }
}

}  // namespace

void Migrate(Store& store, const std::string& default_mount) {
  try {
    {
      auto conn = store.Lock();
      SQLite::Database& db = conn.db();

      // 1. The busy time-out first, so the switch to WAL waits for a racing
      // process instead of failing.
      db.exec("PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");

      // 2-5. The tables and their indexes.
      db.exec(schema::kBase);
      db.exec(schema::kReviews);
      db.exec(schema::kProjectJobs);
      db.exec(schema::kMaterialDigests);
      db.exec(schema::kBoardVersion);
      // Checked first: an insert would take the file's write lock at every
      // start.
      if (!hasRows(db, "SELECT EXISTS(SELECT 1 FROM board_version)")) {
        db.exec("INSERT OR IGNORE INTO board_version(id, value) VALUES(1, random())");
      }

      // 6. An older database may hold two projects whose names or slugs differ
      // only in case; it keeps working without these indexes.
      tryExec(
          db,
          "CREATE UNIQUE INDEX IF NOT EXISTS idx_projects_name_nocase ON projects(LOWER(name))");
      tryExec(db,
              "CREATE UNIQUE INDEX IF NOT EXISTS idx_projects_slug_nocase ON projects(LOWER(slug)) "
              "WHERE slug <> ''");

      // 7. Defaults for keys without a row; stored values are never replaced.
      // Only the missing keys are written: every program start opens the
      // store, and each insert would take the file's write lock.
      {
        std::set<std::string> stored;
        SQLite::Statement keys(db, "SELECT key FROM settings");
        while (keys.executeStep()) stored.insert(keys.getColumn(0).getString());
        SQLite::Statement insert(db, "INSERT OR IGNORE INTO settings(key, value) VALUES(?, ?)");
        for (const auto& [key, value] : DefaultSettings()) {
          if (stored.contains(key)) continue;
          insert.bind(1, key);
          insert.bind(2, value);
          insert.exec();
          insert.reset();
        }
      }

      // 8. Columns added after the first schema.
      addColumnIfMissing(db, {"tasks", "due_date", "TEXT DEFAULT ''"});
      addColumnIfMissing(db, {"tasks", "project_id", "TEXT DEFAULT ''"});
      tryExec(db, "CREATE INDEX IF NOT EXISTS idx_tasks_project ON tasks(project_id)");
      // The board's counts (store/task_stats.cpp) read these instead of every
      // row: the first groups the tasks by what they are counted by, the
      // second holds only the open tasks that may show done items. Built
      // once over an older board; the counts read the table without them.
      tryExec(db,
              "CREATE INDEX IF NOT EXISTS idx_tasks_tally "
              "ON tasks(status, quad, sector, project_id)");
      tryExec(db,
              "CREATE INDEX IF NOT EXISTS idx_tasks_done_items ON tasks(done_items_json) "
              "WHERE status <> 'done' AND done_items_json NOT IN ('', '[]')");
      // The board's order (store/tasks.cpp), so that a list is read in it
      // rather than sorted; the lists sort without it.
      tryExec(db,
              "CREATE INDEX IF NOT EXISTS idx_tasks_board ON tasks(CASE status "
              "WHEN 'blocked' THEN 0 WHEN 'in_progress' THEN 1 WHEN 'open' THEN 2 "
              "WHEN 'frozen' THEN 3 WHEN 'done' THEN 4 ELSE 5 END, priority ASC, updated_at DESC)");
      addColumnIfMissing(db, {"assistant_messages", "used_tools_json", "TEXT DEFAULT '[]'"});
      addColumnIfMissing(db,
                         {"assistant_messages", "memory_suggestions_json", "TEXT DEFAULT '[]'"});
      addColumnIfMissing(db, {"memories", "expires_at", "TEXT NOT NULL DEFAULT ''"});
      addColumnIfMissing(db, {"memories", "scope_tag", "TEXT NOT NULL DEFAULT ''"});
    }

    // 9. The default material folder becomes the first mount.
    if (!default_mount.empty()) {
      try {
        long long mounts = 0;
        {
          auto conn = store.Lock();
          mounts = countRows(conn.db(), "SELECT COUNT(*) FROM mounts");
        }
        if (mounts == 0 && isFolder(default_mount)) seedDefaultMount(store, default_mount);
      } catch (const std::exception&) {
        // The board works without its default folder; the owner can mount it.
      }
    }

    // 10. A board that was already used has been through onboarding.
    {
      auto conn = store.Lock();
      if (hasRows(conn.db(), kAnyTask)) {
        try {
          if (hasRows(conn.db(), kAnyMessage) &&
              countRows(conn.db(),
                        "SELECT COUNT(*) FROM settings "
                        "WHERE key = 'onboarding_completed' AND value = 'false'") > 0) {
            conn.db().exec(
                "UPDATE settings SET value = 'true' "
                "WHERE key = 'onboarding_completed' AND value = 'false'");
          }
        } catch (const SQLite::Exception&) {
          // The wizard then shows once more; nothing stored is touched.
        }
      }
    }

    // 11. An empty board gets the starter tasks. Asked first without the
    // write lock, which a board in use never needs here; asked again inside
    // the write transaction, so two processes starting together do not both
    // seed.
    if (!hasRows(store, kAnyTask)) {
      auto txn = store.Begin();
      if (!hasRows(txn.db(), kAnyTask)) seedInitialTasks(store);
      txn.Commit();
    }

    // 12. No memories: the starter memories. Failures are ignored.
    try {
      if (!hasRows(store, kAnyMemory)) {
        auto txn = store.Begin();
        if (!hasRows(txn.db(), kAnyMemory)) seedInitialMemories(store);
        txn.Commit();
      }
    } catch (const std::exception&) {
      // The board works without its starter memories.
    }
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

}  // namespace orvi::store
