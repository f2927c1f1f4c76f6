#pragma once

#include <string_view>
#include <vector>

#include "store/records.h"
#include "store/sectors.h"

namespace orvi::store {

class Store;

// Putting the starter board back, and the owner's first choice of a board.

// Replaces every task and log entry by the starter board, in one
// transaction, and returns the board in its list order. Memories, projects,
// reminders, messages, settings and sectors are untouched. Throws StoreError.
std::vector<Task> ResetToSeed(Store& store);

// Onboarding: replaces the sector list when `sectors` is not empty; for the
// template (trimmed, lower-cased) "blank" or "generic_demo" deletes every
// task, log entry, project, memory and reminder in one transaction and
// creates that template's tasks (owner `owner_name`, "Me" when blank) and
// memories, each creation failing silently; any other template creates and
// deletes nothing. Finally sets onboarding_completed. Throws StoreError (the
// sector update, the deletion or the settings write).
void InitializeWorkspace(Store& store, std::string_view template_name, const SectorList& sectors,
                         std::string_view owner_name);

}  // namespace orvi::store
