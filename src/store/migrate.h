#pragma once

#include <string>

namespace orvi::store {

class Store;

// Creates or upgrades the whole schema, fills in the settings defaults and
// seeds an empty board. Safe to run on every start. Throws StoreError.
void Migrate(Store& store, const std::string& default_mount);

}  // namespace orvi::store
