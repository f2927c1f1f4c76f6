#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "store/settings.h"
#include "store_fixture.h"

namespace orvi::store {
namespace {

using Columns = std::vector<std::string>;

// In each helper conn is declared before q. Locals are destroyed in reverse order, so the
// statement is finalised while the handle from Lock() still exists. Keep that order when adding a
// helper.
class MigrateTest : public StoreTest {
 protected:
  // Returns the column names in table order. An unknown table gives no rows and so an empty list,
  // which shows up as a failed comparison and not as an exception.
  Columns ColumnsOf(const std::string& table) {
    auto conn = store_->Lock();
    SQLite::Statement q(conn.db(), "SELECT name FROM pragma_table_info(?) ORDER BY cid");
    q.bind(1, table);
    Columns names;
    while (q.executeStep()) names.push_back(q.getColumn(0).getString());
    return names;
  }

  // Index name to its CREATE statement.
  std::map<std::string, std::string> Indexes() {
    auto conn = store_->Lock();
    // The indexes SQLite makes by itself for PRIMARY KEY and UNIQUE constraints have a NULL sql
    // column. The filter drops them, so only indexes created by a statement are counted.
    SQLite::Statement q(
        conn.db(), "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
    std::map<std::string, std::string> out;
    while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getString();
    return out;
  }

  // Gives the schema as one text, a line for each table, index and trigger, for comparing two
  // moments. Sorting by name keeps the text independent of creation order. Rows are not part of
  // it.
  std::string Dump() {
    auto conn = store_->Lock();
    SQLite::Statement q(conn.db(), "SELECT type, name, sql FROM sqlite_master ORDER BY name");
    std::string out;
    while (q.executeStep()) {
      out += q.getColumn(0).getString() + " " + q.getColumn(1).getString() + " " +
             q.getColumn(2).getString() + "\n";
    }
    return out;
  }
};

TEST_F(MigrateTest, NewDatabaseHasEveryTableWithItsColumnsInOrder) {
  // Order matters here, not just presence. ALTER TABLE ADD COLUMN can only append, so columns that
  // an upgrade adds belong at the end of a new table too: tasks ends with due_date and project_id,
  // the two that the older database below lacks.
  const std::map<std::string, Columns> want = {
      {"tasks",
       {"id", "quad", "sector", "title", "owner", "due", "status", "priority", "note",
        "done_items_json", "source_link", "created_at", "updated_at", "completed_at", "due_date",
        "project_id"}},
      {"task_updates",
       {"id", "task_id", "update_type", "content", "raw_input", "source", "created_at"}},
      {"assistant_messages",
       {"id", "role", "input_mode", "content", "actions_json", "applied", "undo_snapshot_json",
        "engine", "created_at", "used_tools_json", "memory_suggestions_json"}},
      {"mounts", {"id", "alias", "path", "description", "enabled", "created_at"}},
      {"settings", {"key", "value"}},
      {"memories",
       {"id", "category", "title", "content", "pinned", "source", "created_at", "updated_at",
        "expires_at", "scope_tag"}},
      {"reminders",
       {"id", "task_id", "kind", "title", "body", "remind_at", "status", "notified", "created_at",
        "fired_at"}},
      {"mcp_apps", {"id",         "name",        "description",  "transport",    "url",
                    "auth_type",  "auth_header", "api_key",      "headers_json", "command",
                    "args_json",  "env_json",    "permission",   "enabled",      "last_status",
                    "last_error", "server_info", "instructions", "tools_json",   "last_checked_at",
                    "created_at", "updated_at"}},
      {"projects",
       {"id", "name", "slug", "sector", "status", "color", "owner", "due_date", "goal",
        "mount_alias", "external_source", "external_id", "created_at", "updated_at"}},
      {"reviews",
       {"id", "period_type", "period_key", "title", "summary", "content", "metrics_json", "engine",
        "created_at", "updated_at"}},
      {"project_jobs",
       {"id", "project_id", "name", "schedule_kind", "schedule_expr", "prompt", "notify_channels",
        "enabled", "last_run_at", "last_status", "last_summary", "last_error", "last_message_id",
        "created_at", "updated_at"}},
      {"project_job_runs",
       {"id", "job_id", "project_id", "trigger_kind", "status", "summary", "report", "message_id",
        "actions_count", "used_tools_json", "engine", "error", "started_at", "finished_at"}},
      {"material_digests",
       {"rel_path", "title", "summary", "details", "key_points_json", "action_count",
        "memory_count", "source", "engine", "message_id", "created_at", "updated_at"}},
      {"board_version", {"id", "value"}},
  };
  for (const auto& [table, columns] : want) {
    SCOPED_TRACE(table);
    EXPECT_EQ(ColumnsOf(table), columns);
  }
  // The loop only looks at tables it knows, so this total is what notices an extra one. It equals
  // the number of entries in want. Names starting with sqlite_ are left out because SQLite adds
  // its own tables, such as sqlite_sequence for AUTOINCREMENT.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' "
                  "AND name NOT LIKE 'sqlite_%'"),
            14);
}

TEST_F(MigrateTest, NewDatabaseHasEveryIndex) {
  // Each value is a fragment that must occur in the index's CREATE statement. SQLite stores that
  // statement much as it was written, so even different spacing inside the fragment fails the
  // test. For idx_tasks_board only the start of its CASE expression is compared.
  const std::map<std::string, std::string> want = {
      {"idx_tasks_quad", "ON tasks(quad)"},
      {"idx_tasks_sector", "ON tasks(sector)"},
      {"idx_tasks_status", "ON tasks(status)"},
      {"idx_projects_status", "ON projects(status)"},
      {"idx_updates_task", "ON task_updates(task_id, id DESC)"},
      {"idx_messages_id", "ON assistant_messages(id DESC)"},
      {"idx_reminders_status", "ON reminders(status, remind_at)"},
      {"idx_reviews_period", "ON reviews(period_type, period_key)"},
      {"idx_reviews_updated", "ON reviews(updated_at DESC)"},
      {"idx_project_jobs_project", "ON project_jobs(project_id, enabled)"},
      {"idx_project_job_runs_proj", "ON project_job_runs(project_id, id DESC)"},
      {"idx_project_job_runs_job", "ON project_job_runs(job_id, id DESC)"},
      {"idx_material_digests_updated", "ON material_digests(updated_at DESC)"},
      {"idx_projects_name_nocase", "ON projects(LOWER(name))"},
      {"idx_projects_slug_nocase", "ON projects(LOWER(slug)) WHERE slug <> ''"},
      {"idx_tasks_project", "ON tasks(project_id)"},
      {"idx_tasks_tally", "ON tasks(status, quad, sector, project_id)"},
      {"idx_tasks_done_items",
       "ON tasks(done_items_json) WHERE status <> 'done' AND done_items_json NOT IN ('', '[]')"},
      {"idx_tasks_board", "ON tasks(CASE status WHEN 'blocked' THEN 0"},
  };
  auto got = Indexes();
  // Catches an index that exists but is not listed in want, which the loop below would pass over.
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [name, key] : want) {
    SCOPED_TRACE(name);
    // Stops here on a missing name, because got[name] would otherwise insert an empty statement
    // and report a confusing mismatch.
    ASSERT_TRUE(got.contains(name));
    EXPECT_NE(got[name].find(key), std::string::npos) << got[name];
  }
  // UNIQUE stands before the index name in a CREATE statement, so the fragments above, which start
  // at ON, cannot show it. These three indexes enforce a rule on the data and do not merely speed
  // up reads.
  EXPECT_NE(got["idx_reviews_period"].find("UNIQUE"), std::string::npos);
  EXPECT_NE(got["idx_projects_name_nocase"].find("UNIQUE"), std::string::npos);
  EXPECT_NE(got["idx_projects_slug_nocase"].find("UNIQUE"), std::string::npos);
}

// WAL mode is remembered in the database file, but foreign_keys and busy_timeout belong to a
// single connection and have to be set at every open. Scalar gives text, hence the quoted numbers.
TEST_F(MigrateTest, PragmasHoldOnTheConnection) {
  EXPECT_EQ(Scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Scalar("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(Scalar("PRAGMA busy_timeout"), "5000");
}

TEST_F(MigrateTest, SecondOpenChangesNothing) {
  std::string before = Dump();
  long long settings = Count("SELECT COUNT(*) FROM settings");
  // The old store has to go first. In a bare assignment the right side runs before the old value
  // is dropped, so two stores would have the file open at once.
  store_.reset();
  store_ = OpenStore();
  EXPECT_EQ(Dump(), before);
  // Dump covers the schema only, so default rows inserted twice would show up just here.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM settings"), settings);
}

TEST_F(MigrateTest, DefaultsAreInsertedButStoredValuesKept) {
  // The number of default settings in a new database. It has to change whenever a default is added
  // or removed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM settings"), 44);
  // One default is changed and another deleted, to tell the two cases apart: on the next open the
  // changed row must stay 'Max', while the missing one must come back with its default, 3.
  Exec("UPDATE settings SET value = 'Max' WHERE key = 'bot_name'");
  Exec("DELETE FROM settings WHERE key = 'stale_days'");
  store_.reset();
  store_ = OpenStore();
  EXPECT_EQ(Scalar("SELECT value FROM settings WHERE key = 'bot_name'"), "Max");
  EXPECT_EQ(Scalar("SELECT value FROM settings WHERE key = 'stale_days'"), "3");
}

TEST_F(MigrateTest, OnboardingCountsAsDoneOnceTheBoardWasUsed) {
  // Used means at least one task and one message. The first half of the test has only the task,
  // the second adds the message.
  Exec(
      "INSERT INTO tasks(id, quad, sector, title, created_at, updated_at) "
      "VALUES('t_1', 'q1', 'S', 'T', 'x', 'x')");
  store_.reset();
  store_ = OpenStore();
  EXPECT_EQ(Scalar("SELECT value FROM settings WHERE key = 'onboarding_completed'"), "false")
      << "tasks without messages are not a used board";

  // The previous open left a stored "false". This one must turn it into "true", so unlike bot_name
  // above, this setting does not simply keep its stored value.
  Exec("INSERT INTO assistant_messages(role, content, created_at) VALUES('user', 'hi', 'x')");
  store_.reset();
  store_ = OpenStore();
  EXPECT_EQ(Scalar("SELECT value FROM settings WHERE key = 'onboarding_completed'"), "true");
}

TEST_F(MigrateTest, DatabaseFolderIsCreated) {
  // Two folder levels are missing. SQLite creates a database file but never its folder, so both
  // have to exist before the connection is opened.
  std::string nested = home_.root() + "/elsewhere/deeper/my.db";
  auto other = Store::Open(nested, "", "");
  EXPECT_TRUE(std::filesystem::exists(nested));
}

TEST_F(MigrateTest, FileThatIsNotADatabaseFailsToOpen) {
  std::string path = home_.root() + "/garbage.db";
  {
    // The inner block closes the file before the store opens it, so the text has left the stdio
    // buffer by then.
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not a database, only text that is long enough to be a header...", f);
    std::fclose(f);
  }
  // SQLite does not read the header when it opens a file, only when the first statement needs it.
  // The failure therefore comes up during set-up, and it must still reach the caller as a
  // StoreError.
  EXPECT_THROW(Store::Open(path, "", ""), StoreError);
}

// A database made before the added columns and the case-insensitive project
// indexes, holding two projects whose names differ only in case.
TEST_F(MigrateTest, OlderDatabaseIsUpgradedAndStillReads) {
  store_.reset();
  std::string old_path = home_.root() + "/old.db";
  {
    // A plain connection is used so that none of the store's own set-up reaches the file. It
    // closes at the end of the block, before the store opens the same path.
    SQLite::Database db(old_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Of the tables a new database has, only four exist here, and there is no settings table.
    // tasks, assistant_messages and memories each lack their last two columns. The projects Alpha
    // and ALPHA both become alpha under LOWER(), so a unique index over that expression cannot be
    // built.
    db.exec(R"sql(
      CREATE TABLE tasks (id TEXT PRIMARY KEY, quad TEXT NOT NULL, sector TEXT NOT NULL,
        title TEXT NOT NULL, owner TEXT DEFAULT '', due TEXT DEFAULT '',
        status TEXT NOT NULL DEFAULT 'open', priority INTEGER DEFAULT 0, note TEXT DEFAULT '',
        done_items_json TEXT DEFAULT '[]', source_link TEXT DEFAULT '',
        created_at TEXT NOT NULL, updated_at TEXT NOT NULL, completed_at TEXT DEFAULT '');
      CREATE TABLE assistant_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, role TEXT NOT NULL,
        input_mode TEXT DEFAULT 'text', content TEXT NOT NULL, actions_json TEXT DEFAULT '[]',
        applied INTEGER DEFAULT 0, undo_snapshot_json TEXT DEFAULT '', engine TEXT DEFAULT '',
        created_at TEXT NOT NULL);
      CREATE TABLE memories (id INTEGER PRIMARY KEY AUTOINCREMENT,
        category TEXT NOT NULL DEFAULT 'context', title TEXT NOT NULL, content TEXT NOT NULL,
        pinned INTEGER NOT NULL DEFAULT 1, source TEXT DEFAULT 'manual',
        created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
      CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, slug TEXT DEFAULT '',
        sector TEXT DEFAULT '', status TEXT NOT NULL DEFAULT 'active',
        color TEXT DEFAULT '#22c55e', owner TEXT DEFAULT '', due_date TEXT DEFAULT '',
        goal TEXT DEFAULT '', mount_alias TEXT DEFAULT '', external_source TEXT DEFAULT '',
        external_id TEXT DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
      INSERT INTO tasks(id, quad, sector, title, created_at, updated_at)
        VALUES('t_old', 'q2', '旧板块', '旧事项', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z');
      INSERT INTO memories(title, content, created_at, updated_at) VALUES('m', 'c', 'x', 'x');
      INSERT INTO assistant_messages(role, content, created_at) VALUES('user', 'hi', 'x');
      INSERT INTO projects(id, name, slug, created_at, updated_at)
        VALUES('p_a', 'Alpha', 'alpha', 'x', 'x'), ('p_b', 'ALPHA', 'ALPHA', 'x', 'x');
    )sql");
  }
  db_path_ = old_path;
  store_ = OpenStore();

  // In SQL, joining anything with NULL gives NULL. Getting exactly "|" therefore proves that the
  // old row has empty strings in both added columns, not NULL.
  EXPECT_EQ(Scalar("SELECT due_date || '|' || project_id FROM tasks WHERE id = 't_old'"), "|");
  // Both added JSON columns must read as an empty list in old rows, so '[]' joined with '[]' gives
  // "[][]".
  EXPECT_EQ(Scalar("SELECT used_tools_json || memory_suggestions_json FROM assistant_messages"),
            "[][]");
  EXPECT_EQ(Scalar("SELECT '<' || expires_at || scope_tag || '>' FROM memories"), "<>");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 2);
  // With two names that clash, the index is left out and both projects stay as they are. The
  // indexes checked next show that this does not stop the rest of the upgrade.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_projects_name_nocase'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_tasks_project'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_tasks_tally'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_tasks_done_items'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_tasks_board'"), 1);
  // The board's version, with a trigger for every way each board table is written.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM board_version"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' "
                  "AND name LIKE 'board_version_%'"),
            9);
  // The old file has a task and a message but had no settings table, so the value has to be worked
  // out during this same open.
  EXPECT_EQ(Scalar("SELECT value FROM settings WHERE key = 'onboarding_completed'"), "true");

  // And a second start over the upgraded file is quiet too.
  store_.reset();
  // The clashing names are still there, so the name index cannot be built this time either, and
  // that must not make opening throw.
  EXPECT_NO_THROW(store_ = OpenStore());
}

}  // namespace
}  // namespace orvi::store
