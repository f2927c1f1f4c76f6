/*
 * Keeps the list of sector names as a JSON array in the `custom_sectors` setting, with two
 * built-in lists as fallbacks: the starter list when reading finds nothing usable, the generic
 * list when a write would leave nothing. Reads pass through the kept copy and ParseSectors.
 * Writers take SectorMu() before the connection, so that reading the list, changing it and storing
 * it is one step towards other writers. A rename also moves the tasks and projects, in the same
 * transaction as the list.
 */
#include "store/sectors.h"

#include <mutex>
#include <optional>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/json.h"
#include "base/text.h"
#include "store/kept_reads.h"
#include "store/settings.h"
#include "store/store.h"

namespace orvi::store {
namespace {

constexpr std::size_t kMaxSectorRunes = 20;
constexpr std::size_t kMaxSectors = 24;

// Expects text that is already trimmed. The length is counted in runes, not bytes: 20 Chinese
// characters pass although they take 60 bytes in UTF-8.
bool validName(const std::string& trimmed) {
  return !trimmed.empty() && base::RuneCount(trimmed) <= kMaxSectorRunes;
}

std::string toJson(const SectorList& names) {
  base::Json list = base::Json::array();
  for (const auto& n : names) list.push_back(n);
  return base::Dump(list);
}

SectorList cleanOrGeneric(const SectorList& names) {
  SectorList cleaned = CleanSectors(names);
  return cleaned.empty() ? GenericSectors() : cleaned;
}

}  // namespace

const SectorList& StarterSectors() {
  static const SectorList kStarter = {"经营管理", "产品研发", "市场销售", "客户成功",
                                      "团队建设", "财务法务", "学习成长", "个人事务"};
  return kStarter;
}

const SectorList& GenericSectors() {
  static const SectorList kGeneric = {"核心目标", "项目交付", "团队协作",
                                      "客户沟通", "产品研发", "个人成长"};
  return kGeneric;
}

// Depends on the order of the starter list: a name added after "个人事务" would become the sector of
// tasks created without one.
const std::string& PersonalSector() {
  return StarterSectors().back();
}

SectorList CleanSectors(const SectorList& names) {
  SectorList kept;
  std::vector<std::string> kept_lower;
  for (const auto& raw : names) {
    std::string name = base::TrimSpace(raw);
    if (!validName(name)) continue;
    std::string lower = base::ToLower(name);
    bool seen = false;
    for (const auto& k : kept_lower) {
      if (k == lower) {
        seen = true;
        break;
      }
    }
    if (seen) continue;
    // The first spelling wins and keeps its place: " Sales", "sales", "Ops" gives "Sales", "Ops".
    kept.push_back(std::move(name));
    kept_lower.push_back(std::move(lower));
    if (kept.size() == kMaxSectors) break;
  }
  return kept;
}

SectorList ParseSectors(std::string_view stored) {
  std::string text = base::TrimSpace(stored);
  if (text.empty()) return StarterSectors();
  std::optional<base::Json> parsed = base::TryParse(text);
  if (!parsed) return StarterSectors();
  std::optional<std::vector<std::string>> list = base::StringList(*parsed);
  if (!list || list->empty()) return StarterSectors();
  SectorList cleaned = CleanSectors(*list);
  // Names that parse but are all blank or too long end here, so a caller gets at least one name
  // for whatever text is stored.
  return cleaned.empty() ? StarterSectors() : cleaned;
}

SectorList GetSectors(Store& store) {
  return store.Kept().sectors.Get(store, [&] {
    std::string stored;
    try {
      auto conn = store.Lock();
      SQLite::Statement q(conn.db(), "SELECT value FROM settings WHERE key = 'custom_sectors'");
      if (q.executeStep()) stored = q.getColumn(0).getString();
    } catch (const std::exception&) {
      // Drops the text of a failed read, so that ParseSectors answers with the starter list.
      stored.clear();
    }
    return ParseSectors(stored);
  });
}

SectorList UpdateSectorsLocked(Store& store, const SectorList& names) {
  SectorList list = cleanOrGeneric(names);
  UpdateSettings(store, {{"custom_sectors", toJson(list)}});
  return list;
}

SectorList UpdateSectors(Store& store, const SectorList& names) {
  std::lock_guard lock(store.SectorMu());
  return UpdateSectorsLocked(store, names);
}

bool EnsureSector(Store& store, std::string_view raw) {
  std::string name = base::TrimSpace(raw);
  if (!validName(name)) return false;
  // Held from the read to the write; otherwise two callers could start from the same list and the
  // later write would lose the other's name.
  std::lock_guard lock(store.SectorMu());
  SectorList list = GetSectors(store);
  std::string lower = base::ToLower(name);
  for (const auto& existing : list) {
    if (base::ToLower(existing) == lower) return false;
  }
  // Without this check CleanSectors would cut the 25th name off and the call would still return
  // true.
  if (list.size() >= kMaxSectors) return false;
  // When nothing is stored, the list read is the starter list, so the first added name stores nine
  // names.
  list.push_back(name);
  try {
    UpdateSectorsLocked(store, list);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

SectorList RenameSector(Store& store, std::string_view old_raw, std::string_view new_raw) {
  std::string old_name = base::TrimSpace(old_raw);
  std::string new_name = base::TrimSpace(new_raw);
  if (old_name.empty() || new_name.empty()) throw orvi::Error("板块名称不能为空");
  if (base::RuneCount(new_name) > kMaxSectorRunes) throw orvi::Error("板块名称不能超过 20 个字");

  std::lock_guard lock(store.SectorMu());
  SectorList renamed;
  bool found = false;
  for (const auto& name : GetSectors(store)) {
    if (name == old_name) {
      renamed.push_back(new_name);
      found = true;
    } else {
      renamed.push_back(name);
    }
  }
  if (!found) renamed.push_back(new_name);
  // Cleaning merges a rename onto a listed name: with A and B, renaming A to B gives B, B and then
  // just B, and the rows of A join those of B.
  SectorList list = cleanOrGeneric(renamed);

  try {
    auto txn = store.Begin();
    // Runs whether or not the old name was listed, so rows that carry an unlisted name are moved
    // too.
    for (const char* sql : {"UPDATE tasks SET sector = ? WHERE sector = ?",
                            "UPDATE projects SET sector = ? WHERE sector = ?"}) {
      SQLite::Statement update(txn.db(), sql);
      update.bind(1, new_name);
      update.bind(2, old_name);
      update.exec();
    }
    // Saved on the transaction that moves the rows, so a failure leaves both the list and the rows
    // as they were.
    SQLite::Statement save(txn.db(),
                           "INSERT INTO settings(key, value) VALUES('custom_sectors', ?) "
                           "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    save.bind(1, toJson(list));
    save.exec();
    txn.Commit();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return list;
}

}  // namespace orvi::store
