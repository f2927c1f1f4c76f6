/*
 * Fills a store with a repeatable board of test data and gives a benchmark a temporary folder and
 * environment of its own. FillBoard clears the old rows, then inserts projects, tasks and log
 * entries in one transaction through three prepared statements that run() reuses for each row.
 * Values come from the loop index alone, so the same task count gives the same board.
 */
#include "support/board.h"

#include <filesystem>
#include <stdexcept>
#include <stdlib.h>
#include <system_error>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "store/sectors.h"
#include "store/store.h"

namespace orvi::bench {
namespace {

void bindAll(SQLite::Statement& q, const std::vector<std::string>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) q.bind(static_cast<int>(i + 1), values[i]);
}

// A statement that has been stepped refuses new values until it is reset, so the reset comes
// before the binding. Clearing leaves NULL, not the last row's value, where a shorter list would
// end.
void run(SQLite::Statement& q, const std::vector<std::string>& values) {
  q.reset();
  q.clearBindings();
  bindAll(q, values);
  q.exec();
}

}  // namespace

void FillBoard(store::Store& store, int tasks) {
  const auto& sectors = store::StarterSectors();
  const char* quads[] = {"q1", "q2", "q3", "q4"};
  const char* statuses[] = {"open", "in_progress", "blocked", "done", "frozen", "open"};
  auto txn = store.Begin();
  SQLite::Database& db = txn.db();
  db.exec("DELETE FROM task_updates; DELETE FROM tasks; DELETE FROM projects;");
  SQLite::Statement project(db,
                            "INSERT INTO projects(id, name, slug, sector, status, created_at, "
                            "updated_at) VALUES(?, ?, ?, ?, ?, '2026-01-01T00:00:00Z', "
                            "'2026-01-01T00:00:00Z')");
  for (int p = 0; p < 20; ++p) {
    run(project,
        {"p_" + std::to_string(p), "项目 " + std::to_string(p), "proj-" + std::to_string(p),
         sectors[p % sectors.size()], p % 4 == 3 ? "paused" : "active"});
  }
  SQLite::Statement task(db,
                         "INSERT INTO tasks(id, quad, sector, title, owner, due, status, "
                         "priority, note, done_items_json, source_link, created_at, updated_at, "
                         "completed_at, due_date, project_id) VALUES(?, ?, ?, ?, 'Ilvo', '本周', "
                         "?, ?, ?, ?, '', ?, ?, '', '', ?)");
  SQLite::Statement update(db,
                           "INSERT INTO task_updates(task_id, update_type, content, raw_input, "
                           "source, created_at) VALUES(?, ?, ?, '', 'seed', ?)");
  for (int i = 0; i < tasks; ++i) {
    const std::string id = "t_" + std::to_string(i);
    // Minutes run from 10 to 59 and so keep two digits: i = 49 gives 08:59, i = 50 gives 08:10
    // again.
    const std::string stamp = "2026-02-01T08:" + std::to_string(10 + i % 50) + ":00Z";
    // Task 7 gets q4, in_progress, priority -55433, a two-line note and no project; task 35 goes
    // to p_15, which is paused.
    run(task, {id, quads[i % 4], sectors[i % sectors.size()],
               "事项 " + std::to_string(i) + " 周报整理 <v2> & 复盘", statuses[i % 6],
               std::to_string(-(i * 7919 % 100000)),
               i % 7 == 0 ? "等待需求评审结论\n下周再看" : "常规备注",
               i % 3 == 0 ? "[\"提纲\",\"初稿\"]" : "[]", stamp, stamp,
               i % 5 == 0 ? "p_" + std::to_string(i % 20) : ""});
    for (const char* type : {"created", "progress"}) {
      run(update, {id, type, "记录 " + std::to_string(i) + " 进展说明", stamp});
    }
  }
  txn.Commit();
  // A checkpoint fails inside an open write transaction, so it comes after the commit.
  auto conn = store.Lock();
  conn.db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvi-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so path_ takes the pattern only after
  // the call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Changes the whole process, so call it before other threads run; children started with an empty
// Command env inherit it.
void UsePrivateHome(const std::string& root) {
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  ::setenv("ORVI_HOME", (root + "/home").c_str(), 1);
  ::setenv("ORVI_DISABLE_TELEMETRY", "1", 1);
  ::setenv("ORVI_UPDATE_URL", "", 1);
}

}  // namespace orvi::bench
