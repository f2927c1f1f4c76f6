#pragma once

#include <initializer_list>
#include <string_view>

#include "base/json.h"
#include "base/json_text.h"

namespace orvi::store {
class Store;
}

namespace orvi::server {

// The fresh lists an answer carries for the workbench to redraw from, by
// member name: "sectors", "projects" (all), "tasks" (all), "stats",
// "recentUpdates" (60 newest), "messages" (last 40), "memories" (all),
// "reviews" (all) and "reminders" (all). A list that cannot be read is null,
// as is an unknown name.
base::Json freshList(store::Store& store, std::string_view name);

// Every MCP app, masked, in the store's order; an empty list when they
// cannot be read.
base::Json freshMCPApps(store::Store& store);

// Sets answer[name] = freshList(store, name) for each name.
void addFreshLists(store::Store& store, base::Json& answer,
                   std::initializer_list<std::string_view> names);

// Writes freshList(store, name) straight as text, the same text Dump gives
// for it, without building it as a tree first.
void writeFreshList(store::Store& store, base::JsonText& out, std::string_view name);

// Writes the object `answer` (null as {}) as addFreshLists would leave it:
// a member of the same name as a list is written with the list in its
// place, the other lists follow in the order given.
void writeWithFreshLists(store::Store& store, base::JsonText& out, const base::Json& answer,
                         std::initializer_list<std::string_view> names);

}  // namespace orvi::server
