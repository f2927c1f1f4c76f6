#pragma once

#include "base/json.h"

namespace orvi::store {

class Store;

// The backup document the workbench downloads: the members "exportedAt",
// "memories", "messages" (the last 100, oldest first), "mounts", "persona"
// (the six persona settings), "projects", "reminders" (every one, fired
// first), "tasks", "updates" (the last 300, newest first) and "version"
// ("orvi-1.0"), in that order. A list that cannot be read is null; persona
// values that cannot be read are empty. Throws StoreError only when the tasks
// cannot be read.
base::Json ExportBackup(Store& store);

}  // namespace orvi::store
