/*
 * Reads named lists from the store for an answer, either as a JSON tree or straight as text. Both
 * forms pick the store call by name and pass it the same arguments, so a name or filter changed in
 * freshList must be changed in writeFreshList too. A std::exception is contained within its own
 * list, which becomes null, so the other members of the answer are still delivered.
 */
#include "server/fresh_lists.h"

#include <algorithm>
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

// Used by both the tree and the text form, which keeps their lengths equal.
constexpr int kRecentUpdates = 60;
constexpr int kMessages = 40;

// The JSON of one read, null when it fails.
template <class F>
base::Json readJson(F&& read) {
  // The callers convert to JSON inside `read`, so a failing conversion gives null just like a
  // failing query.
  try {
    return read();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Writes the list `read` gives, or null when it fails; nothing is written
// before the read has succeeded.
template <class F>
void writeRead(base::JsonText& out, F&& read) {
  try {
    auto records = read();
    WriteList(out, records);
  } catch (const std::exception&) {
    out.Null();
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
  // Assignment replaces a member the answer already has under that name; a name given twice is
  // read twice and the later result stands.
  for (std::string_view name : names) answer[std::string(name)] = freshList(store, name);
}

void writeFreshList(store::Store& store, base::JsonText& out, std::string_view name) {
  if (name == "sectors") {
    try {
      // Read before BeginArray, so a failed read leaves a plain null and not an opened array.
      const store::SectorList sectors = store::GetSectors(store);
      out.BeginArray();
      for (const std::string& sector : sectors) out.String(sector);
      out.EndArray();
    } catch (const std::exception&) {
      out.Null();
    }
  } else if (name == "projects") {
    writeRead(out, [&] { return store::ListProjects(store, "all"); });
  } else if (name == "tasks") {
    // Written as they are read: the list is never held whole.
    const base::JsonText::Mark before = out.Here();
    try {
      WriteAllTasks(out, store);
    } catch (const std::exception&) {
      // Some tasks may already be in the text when a later read fails. Going back to the mark
      // drops them, so null is the whole value after the key and the text remains valid JSON.
      out.Rewind(before);
      out.Null();
    }
  } else if (name == "stats") {
    try {
      const store::Stats stats = store::GetStats(store);
      store::WriteJson(out, stats);
    } catch (const std::exception&) {
      out.Null();
    }
  } else if (name == "recentUpdates") {
    writeRead(out, [&] { return store::ListRecentUpdates(store, kRecentUpdates); });
  } else if (name == "messages") {
    writeRead(out, [&] { return store::ListMessages(store, kMessages); });
  } else if (name == "memories") {
    writeRead(out, [&] { return store::ListMemories(store, ""); });
  } else if (name == "reviews") {
    writeRead(out, [&] { return store::ListReviews(store, "all"); });
  } else if (name == "reminders") {
    writeRead(out, [&] { return store::ListReminders(store, "all"); });
  } else {
    out.Null();
  }
}

void writeWithFreshLists(store::Store& store, base::JsonText& out, const base::Json& answer,
                         std::initializer_list<std::string_view> names) {
  const auto isList = [&](std::string_view key) {
    return std::find(names.begin(), names.end(), key) != names.end();
  };
  out.BeginObject();
  // An answer that is not an object contributes no members; the lists alone then make up the
  // object.
  if (answer.is_object()) {
    for (auto it = answer.begin(); it != answer.end(); ++it) {
      out.Key(it.key());
      if (isList(it.key())) {
        // The answer's own value for this key is passed over. With {"ok":true,"tasks":[]} and the
        // names "tasks" and "stats", the text holds ok, the fresh tasks in their old position, and
        // then stats from the loop below.
        writeFreshList(store, out, it.key());
      } else {
        out.Value(it.value());
      }
    }
  }
  for (std::string_view name : names) {
    // Already written in place above; without this check the key would appear twice.
    if (answer.is_object() && answer.contains(name)) continue;
    out.Key(name);
    writeFreshList(store, out, name);
  }
  out.EndObject();
}

}  // namespace orvi::server
