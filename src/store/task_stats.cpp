#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "store/kept_reads.h"
#include "store/reminders.h"
#include "store/rows.h"
#include "store/sectors.h"
#include "store/store.h"
#include "store/tasks.h"

namespace orvi::store {
namespace {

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
bool hasDoneItems(std::string_view stored) {
  if (stored.empty() || stored == "[]") return false;
  return !ParseTextList(stored).empty();
}

// Counts by a text that repeats across the rows (a sector, a project),
// found without making a string for every row.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using CountsByText = std::unordered_map<std::string, SectorStat, TextHash, std::equal_to<>>;

SectorStat& slot(CountsByText& counts, std::string_view key) {
  auto it = counts.find(key);
  if (it == counts.end()) it = counts.emplace(std::string(key), SectorStat{}).first;
  return it->second;
}

std::string_view textOf(const SQLite::Column& c) {
  // The bytes are asked for after the pointer, as SQLite advises.
  const auto* data = static_cast<const char*>(c.getBlob());
  return data == nullptr ? std::string_view() : std::string_view(data, c.getBytes());
}

// The counts of the tasks table, from two grouped reads that the planner
// answers from the tally indexes (store/migrate.cpp) without touching the
// rows: the tasks by status, quadrant, sector and project, then the open
// tasks whose done items may hold something, by their stored list. Groups
// hold byte-equal values, so each is counted as any of its rows would be.
TaskTally countTasks(SQLite::Database& db) {
  TaskTally tally;
  Stats& stats = tally.stats;
  for (const char* quad : {"q1", "q2", "q3", "q4"}) stats.ByQuad[quad] = 0;
  CountsByText by_sector;
  std::unordered_map<std::string, ProjectTaskCounts, TextHash, std::equal_to<>> by_project;
  try {
    SQLite::Statement groups(db,
                             "SELECT status, quad, sector, project_id, COUNT(*) FROM tasks "
                             "GROUP BY status, quad, sector, project_id");
    while (groups.executeStep()) {
      const std::string_view status = textOf(groups.getColumn(0));
      const std::int64_t n = groups.getColumn(4).getInt64();
      const bool done = status == "done";
      const bool blocked = status == "blocked";
      stats.Total += n;
      if (done) {
        stats.Done += n;
      } else {
        stats.Open += n;
        stats.ByQuad[std::string(textOf(groups.getColumn(1)))] += n;
      }
      if (blocked) stats.Blocked += n;
      SectorStat& sector = slot(by_sector, textOf(groups.getColumn(2)));
      sector.Total += n;
      (done ? sector.Done : sector.Open) += n;
      const std::string_view project = textOf(groups.getColumn(3));
      if (project.empty()) continue;
      auto it = by_project.find(project);
      if (it == by_project.end())
        it = by_project.emplace(std::string(project), ProjectTaskCounts{}).first;
      it->second.total += n;
      if (done) it->second.done += n;
      if (blocked) it->second.blocked += n;
    }
    // Only a first sieve: a list it lets through is still read as the
    // board reads it.
    SQLite::Statement lists(db,
                            "SELECT done_items_json, COUNT(*) FROM tasks "
                            "WHERE status <> 'done' AND done_items_json NOT IN ('', '[]') "
                            "GROUP BY done_items_json");
    while (lists.executeStep()) {
      if (hasDoneItems(textOf(lists.getColumn(0)))) {
        stats.PartialProgress += lists.getColumn(1).getInt64();
      }
    }
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  tally.by_sector.insert(by_sector.begin(), by_sector.end());
  tally.by_project.insert(by_project.begin(), by_project.end());
  return tally;
}

Stats readStats(Store& store) {
  const std::shared_ptr<const TaskTally> tally = TallyTasks(store);
  Stats stats = tally->stats;

  stats.MountsCount = countOrZero(store, "SELECT COUNT(*) FROM mounts");
  stats.MemoriesCount = countOrZero(store, "SELECT COUNT(*) FROM memories");
  try {
    stats.ActiveAlertsCount = CountActiveReminders(store);
  } catch (const std::exception&) {
    // Counted as 0: the stats are a view, never a reason to fail a change.
  }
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
  for (const auto& [name, counts] : tally->by_sector) stats.BySector[name] = counts;
  for (const auto& [id, counts] : tally->by_project) {
    stats.ByProject[id] = {counts.total, counts.total - counts.done, counts.done};
  }
  return stats;
}

}  // namespace

std::shared_ptr<const TaskTally> TallyTasks(Store& store) {
  // Kept while the board is unchanged, and looked up under the lock, so
  // that the first requests of a service take the count that its start
  // began (host/service_host.cpp) instead of counting again.
  Store::Conn conn = store.Lock();
  const std::optional<std::int64_t> version = store.BoardVersion();
  if (std::shared_ptr<const TaskTally> kept = store.Kept().tally.Find(version)) return kept;
  auto fresh = std::make_shared<const TaskTally>(countTasks(conn.db()));
  store.Kept().tally.Keep(version, fresh);
  return fresh;
}

Stats GetStats(Store& store) {
  // A full pass over the tasks (tens of milliseconds on a large board) for
  // figures that change only with the database: kept until it changes.
  return store.Kept().stats.Get(store, [&] { return readStats(store); });
}

}  // namespace orvi::store
