#pragma once

#include <vector>

#include "store/kept.h"
#include "store/records.h"
#include "store/rows.h"
#include "store/sectors.h"
#include "store/settings.h"

namespace orvi::store {

// The reads the store keeps between changes of the database (see KeptValue):
// those the health record, the bootstrap record and the fresh lists of
// every answer read again and again. Each keeps only what depends on the
// database alone; the readers redo the rest on every call (whether a
// mounted folder exists, the secret values, which need the key file).
struct KeptReads {
  KeptValue<Stats> stats;
  KeptValue<std::vector<Project>> all_projects;
  KeptValue<Settings> stored_settings;  // the secret values still protected
  KeptValue<SectorList> sectors;
  KeptValue<std::vector<Mount>> mounts;
  KeptValue<std::vector<StoredMCPApp>> mcp_apps;
};

}  // namespace orvi::store
