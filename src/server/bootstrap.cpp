/*
 * Gathers the records a workbench starts from and writes them as one JSON object, either as a
 * value or straight into a text. ReadBootstrapSources collects the data, and BootstrapRecord and
 * WriteBootstrapRecord put out the same members from it. The text form can take the tasks directly
 * from the store instead, reusing a kept text while the board version still fits. App entries pass
 * through Masked and settings through maskSettings before they go out.
 */
#include "server/bootstrap.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "base/size_hint.h"
#include "server/records_sources.h"
#include "server/reply.h"
#include "server/settings_mask.h"
#include "store/assistant_log.h"
#include "store/kept_reads.h"
#include "store/mcp_apps.h"
#include "store/memories.h"
#include "store/mounts_store.h"
#include "store/projects.h"
#include "store/reminders.h"
#include "store/reviews.h"
#include "store/sectors.h"
#include "store/store.h"
#include "store/tasks.h"

namespace orvi::server {
namespace {

constexpr int kRecentUpdates = 60;
constexpr int kMessages = 40;

// Runs one read; a failure leaves `out` as it was. The records promise to
// answer whatever the store does.
template <class T, class F>
void readInto(T& out, F&& read) {
  try {
    out = read();
  } catch (const std::exception&) {
    // The member stays empty; the workbench reads the record again after the
    // next change.
  }
}

}  // namespace

// Fills the sources for either form of the record. When the tasks are not asked for, the list
// stays empty and the caller passes the store to WriteBootstrapRecord to have them written from
// there.
BootstrapSources ReadBootstrapSources(store::Store& store, Tasks tasks) {
  BootstrapSources s;
  readInto(s.settings, [&] { return store::GetSettings(store); });
  s.sectors = store::GetSectors(store);
  readInto(s.projects, [&] { return store::ListProjects(store, "all"); });
  if (tasks == Tasks::Read) {
    readInto(s.tasks, [&] { return store::ListTasks(store, store::TaskFilter{}); });
  }
  // Wrapped in an optional so that a failed read goes out as null, not as counts of zero.
  readInto(s.stats, [&] { return std::optional<store::Stats>(store::GetStats(store)); });
  readInto(s.recent_updates, [&] { return store::ListRecentUpdates(store, kRecentUpdates); });
  readInto(s.messages, [&] { return store::ListMessages(store, kMessages); });
  readInto(s.mounts, [&] { return store::ListMounts(store); });
  readInto(s.memories, [&] { return store::ListMemories(store, ""); });
  readInto(s.reviews, [&] { return store::ListReviews(store, "all"); });
  readInto(s.reminders, [&] { return store::ListReminders(store, "all"); });
  readInto(s.mcp_apps, [&] { return store::ListMCPApps(store); });
  return s;
}

base::Json MaskedAppsJson(const std::vector<store::MCPApp>& apps) {
  base::Json list = base::Json::array();
  for (const store::MCPApp& app : apps) list.push_back(store::ToJson(store::Masked(app)));
  return list;
}

// The text counterpart of MaskedAppsJson; both mask each app before it is written.
void WriteMaskedApps(base::JsonText& out, const std::vector<store::MCPApp>& apps) {
  out.BeginArray();
  for (const store::MCPApp& app : apps) store::WriteJson(out, store::Masked(app));
  out.EndArray();
}

base::Json BootstrapRecord(const BootstrapSources& s, const BootstrapExtras& extras) {
  // Built as a map: the members go out in byte order of their keys.
  std::map<std::string, base::Json> m;
  m["app"] = "orvi";
  m["version"] = extras.version;
  m["dbPath"] = extras.db_path;
  m["sectors"] = s.sectors;
  m["projects"] = ListJson(s.projects);
  m["tasks"] = ListJson(s.tasks);
  m["stats"] = s.stats ? store::ToJson(*s.stats) : base::Json(nullptr);
  m["recentUpdates"] = ListJson(s.recent_updates);
  m["messages"] = ListJson(s.messages);
  m["mounts"] = ListJson(s.mounts);
  m["memories"] = ListJson(s.memories);
  m["reviews"] = ListJson(s.reviews);
  m["reminders"] = ListJson(s.reminders);
  m["mcpApps"] = MaskedAppsJson(s.mcp_apps);
  m["bridge"] = extras.bridge;
  m["autostart"] = extras.autostart;
  m["settings"] = maskSettings(s.settings);
  m["engine"] = extras.engine;
  base::Json record = base::Json::object();
  // The map yields app, autostart, bridge, dbPath and so on, whatever the order of the assignments
  // above. The values are moved, as the map is dropped right after.
  for (auto& [key, value] : m) record[key] = std::move(value);
  return record;
}

// Gives the kept text only if it was written with the same markup setting as asked for; otherwise
// null, and the caller has to write it anew.
std::shared_ptr<const std::string> KeptTasksText(store::Store& store,
                                                 const std::optional<std::int64_t>& version,
                                                 base::JsonText::Markup markup) {
  const std::shared_ptr<const store::KeptReads::TasksText> text =
      store.Kept().tasks_text.Find(version);
  if (!text || text->markup_escaped != (markup == base::JsonText::Markup::Escape)) return nullptr;
  // The result points at the json member but shares ownership of the whole kept entry, so the text
  // stays alive even if the store replaces it.
  return {text, &text->json};
}

// Writes the whole list in one pass over the tasks, keeps the text under `version` and returns it.
// An exception on the way leaves before Keep, so a half-written list is never kept.
std::shared_ptr<const std::string> ReadTasksText(store::Store& store,
                                                 const std::optional<std::int64_t>& version,
                                                 base::JsonText::Markup markup,
                                                 const std::function<void(store::Task&)>& also) {
  // Shared by all calls: the size of the last text guides the buffer of the next.
  static base::SizeHint size_hint;
  auto fresh = std::make_shared<store::KeptReads::TasksText>();
  fresh->markup_escaped = markup == base::JsonText::Markup::Escape;
  fresh->json = size_hint.Buffer();
  base::JsonText list(fresh->json, markup);
  list.BeginArray();
  store::ForEachTask(store, {}, [&](store::Task& task) {
    // The task is written before `also` sees it, so changes made there do not reach the text.
    store::WriteJson(list, task);
    if (also) also(task);
  });
  list.EndArray();
  size_hint.Keep(fresh->json.size());
  // Made const before it is shared, as other requests may be reading the same text.
  std::shared_ptr<const store::KeptReads::TasksText> written = std::move(fresh);
  store.Kept().tasks_text.Keep(version, written);
  return {written, &written->json};
}

void WriteAllTasks(base::JsonText& out, store::Store& store) {
  // Most answers carry the board as the last one did: its text is kept
  // until the board changes.
  const std::optional<std::int64_t> version = store.BoardVersion();
  std::shared_ptr<const std::string> text = KeptTasksText(store, version, out.markup());
  out.Shared(text ? std::move(text) : ReadTasksText(store, version, out.markup()));
}

// Writes the record member by member without building JSON values for the lists. A given
// `tasks_from` takes precedence over the tasks in the sources.
void WriteBootstrapRecord(base::JsonText& out, const BootstrapSources& s,
                          const BootstrapExtras& extras, store::Store* tasks_from) {
  // Listed as a map: the members go out in byte order of their keys.
  std::map<std::string_view, std::function<void()>> m;
  m["app"] = [&] { out.String("orvi"); };
  m["version"] = [&] { out.String(extras.version); };
  m["dbPath"] = [&] { out.String(extras.db_path); };
  m["sectors"] = [&] {
    out.BeginArray();
    for (const std::string& sector : s.sectors) out.String(sector);
    out.EndArray();
  };
  m["projects"] = [&] { WriteList(out, s.projects); };
  m["tasks"] = [&] {
    if (tasks_from == nullptr) return WriteList(out, s.tasks);
    // Marks the place after the key, so that a failure can drop whatever was written of the list
    // and an empty one can take its place, keeping the JSON well formed.
    const base::JsonText::Mark before = out.Here();
    try {
      WriteAllTasks(out, *tasks_from);
    } catch (const std::exception&) {
      // The list stays empty; the workbench reads the record again after
      // the next change.
      out.Rewind(before);
      WriteList(out, std::vector<store::Task>{});
    }
  };
  m["stats"] = [&] { s.stats ? store::WriteJson(out, *s.stats) : out.Null(); };
  m["recentUpdates"] = [&] { WriteList(out, s.recent_updates); };
  m["messages"] = [&] { WriteList(out, s.messages); };
  m["mounts"] = [&] { WriteList(out, s.mounts); };
  m["memories"] = [&] { WriteList(out, s.memories); };
  m["reviews"] = [&] { WriteList(out, s.reviews); };
  m["reminders"] = [&] { WriteList(out, s.reminders); };
  m["mcpApps"] = [&] { WriteMaskedApps(out, s.mcp_apps); };
  m["bridge"] = [&] { out.Value(extras.bridge); };
  m["autostart"] = [&] { out.Value(extras.autostart); };
  m["settings"] = [&] { out.Value(maskSettings(s.settings)); };
  m["engine"] = [&] { out.Value(extras.engine); };
  out.BeginObject();
  // Each writer must put out exactly one value, since its key has just been written.
  for (const auto& [key, write] : m) {
    out.Key(key);
    write();
  }
  out.EndObject();
}

}  // namespace orvi::server
