#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/kept.h"
#include "store/records.h"
#include "store/rows.h"
#include "store/sectors.h"
#include "store/settings.h"

namespace orvi::store {

// A project's tasks as the project records count them.
struct ProjectTaskCounts {
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::int64_t blocked = 0;
};

// What one pass over the tasks table gives: the board's task figures (the
// members of Stats the tasks decide), the counts by sector and by project.
struct TaskTally {
  Stats stats;
  std::map<std::string, SectorStat> by_sector;
  std::map<std::string, ProjectTaskCounts> by_project;  // tasks in no project left out
};

// The tally, kept until the board changes: the stats and the counts of
// every project record share its one pass. Throws StoreError.
std::shared_ptr<const TaskTally> TallyTasks(Store& store);

// The reads the store keeps between changes of the database (see KeptValue)
// or of the board alone (KeptOnBoard):
// those the health record, the bootstrap record and the fresh lists of
// every answer read again and again. Each keeps only what depends on the
// database alone; the readers redo the rest on every call (whether a
// mounted folder exists, the secret values, which need the key file).
struct KeptReads {
  KeptOnBoard<TaskTally> tally;
  KeptValue<Stats> stats;
  KeptValue<std::vector<Project>> all_projects;
  KeptValue<Settings> stored_settings;  // the secret values still protected
  KeptValue<SectorList> sectors;
  KeptValue<std::vector<Mount>> mounts;
  KeptValue<std::vector<StoredMCPApp>> mcp_apps;
  // Every task as JSON text, written for the markup rule it is kept with.
  struct TasksText {
    bool markup_escaped = false;
    std::string json;
  };
  KeptOnBoard<TasksText> tasks_text;
};

}  // namespace orvi::store
