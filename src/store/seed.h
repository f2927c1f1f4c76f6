#pragma once

#include <string>

namespace orvi::store {

class Store;

// Seeding of a new database, run by the migration.

// Adds `folder` as the mount "tormel" of an empty mounts table. Failures are
// not reported.
void seedDefaultMount(Store& store, const std::string& folder);

// Inserts the starter board in one transaction. Throws StoreError.
void seedInitialTasks(Store& store);

// Inserts the starter memories; failures are not reported.
void seedInitialMemories(Store& store);

}  // namespace orvi::store
