#include <exception>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "store/reminders.h"
#include "store/rows.h"
#include "store/sectors.h"
#include "store/store.h"
#include "store/tasks.h"

namespace orvi::store {
namespace {

// The fields of a task the counts look at.
struct BoardRow {
  std::string quad;
  std::string sector;
  std::string status;
  std::string project_id;
  bool has_done_items = false;
};

std::int64_t countOrZero(Store& store, const char* sql) {
  try {
    auto conn = store.Lock();
    SQLite::Statement q(conn.db(), sql);
    return q.executeStep() ? q.getColumn(0).getInt64() : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// Whether the stored done items hold at least one item, read as ListTasks
// reads them; the common empty list is told without parsing it.
bool hasDoneItems(const std::string& stored) {
  if (stored.empty() || stored == "[]") return false;
  return !ParseTextList(stored).empty();
}

void count(SectorStat& stat, bool done) {
  ++stat.Total;
  ++(done ? stat.Done : stat.Open);
}

}  // namespace

Stats GetStats(Store& store) {
  // Only the columns the counts need: the same rows ListTasks reads, without
  // building whole tasks and their log summaries.
  std::vector<BoardRow> rows;
  try {
    auto conn = store.Lock();
    SQLite::Statement q(conn.db(),
                        "SELECT quad, sector, status, COALESCE(project_id, ''), "
                        "COALESCE(done_items_json, '') FROM tasks");
    while (q.executeStep()) {
      rows.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(),
                      q.getColumn(2).getString(), q.getColumn(3).getString(),
                      hasDoneItems(q.getColumn(4).getString())});
    }
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }

  Stats stats;
  stats.MountsCount = countOrZero(store, "SELECT COUNT(*) FROM mounts");
  stats.MemoriesCount = countOrZero(store, "SELECT COUNT(*) FROM memories");
  try {
    stats.ActiveAlertsCount = CountActiveReminders(store);
  } catch (const std::exception&) {
    // Counted as 0: the stats are a view, never a reason to fail a change.
  }
  for (const char* quad : {"q1", "q2", "q3", "q4"}) stats.ByQuad[quad] = 0;
  try {
    for (const auto& name : GetSectors(store)) stats.BySector[name] = {};
  } catch (const std::exception&) {
    // Sectors without tasks then go uncounted; the tasks still are.
  }
  try {
    auto conn = store.Lock();
    SQLite::Statement q(conn.db(), "SELECT id, status FROM projects");
    std::vector<std::string> ids;
    std::int64_t active = 0;
    while (q.executeStep()) {
      ids.push_back(q.getColumn(0).getString());
      if (q.getColumn(1).getString() == "active") ++active;
    }
    stats.ProjectsCount = static_cast<std::int64_t>(ids.size());
    stats.ActiveProjectsCount = active;
    for (const auto& id : ids) stats.ByProject[id] = {};
  } catch (const std::exception&) {
    // Projects go uncounted; the tasks still are.
  }

  for (const BoardRow& row : rows) {
    const bool done = row.status == "done";
    ++stats.Total;
    if (done) {
      ++stats.Done;
    } else {
      ++stats.Open;
      ++stats.ByQuad[row.quad];
      if (row.has_done_items) ++stats.PartialProgress;
    }
    if (row.status == "blocked") ++stats.Blocked;
    count(stats.BySector[row.sector], done);
    if (!row.project_id.empty()) count(stats.ByProject[row.project_id], done);
  }
  return stats;
}

}  // namespace orvi::store
