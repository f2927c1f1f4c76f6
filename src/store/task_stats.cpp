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

void count(SectorStat& stat, bool done) {
  ++stat.Total;
  ++(done ? stat.Done : stat.Open);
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

// The counts of the tasks table, in one pass over the columns they need.
TaskTally countTasks(Store& store) {
  TaskTally tally;
  Stats& stats = tally.stats;
  for (const char* quad : {"q1", "q2", "q3", "q4"}) stats.ByQuad[quad] = 0;
  CountsByText by_sector;
  std::unordered_map<std::string, ProjectTaskCounts, TextHash, std::equal_to<>> by_project;
  try {
    auto conn = store.Lock();
    SQLite::Statement q(conn.db(),
                        "SELECT quad, sector, status, COALESCE(project_id, ''), "
                        "COALESCE(done_items_json, '') FROM tasks");
    while (q.executeStep()) {
      const std::string_view status = textOf(q.getColumn(2));
      const bool done = status == "done";
      const bool blocked = status == "blocked";
      ++stats.Total;
      if (done) {
        ++stats.Done;
      } else {
        ++stats.Open;
        ++stats.ByQuad[std::string(textOf(q.getColumn(0)))];
        if (hasDoneItems(textOf(q.getColumn(4)))) ++stats.PartialProgress;
      }
      if (blocked) ++stats.Blocked;
      count(slot(by_sector, textOf(q.getColumn(1))), done);
      const std::string_view project = textOf(q.getColumn(3));
      if (project.empty()) continue;
      auto it = by_project.find(project);
      if (it == by_project.end())
        it = by_project.emplace(std::string(project), ProjectTaskCounts{}).first;
      ++it->second.total;
      if (done) ++it->second.done;
      if (blocked) ++it->second.blocked;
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
  return store.Kept().tally.Share(store, [&] { return countTasks(store); });
}

Stats GetStats(Store& store) {
  // A full pass over the tasks (tens of milliseconds on a large board) for
  // figures that change only with the database: kept until it changes.
  return store.Kept().stats.Get(store, [&] { return readStats(store); });
}

}  // namespace orvi::store
