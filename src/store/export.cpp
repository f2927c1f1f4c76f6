#include "store/export.h"

#include <exception>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/time.h"
#include "store/assistant_log.h"
#include "store/memories.h"
#include "store/mounts_store.h"
#include "store/projects.h"
#include "store/records.h"
#include "store/rows.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/tasks.h"

namespace orvi::store {
namespace {

constexpr int kExportedUpdates = 300;
constexpr int kExportedMessages = 100;

template <class T>
base::Json listJson(const std::vector<T>& records) {
  base::Json list = base::Json::array();
  for (const T& r : records) list.push_back(ToJson(r));
  return list;
}

// The list `read` gives as JSON, or null when it cannot be read.
template <class F>
base::Json listOrNull(F&& read) {
  try {
    return listJson(read());
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Every reminder in the order of the reminder list, without its cap: a
// backup that dropped reminders would lose them on restore.
std::vector<Reminder> allReminders(Store& store) {
  std::vector<Reminder> out;
  try {
    auto conn = store.Lock();
    SQLite::Statement q(conn.db(),
                        "SELECT * FROM reminders ORDER BY CASE status WHEN 'fired' THEN 0 "
                        "WHEN 'pending' THEN 1 ELSE 2 END, remind_at ASC, id DESC");
    while (q.executeStep()) out.push_back(ReadReminderRow(q));
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return out;
}

base::Json persona(Store& store) {
  Settings settings;
  try {
    settings = GetSettings(store);
  } catch (const std::exception&) {
    // The export goes on with an empty persona; the records are what matter.
  }
  base::Json out = base::Json::object();
  for (const char* key : {"bot_avatar_data", "bot_avatar_preset", "bot_name", "bot_persona",
                          "bot_style", "owner_name"}) {
    out[key] = Setting(settings, key);
  }
  return out;
}

}  // namespace

base::Json ExportBackup(Store& store) {
  const base::Json tasks = listJson(ListTasks(store));

  base::Json doc = base::Json::object();
  doc["exportedAt"] = base::NowISO();
  doc["memories"] = listOrNull([&] { return ListMemories(store, ""); });
  doc["messages"] = listOrNull([&] { return ListMessages(store, kExportedMessages); });
  doc["mounts"] = listOrNull([&] { return ListMounts(store); });
  doc["persona"] = persona(store);
  doc["projects"] = listOrNull([&] { return ListProjects(store, "all"); });
  doc["reminders"] = listOrNull([&] { return allReminders(store); });
  doc["tasks"] = tasks;
  doc["updates"] = listOrNull([&] { return ListRecentUpdates(store, kExportedUpdates); });
  doc["version"] = "orvi-1.0";
  return doc;
}

}  // namespace orvi::store
