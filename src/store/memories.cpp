/*
 * Adds, lists, changes and deletes rows of the memories table, and sorts loaded memories into
 * hard, soft and expired. Texts are trimmed and categories normalised before they are written,
 * which lets the list and the filter compare categories exactly. Expiry is worked out from the
 * stored text, the current time and the zone; the insert and the update write only the text, not
 * the result. The SQL runs while the connection from store.Lock() is held, and SQLite exceptions
 * go out through ThrowStoreError.
 */
#include "store/memories.h"

#include <array>
#include <optional>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/text.h"
#include "store/rows.h"
#include "store/store.h"

namespace orvi::store {
namespace {

// Counted in characters, not bytes, so a title cut from Chinese text does not end inside a
// character.
constexpr std::size_t kTitleRunes = 22;

constexpr std::array<std::string_view, 5> kCategories = {"rule", "people", "preference", "context",
                                                         "decision"};

// "YYYY-MM-DD HH:MM:SS", exactly.
std::optional<base::CivilTime> parseLocalSeconds(std::string_view s) {
  // The length and the second colon are checked first, so the fixed positions read below exist. A
  // tail of ":45" gives 4 * 10 + 5 = 45 seconds; ":60" is refused because the tens digit may not
  // pass 5.
  if (s.size() != 19 || s[16] != ':') return std::nullopt;
  std::optional<base::CivilTime> c = base::ParseMinute(s.substr(0, 16));
  if (!c) return std::nullopt;
  const char tens = s[17];
  const char ones = s[18];
  if (tens < '0' || tens > '5' || ones < '0' || ones > '9') return std::nullopt;
  c->second = (tens - '0') * 10 + (ones - '0');
  return c;
}

// Works on a connection the caller already holds, so that a read and the write after it can share
// one lock.
std::optional<Memory> findMemory(SQLite::Database& db, std::int64_t id, base::TimePoint now,
                                 const base::Zone& zone) {
  SQLite::Statement q(db, "SELECT * FROM memories WHERE id = ?");
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return ReadMemoryRow(q, now, zone);
}

}  // namespace

// Only a whole match counts: " Rule " gives "rule", while "rules" falls back to "context".
std::string NormalizeMemoryCategory(std::string_view category) {
  std::string c = base::ToLower(base::TrimSpace(category));
  for (std::string_view known : kCategories) {
    if (c == known) return c;
  }
  return "context";
}

bool IsMemoryExpired(std::string_view expiry, base::TimePoint now, const base::Zone& zone) {
  const std::string e = base::TrimSpace(expiry);
  if (e.empty()) return false;
  // Dates of this fixed width sort as text in calendar order. The strict comparison keeps the
  // memory alive on the named day itself and expires it from the next local day on.
  if (e.size() == 10 && base::ParseDate(e)) return base::LocalDate(now, zone) > e;
  // Text with its own offset names one instant, so the zone plays no part here; the two forms
  // below need it to become an instant.
  if (std::optional<base::TimePoint> t = base::ParseRFC3339(e)) return now > *t;
  if (std::optional<base::CivilTime> c = parseLocalSeconds(e)) return now > zone.FromCivil(*c);
  if (std::optional<base::CivilTime> c = base::ParseMinute(e)) return now > zone.FromCivil(*c);
  return false;
}

ActiveMemories FilterActiveMemories(const std::vector<Memory>& memories, base::TimePoint now,
                                    const base::Zone& zone) {
  ActiveMemories out;
  for (const Memory& m : memories) {
    // Expiry is tested before the pin and the category, so even a pinned rule is only counted once
    // its time has passed.
    if (IsMemoryExpired(m.ExpiresAt, now, zone)) {
      ++out.expired_count;
    } else if (m.Category == "rule" || m.Category == "preference" || m.Pinned) {
      out.hard.push_back(m);
    } else {
      out.soft.push_back(m);
    }
  }
  return out;
}

std::vector<Memory> ListMemories(Store& store, std::string_view category) {
  // Time and zone are read once, so all rows of one list are judged against the same instant.
  const base::TimePoint now = base::Now();
  const base::Zone zone = base::CurrentZone();
  const bool all = category.empty() || category == "all";
  std::vector<Memory> out;
  try {
    auto conn = store.Lock();
    SQLite::Statement q(conn.db(),
                        "SELECT * FROM memories WHERE ? OR category = ? "
                        "ORDER BY pinned DESC, updated_at DESC, id DESC");
    // A bound 1 makes the condition true for each row, so one statement serves both the full and
    // the filtered list. The filter text is not normalised: "Rule" does not find rows stored as
    // "rule".
    q.bind(1, all ? 1 : 0);
    q.bind(2, std::string(category));
    while (q.executeStep()) out.push_back(ReadMemoryRow(q, now, zone));
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return out;
}

Memory CreateMemory(Store& store, const Memory& memory) {
  Memory m;
  m.Title = base::TrimSpace(memory.Title);
  m.Content = base::TrimSpace(memory.Content);
  if (m.Title.empty() && m.Content.empty()) throw orvi::Error("记忆标题和内容不能同时为空");
  if (m.Title.empty()) {
    // Content of 23 characters gives a title of its first 22 and "...", while 22 characters are
    // taken over whole. The content itself is not shortened.
    m.Title = base::RuneCount(m.Content) > kTitleRunes
                  ? base::TruncateRunes(m.Content, kTitleRunes) + "..."
                  : m.Content;
  }
  // The title cannot be blank by now: it was either given or has just been made from the content.
  if (m.Content.empty()) m.Content = m.Title;
  m.Category = NormalizeMemoryCategory(memory.Category);
  m.Pinned = memory.Pinned;
  m.Source = base::TrimSpace(memory.Source);
  if (m.Source.empty()) m.Source = "manual";
  m.ExpiresAt = base::TrimSpace(memory.ExpiresAt);
  m.ScopeTag = base::TrimSpace(memory.ScopeTag);
  // One reading serves both columns, so a memory that was never changed has equal times.
  m.CreatedAt = m.UpdatedAt = base::NowISO();

  try {
    auto conn = store.Lock();
    SQLite::Statement insert(
        conn.db(),
        "INSERT INTO memories(category, title, content, pinned, source, expires_at, scope_tag, "
        "created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, m.Category);
    insert.bind(2, m.Title);
    insert.bind(3, m.Content);
    insert.bind(4, m.Pinned ? 1 : 0);
    insert.bind(5, m.Source);
    insert.bind(6, m.ExpiresAt);
    insert.bind(7, m.ScopeTag);
    insert.bind(8, m.CreatedAt);
    insert.bind(9, m.UpdatedAt);
    insert.exec();
    // Read before the connection is released, since a later insert on it would replace this id.
    m.ID = conn.db().getLastInsertRowid();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  m.Expired = IsMemoryExpired(m.ExpiresAt, base::Now(), base::CurrentZone());
  return m;
}

Memory UpdateMemoryMeta(Store& store, std::int64_t id, const MemoryPatch& patch) {
  const base::Zone zone = base::CurrentZone();
  try {
    // The connection stays held from the read to the write, so no other
    // thread's change of the same memory falls between them.
    auto conn = store.Lock();
    std::optional<Memory> found = findMemory(conn.db(), id, base::Now(), zone);
    if (!found) throw orvi::Error("记忆条目不存在");
    Memory m = std::move(*found);

    // Treats blank text like a field that was not given, so an update cannot empty the category,
    // title or content.
    auto given = [](const std::optional<std::string>& v) -> std::optional<std::string> {
      if (!v) return std::nullopt;
      std::string t = base::TrimSpace(*v);
      if (t.empty()) return std::nullopt;
      return t;
    };
    if (auto c = given(patch.Category)) m.Category = NormalizeMemoryCategory(*c);
    if (auto t = given(patch.Title)) m.Title = *t;
    if (auto c = given(patch.Content)) m.Content = *c;
    if (patch.Pinned) m.Pinned = *patch.Pinned;
    // Being given is enough here: a blank expiry is stored as "" and the memory then no longer
    // expires.
    if (patch.ExpiresAt) m.ExpiresAt = base::TrimSpace(*patch.ExpiresAt);
    if (patch.ScopeTag) m.ScopeTag = base::TrimSpace(*patch.ScopeTag);
    m.UpdatedAt = base::NowISO();
    // The flag that came with the row was worked out from the old expiry, so it is set again for
    // the returned copy.
    m.Expired = IsMemoryExpired(m.ExpiresAt, base::Now(), zone);

    // Source and creation time are not in the list, so they keep what CreateMemory stored.
    SQLite::Statement update(conn.db(),
                             "UPDATE memories SET category = ?, title = ?, content = ?, "
                             "pinned = ?, expires_at = ?, scope_tag = ?, updated_at = ? "
                             "WHERE id = ?");
    update.bind(1, m.Category);
    update.bind(2, m.Title);
    update.bind(3, m.Content);
    update.bind(4, m.Pinned ? 1 : 0);
    update.bind(5, m.ExpiresAt);
    update.bind(6, m.ScopeTag);
    update.bind(7, m.UpdatedAt);
    update.bind(8, id);
    update.exec();
    return m;
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

bool DeleteMemory(Store& store, std::int64_t id) {
  try {
    auto conn = store.Lock();
    SQLite::Statement del(conn.db(), "DELETE FROM memories WHERE id = ?");
    del.bind(1, id);
    // exec() returns the number of rows changed, which is 0 for an unknown id.
    return del.exec() > 0;
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

}  // namespace orvi::store
