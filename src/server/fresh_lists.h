#pragma once

#include <initializer_list>
#include <string_view>

#include "base/json.h"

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

}  // namespace orvi::server
