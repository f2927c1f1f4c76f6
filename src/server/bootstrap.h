#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_text.h"
#include "store/records.h"
#include "store/settings.h"

namespace orvi::store {
class Store;
}

namespace orvi::server {

// What the bootstrap record reads from the store. A read that fails leaves
// its member empty (the stats absent).
struct BootstrapSources {
  store::Settings settings;
  std::vector<std::string> sectors;
  std::vector<store::Project> projects;
  std::vector<store::Task> tasks;
  std::optional<store::Stats> stats;
  std::vector<store::TaskUpdate> recent_updates;
  std::vector<store::AssistantMessage> messages;
  std::vector<store::Mount> mounts;
  std::vector<store::Memory> memories;
  std::vector<store::PeriodicReview> reviews;
  std::vector<store::Reminder> reminders;
  std::vector<store::MCPApp> mcp_apps;
};

// Whether ReadBootstrapSources reads the tasks, or leaves them to be
// written straight from the store (WriteBootstrapRecord).
enum class Tasks { Read, Leave };

// Reads the settings, sectors, all projects, all tasks, the stats, the 60
// newest task updates, the last 40 messages, the mounts, all memories, all
// reviews, all reminders and the MCP apps. Never fails.
BootstrapSources ReadBootstrapSources(store::Store& store, Tasks tasks = Tasks::Read);

// The members that do not come from the store.
struct BootstrapExtras {
  std::string version;
  std::string db_path;
  base::Json bridge;     // the bridge status, or null
  base::Json autostart;  // the autostart status
  base::Json engine;     // the engine status
};

// The 18 members of the bootstrap record, in byte order of their keys; the
// MCP apps masked and the settings through maskSettings.
base::Json BootstrapRecord(const BootstrapSources& sources, const BootstrapExtras& extras);

// Writes BootstrapRecord(sources, extras) straight as text, without the tree:
// the reply holds every task, and building it first cost as much as reading
// it. With `tasks_from`, the tasks are read from that store one by one as
// they are written, instead of from `sources` (the list is then never held
// whole); a read that fails leaves the list empty, as ReadBootstrapSources
// does.
void WriteBootstrapRecord(base::JsonText& out, const BootstrapSources& sources,
                          const BootstrapExtras& extras, store::Store* tasks_from = nullptr);

// Writes all tasks as a JSON list, as kept while the board is unchanged or
// else read from the store; throws StoreError (and writes nothing).
void WriteAllTasks(base::JsonText& out, store::Store& store);

// The text of all tasks as a JSON list written for `markup`, as kept under
// the board's `version`; null when none is.
std::shared_ptr<const std::string> KeptTasksText(store::Store& store,
                                                 const std::optional<std::int64_t>& version,
                                                 base::JsonText::Markup markup);

// Reads every task into that text and keeps it under `version`, taken
// before; `also` is given each task after it is written, for a caller that
// needs the board for more than the list (read once for both). Throws
// StoreError.
std::shared_ptr<const std::string> ReadTasksText(
    store::Store& store, const std::optional<std::int64_t>& version, base::JsonText::Markup markup,
    const std::function<void(store::Task&)>& also = {});

// JSON lists of records.
template <class T>
base::Json ListJson(const std::vector<T>& records) {
  base::Json list = base::Json::array();
  for (const T& r : records) list.push_back(store::ToJson(r));
  return list;
}

// The same list written straight as text.
template <class T>
void WriteList(base::JsonText& out, const std::vector<T>& records) {
  out.BeginArray();
  for (const T& r : records) store::WriteJson(out, r);
  out.EndArray();
}

// The MCP apps as the browser may see them (each through Masked).
base::Json MaskedAppsJson(const std::vector<store::MCPApp>& apps);
void WriteMaskedApps(base::JsonText& out, const std::vector<store::MCPApp>& apps);

}  // namespace orvi::server
