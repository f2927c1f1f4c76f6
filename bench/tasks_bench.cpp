// The board operations at 1,000, 10,000 and 100,000 tasks (two log entries
// each), each beside the same statements run through sqlite3 directly. The
// counters give both per-operation times in microseconds and their ratio, so
// the cost of our layer (records, JSON lists, locks, savepoints) shows.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <sqlite3.h>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "store/sectors.h"
#include "store/store.h"
#include "store/tasks.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvi::store::Store;

// ---- bare sqlite3 -----------------------------------------------------------

class Raw {
 public:
  explicit Raw(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
    // Both settings belong to the connection, not the file, so they are made here. The timeout
    // lets a write wait up to 5 seconds while the store's side holds the lock.
    Exec("PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON;");
  }
  // Statements go first: sqlite3_close refuses to close a connection that still has prepared ones.
  ~Raw() {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string message = err != nullptr ? err : "exec";
      sqlite3_free(err);
      throw std::runtime_error(message);
    }
  }

  // A prepared statement kept for the run, reset and with its values bound.
  sqlite3_stmt* Prepare(const std::string& sql, const std::vector<std::string>& values = {}) {
    // A reference into the map, so a statement prepared below lands in the cache by itself; after
    // a failed prepare it is null and the next call tries again.
    sqlite3_stmt*& stmt = cache_[sql];
    if (stmt == nullptr && sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    // Binding to a statement that was stepped and not reset is an error. Old bindings stay, so a
    // caller must pass every value each time.
    sqlite3_reset(stmt);
    for (std::size_t i = 0; i < values.size(); ++i) {
      // SQLITE_TRANSIENT has SQLite copy the text, because the cached statement outlives the
      // caller's values.
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), values[i].data(),
                        static_cast<int>(values[i].size()), SQLITE_TRANSIENT);
    }
    return stmt;
  }

  // Steps through every row and touches every column, as a reader must.
  std::int64_t Query(const std::string& sql, const std::vector<std::string>& values = {}) {
    sqlite3_stmt* stmt = Prepare(sql, values);
    std::int64_t touched = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0, n = sqlite3_column_count(stmt); c < n; ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_INTEGER) {
          touched += sqlite3_column_int64(stmt, c);
        } else {
          // The text is fetched before its byte count, as the fetch may convert the value. A NULL
          // column gives a null pointer and adds 0.
          const unsigned char* text = sqlite3_column_text(stmt, c);
          touched += text != nullptr ? sqlite3_column_bytes(stmt, c) : 0;
        }
      }
    }
    return touched;
  }

  // For statements that give no rows: a returned row throws here just as a broken constraint does.
  void Run(const std::string& sql, const std::vector<std::string>& values = {}) {
    sqlite3_stmt* stmt = Prepare(sql, values);
    if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> cache_;
};

// The statements the store's task operations run (see store/tasks.cpp and
// task_stats.cpp), in the forms they take for these calls.
constexpr char kTaskSelect[] =
    "SELECT t.*, COALESCE(p.name, '') AS project_name, COALESCE(p.color, '') AS project_color "
    "FROM tasks t LEFT JOIN projects p ON p.id = t.project_id";
// Blocked tasks come first and done ones last of the known statuses; within a status the lowest
// priority number leads. The leading space lets it follow another piece directly.
constexpr char kOrder[] =
    " ORDER BY CASE t.status WHEN 'blocked' THEN 0 WHEN 'in_progress' THEN 1 "
    "WHEN 'open' THEN 2 WHEN 'frozen' THEN 3 WHEN 'done' THEN 4 ELSE 5 END, "
    "t.priority ASC, t.updated_at DESC";
// Six placeholders, to be bound in full wherever this is used. It needs the aliases t and p, which
// both kTaskSelect and kQueryIds provide.
constexpr char kQueryWhere[] =
    " WHERE (t.title LIKE ? OR t.owner LIKE ? OR t.note LIKE ? OR t.sector LIKE ? OR "
    "t.done_items_json LIKE ? OR COALESCE(p.name, '') LIKE ?)";
// Gives, for each task with log entries, the entry of the highest id and the number of entries. It
// is split from its tail so that a WHERE can go between and narrow the tasks before grouping.
constexpr char kSummaryHead[] =
    "SELECT u.id, u.task_id, u.update_type, u.content, u.source, u.created_at, g.n "
    "FROM (SELECT task_id, COUNT(*) AS n, MAX(id) AS last_id FROM task_updates";
constexpr char kSummaryTail[] = " GROUP BY task_id) AS g JOIN task_updates u ON u.id = g.last_id";
// Leaves a parenthesis open, which the caller closes after adding kQueryWhere.
constexpr char kQueryIds[] =
    " WHERE task_id IN (SELECT t.id FROM tasks t LEFT JOIN projects p ON p.id = t.project_id";
constexpr char kSectors[] = "SELECT value FROM settings WHERE key = 'custom_sectors'";
constexpr char kInsertUpdate[] =
    "INSERT INTO task_updates(task_id, update_type, content, raw_input, source, created_at) "
    "VALUES(?, ?, ?, ?, ?, ?)";

// Board::Fill puts this text in the note of every 100th task, so a search on 1,000 fresh tasks
// finds 10.
const std::string kQuery = "需求评审";

void bareListAll(Raw& raw) {
  raw.Query(std::string(kTaskSelect) + kOrder);
  raw.Query(std::string(kSummaryHead) + kSummaryTail);
}

// Each query holds the condition once, so the same six copies of the pattern serve both. The
// second gathers summaries only for the tasks that match.
void bareListQuery(Raw& raw) {
  const std::string like = "%" + kQuery + "%";
  const std::vector<std::string> values(6, like);
  raw.Query(std::string(kTaskSelect) + kQueryWhere + kOrder, values);
  raw.Query(std::string(kSummaryHead) + kQueryIds + kQueryWhere + ")" + kSummaryTail, values);
}

void bareStats(Raw& raw) {
  // One row per task rather than grouped counts, so the cost of this step grows with the board.
  raw.Query(
      "SELECT quad, sector, status, COALESCE(project_id, ''), COALESCE(done_items_json, '') "
      "FROM tasks");
  raw.Query("SELECT COUNT(*) FROM mounts");
  raw.Query("SELECT COUNT(*) FROM memories");
  raw.Query("SELECT COUNT(*) FROM reminders WHERE status IN ('pending', 'fired')");
  raw.Query(kSectors);
  raw.Query("SELECT id, status FROM projects");
}

void bareGetTask(Raw& raw, const std::string& id) {
  raw.Query(std::string(kTaskSelect) + " WHERE t.id = ?", {id});
  raw.Query("SELECT * FROM task_updates WHERE task_id = ? ORDER BY id DESC", {id});
}

// Runs the reads and writes of one creation: the sector setting, the task and its first log entry
// in one transaction, then the new task read back. n must not repeat on a board, as the id is made
// from it.
void bareCreate(Raw& raw, int n) {
  const std::string id = "t_bare_" + std::to_string(n);
  const std::string stamp = "2026-03-01T08:00:00Z";
  raw.Query(kSectors);
  // IMMEDIATE takes the write lock at the start, so any wait for it happens here and not midway
  // through the transaction.
  raw.Exec("BEGIN IMMEDIATE");
  raw.Run(
      "INSERT INTO tasks(id, quad, sector, title, owner, due, status, priority, note, "
      "done_items_json, source_link, created_at, updated_at, completed_at, due_date, "
      "project_id) VALUES(?, 'q2', '产品研发', ?, 'Ilvo', '', 'open', 0, '', '[]', '', ?, ?, '', "
      "'', '')",
      {id, "新事项 " + std::to_string(n), stamp, stamp});
  raw.Exec("SAVEPOINT orvi_sp_1");
  raw.Run(kInsertUpdate, {id, "created", "创建事项（Q2 · 产品研发）", "", "manual", stamp});
  raw.Exec("RELEASE orvi_sp_1");
  raw.Exec("COMMIT");
  bareGetTask(raw, id);
}

// The task is read before and after the writes. n goes into the note and the log text, so
// successive calls write different values.
void bareUpdate(Raw& raw, const std::string& id, int n) {
  const std::string stamp = "2026-03-01T08:00:00Z";
  bareGetTask(raw, id);
  raw.Exec("BEGIN IMMEDIATE");
  raw.Run(
      "UPDATE tasks SET quad = 'q2', sector = '产品研发', project_id = '', title = 'x', "
      "owner = 'Ilvo', due = '', due_date = '', status = 'in_progress', note = ?, "
      "done_items_json = '[]', source_link = '', updated_at = ?, completed_at = '' WHERE id = ?",
      {"备注 " + std::to_string(n), stamp, id});
  raw.Exec("SAVEPOINT orvi_sp_1");
  raw.Run(kInsertUpdate, {id, "progress", "进展 " + std::to_string(n), "", "manual", stamp});
  raw.Exec("RELEASE orvi_sp_1");
  raw.Exec("COMMIT");
  bareGetTask(raw, id);
}

// ---- the boards ---------------------------------------------------------------

// A database of `tasks` tasks with two log entries each, built once per size
// with bare inserts, and the store and a bare connection over it.
struct Board {
  std::string dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<Raw> raw;
  std::vector<std::string> ids;

  explicit Board(int tasks) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvi-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = pattern;
    const std::string db = dir + "/orvi.db";
    // The store opens first: Fill only inserts into tables and creates none, so they must exist
    // before raw writes.
    store = Store::Open(db, dir + "/mounts", "");
    raw = std::make_unique<Raw>(db);
    Fill(tasks);
  }
  ~Board() {
    // Both connections are closed before the folder goes, and remove_all reports into ignored,
    // since a destructor must not throw.
    store.reset();
    raw.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  void Fill(int tasks) {
    const auto& sectors = orvi::store::StarterSectors();
    const char* quads[] = {"q1", "q2", "q3", "q4"};
    const char* statuses[] = {"open", "in_progress", "blocked", "done", "frozen", "open"};
    // One transaction holds the entire board; otherwise each insert would commit on its own.
    raw->Exec("BEGIN IMMEDIATE");
    raw->Exec("DELETE FROM task_updates; DELETE FROM tasks; DELETE FROM projects;");
    for (int p = 0; p < 20; ++p) {
      raw->Run(
          "INSERT INTO projects(id, name, slug, sector, status, created_at, updated_at) "
          "VALUES(?, ?, ?, '产品研发', 'active', '2026-01-01T00:00:00Z', "
          "'2026-01-01T00:00:00Z')",
          {"p_" + std::to_string(p), "项目 " + std::to_string(p), "proj-" + std::to_string(p)});
    }
    for (int i = 0; i < tasks; ++i) {
      const std::string id = "t_" + std::to_string(i);
      const std::string stamp = "2026-02-01T08:00:" + std::to_string(10 + i % 50) + "Z";
      // The multiplier shares no factor with 100,000, so up to that many tasks each get a priority
      // of their own: task 1 gets -7919, task 13 gets -2947. Every fifth task joins a project,
      // which reaches only p_0, p_5, p_10 and p_15.
      raw->Run(
          "INSERT INTO tasks(id, quad, sector, title, owner, due, status, priority, note, "
          "done_items_json, source_link, created_at, updated_at, completed_at, due_date, "
          "project_id) VALUES(?, ?, ?, ?, 'Ilvo', '本周', ?, ?, ?, ?, '', ?, ?, '', '', ?)",
          {id, quads[i % 4], sectors[i % sectors.size()], "事项 " + std::to_string(i) + " 周报整理",
           statuses[i % 6], std::to_string(-(i * 7919 % 100000)),
           i % 100 == 0 ? "等待" + kQuery + "结论" : "常规备注",
           i % 3 == 0 ? "[\"提纲\",\"初稿\"]" : "[]", stamp, stamp,
           i % 5 == 0 ? "p_" + std::to_string(i % 20) : ""});
      for (const char* type : {"created", "progress"}) {
        raw->Run(kInsertUpdate, {id, type, "记录 " + std::to_string(i), "", "seed", stamp});
      }
      // ids lists the seeded tasks only; those the benchmarks create are not added.
      ids.push_back(id);
    }
    raw->Exec("COMMIT");
    // The steady state of a board in use: its pages in the database file.
    raw->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
};

// A board is built on the first call for its size and then shared, so what one benchmark writes is
// there for the next. If building throws, the slot stays empty and a later call builds again.
Board& BoardOf(int tasks) {
  static std::map<int, std::unique_ptr<Board>> boards;
  std::unique_ptr<Board>& board = boards[tasks];
  if (!board) board = std::make_unique<Board>(tasks);
  return *board;
}

// Runs `layer` as the measured operation, then `bare` as many times (at most
// 200), and reports both means and their ratio.
template <class Layer, class Bare>
void compare(benchmark::State& state, Layer layer, Bare bare) {
  double layer_seconds = 0;
  std::int64_t n = 0;
  // n restarts at 0 whenever the library calls the benchmark function again, which it does while
  // it looks for a fitting iteration count.
  for (auto _ : state) {
    const auto start = Clock::now();
    layer(n);
    layer_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    ++n;
  }
  const std::int64_t bare_runs = std::min<std::int64_t>(n, 200);
  const auto start = Clock::now();
  for (std::int64_t i = 0; i < bare_runs; ++i) bare(i);
  const double bare_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // For example, 0.5 s over 1,000 calls is 500 us and 0.08 s over 200 is 400 us, a ratio of 1.25.
  const double layer_us = layer_seconds / static_cast<double>(n) * 1e6;
  const double bare_us = bare_seconds / static_cast<double>(bare_runs) * 1e6;
  state.counters["layer_us"] = layer_us;
  state.counters["bare_sql_us"] = bare_us;
  state.counters["ratio"] = layer_us / bare_us;
}

void BM_ListTasks(benchmark::State& state) {
  Board& b = BoardOf(static_cast<int>(state.range(0)));
  compare(
      state, [&](std::int64_t) { benchmark::DoNotOptimize(orvi::store::ListTasks(*b.store)); },
      [&](std::int64_t) { bareListAll(*b.raw); });
}

void BM_ListTasksWithQuery(benchmark::State& state) {
  Board& b = BoardOf(static_cast<int>(state.range(0)));
  orvi::store::TaskFilter filter;
  filter.Query = kQuery;
  compare(
      state,
      [&](std::int64_t) { benchmark::DoNotOptimize(orvi::store::ListTasks(*b.store, filter)); },
      [&](std::int64_t) { bareListQuery(*b.raw); });
}

void BM_GetStats(benchmark::State& state) {
  Board& b = BoardOf(static_cast<int>(state.range(0)));
  compare(
      state, [&](std::int64_t) { benchmark::DoNotOptimize(orvi::store::GetStats(*b.store)); },
      [&](std::int64_t) { bareStats(*b.raw); });
}

void BM_CreateTask(benchmark::State& state) {
  Board& b = BoardOf(static_cast<int>(state.range(0)));
  static int serial = 0;
  compare(
      state,
      [&](std::int64_t) {
        orvi::store::Task t;
        t.Title = "新事项 " + std::to_string(++serial);
        t.Sector = "产品研发";
        benchmark::DoNotOptimize(orvi::store::CreateTask(*b.store, "", "", t));
      },
      [&](std::int64_t) {
        // Kept apart from the loop index, which starts at 0 on each call of the benchmark: a
        // second call would insert the same ids again.
        static int bare_serial = 0;
        bareCreate(*b.raw, ++bare_serial);
      });
}

void BM_UpdateTask(benchmark::State& state) {
  Board& b = BoardOf(static_cast<int>(state.range(0)));
  const std::size_t count = b.ids.size();
  compare(
      state,
      [&](std::int64_t i) {
        orvi::store::TaskPatch patch;
        patch.Status = "in_progress";
        patch.Note = "备注 " + std::to_string(i);
        patch.ProgressNote = "进展 " + std::to_string(i);
        // 7919 shares no factor with the three board sizes, so each task is updated once before
        // any comes again: with 1,000 tasks, i = 1 picks task 919. The bare side steps by 104729
        // and picks 729.
        const std::string& id = b.ids[static_cast<std::size_t>(i * 7919) % count];
        benchmark::DoNotOptimize(orvi::store::UpdateTask(*b.store, id, "", "", patch));
      },
      [&](std::int64_t i) {
        bareUpdate(*b.raw, b.ids[static_cast<std::size_t>(i * 104729) % count],
                   static_cast<int>(i));
      });
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
}

// By default benchmarks run in the order registered, so the reading ones see the boards before
// BM_CreateTask and BM_UpdateTask change them.
BENCHMARK(BM_ListTasks)->Apply(sizes);
BENCHMARK(BM_ListTasksWithQuery)->Apply(sizes);
BENCHMARK(BM_GetStats)->Apply(sizes);
BENCHMARK(BM_CreateTask)->Apply(sizes);
BENCHMARK(BM_UpdateTask)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
