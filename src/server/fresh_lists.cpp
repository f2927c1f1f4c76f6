#include "server/fresh_lists.h"

#include <exception>
#include <string>

#include "server/bootstrap.h"
#include "store/assistant_log.h"
#include "store/mcp_apps.h"
#include "store/memories.h"
#include "store/projects.h"
#include "store/reminders.h"
#include "store/reviews.h"
#include "store/sectors.h"
#include "store/tasks.h"

namespace orvi::server {
namespace {

constexpr int kRecentUpdates = 60;
constexpr int kMessages = 40;

// The JSON of one read, null when it fails.
template <class F>
base::Json readJson(F&& read) {
  try {
    return read();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

base::Json freshList(store::Store& store, std::string_view name) {
  if (name == "sectors") return readJson([&] { return base::Json(store::GetSectors(store)); });
  if (name == "projects")
    return readJson([&] { return ListJson(store::ListProjects(store, "all")); });
  if (name == "tasks") return readJson([&] { return ListJson(store::ListTasks(store, {})); });
  if (name == "stats") return readJson([&] { return store::ToJson(store::GetStats(store)); });
  if (name == "recentUpdates") {
    return readJson([&] { return ListJson(store::ListRecentUpdates(store, kRecentUpdates)); });
  }
  if (name == "messages")
    return readJson([&] { return ListJson(store::ListMessages(store, kMessages)); });
  if (name == "memories") return readJson([&] { return ListJson(store::ListMemories(store, "")); });
  if (name == "reviews")
    return readJson([&] { return ListJson(store::ListReviews(store, "all")); });
  if (name == "reminders") {
    return readJson([&] { return ListJson(store::ListReminders(store, "all")); });
  }
  return nullptr;
}

base::Json freshMCPApps(store::Store& store) {
  try {
    return MaskedAppsJson(store::ListMCPApps(store));
  } catch (const std::exception&) {
    // The page keeps the apps it shows; the next answer lists them again.
    return base::Json::array();
  }
}

void addFreshLists(store::Store& store, base::Json& answer,
                   std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) answer[std::string(name)] = freshList(store, name);
}

}  // namespace orvi::server
