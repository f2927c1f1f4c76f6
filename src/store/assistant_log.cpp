/*
 * Keeps the assistant conversation in the assistant_messages table, one row per message, with its
 * lists held as JSON text in columns. Listing, appending and counting take the connection lock for
 * one statement. Saving a memory suggestion reads the row, creates the memory and rewrites the
 * suggestion list inside one transaction. SQLite exceptions go to ThrowStoreError in each
 * function, while orvi::Error refusals pass straight to the caller.
 */
#include "store/assistant_log.h"

#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/json.h"
#include "base/time.h"
#include "store/memories.h"
#include "store/rows.h"
#include "store/store.h"

namespace orvi::store {
namespace {

constexpr int kDefaultLimit = 40;
constexpr int kMaxLimit = 100;

// An empty vector gives [] and not null, because the list starts as an array. Strings are pushed
// directly; any other element type needs a ToJson for it.
template <class T>
std::string jsonList(const std::vector<T>& items) {
  base::Json list = base::Json::array();
  for (const T& item : items) {
    if constexpr (std::is_same_v<T, std::string>) {
      list.push_back(item);
    } else {
      list.push_back(ToJson(item));
    }
  }
  return base::Dump(list);
}

}  // namespace

std::vector<AssistantMessage> ListMessages(Store& store, int limit) {
  // Out-of-range values fall back and are not clamped: 500 gives 40, not 100.
  if (limit < 1 || limit > kMaxLimit) limit = kDefaultLimit;
  std::vector<AssistantMessage> out;
  try {
    auto conn = store.Lock();
    // The inner query picks the newest rows, the outer one turns them round: with ids 1 to 50 and
    // a limit of 40, ids 11 to 50 come back ascending.
    SQLite::Statement q(conn.db(),
                        "SELECT * FROM (SELECT * FROM assistant_messages ORDER BY id DESC "
                        "LIMIT ?) ORDER BY id ASC");
    q.bind(1, limit);
    while (q.executeStep()) out.push_back(ReadAssistantMessageRow(q));
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return out;
}

AssistantMessage SaveMessageWithMeta(Store& store, AssistantMessage message) {
  AssistantMessage& m = message;
  m.ID = 0;
  // The row is inserted with an empty undo snapshot, so the returned message must not claim it can
  // be undone, whatever the caller passed.
  m.CanUndo = false;
  m.CreatedAt = base::NowISO();
  try {
    auto conn = store.Lock();
    SQLite::Statement insert(
        conn.db(),
        "INSERT INTO assistant_messages(role, input_mode, content, actions_json, "
        "used_tools_json, memory_suggestions_json, applied, undo_snapshot_json, engine, "
        "created_at) VALUES(?, ?, ?, ?, ?, ?, ?, '', ?, ?)");
    insert.bind(1, m.Role);
    insert.bind(2, m.InputMode);
    insert.bind(3, m.Content);
    insert.bind(4, jsonList(m.Actions));
    insert.bind(5, jsonList(m.UsedTools));
    insert.bind(6, jsonList(m.MemorySuggestions));
    insert.bind(7, m.Applied);
    insert.bind(8, m.Engine);
    insert.bind(9, m.CreatedAt);
    insert.exec();
    // The row id belongs to the connection's latest insert, so it is read while the lock is still
    // held.
    m.ID = conn.db().getLastInsertRowid();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return m;
}

Memory SaveMessageMemorySuggestion(Store& store, std::int64_t message_id, std::int64_t position) {
  // Checked and marked in one transaction under the apply lock, so two
  // presses of the same button store one memory.
  std::lock_guard apply_lock(store.ApplyMu());
  try {
    auto txn = store.Begin();
    std::optional<AssistantMessage> message;
    {
      // The inner scope ends the read statement before the writes and the commit.
      SQLite::Statement q(txn.db(), "SELECT * FROM assistant_messages WHERE id = ?");
      q.bind(1, message_id);
      if (q.executeStep()) message = ReadAssistantMessageRow(q);
    }
    if (!message) throw orvi::Error("消息记录不存在");
    std::vector<MemorySuggestion>& suggestions = message->MemorySuggestions;
    // Compared as signed before the cast below, which would turn -1 into a huge index.
    if (position < 0 || position >= static_cast<std::int64_t>(suggestions.size())) {
      throw orvi::Error("记忆建议索引无效");
    }
    MemorySuggestion& s = suggestions[static_cast<std::size_t>(position)];
    if (s.Saved) throw orvi::Error("该条建议已存入记忆库");

    Memory m;
    m.Category = s.Category;
    m.Title = s.Title;
    m.Content = s.Content;
    m.Pinned = s.Pinned;
    m.Source = "ai_distill";
    Memory created = CreateMemory(store, m);

    // Without the mark a second press would store the memory again, so the
    // memory is kept only together with it.
    s.Saved = true;
    SQLite::Statement mark(
        txn.db(), "UPDATE assistant_messages SET memory_suggestions_json = ? WHERE id = ?");
    // The whole list is written back, including the suggestions that did not change.
    mark.bind(1, jsonList(suggestions));
    mark.bind(2, message_id);
    mark.exec();
    txn.Commit();
    return created;
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

std::optional<std::size_t> StoredActionCount(Store& store, std::int64_t message_id) {
  std::string text;
  try {
    auto conn = store.Lock();
    SQLite::Statement q(conn.db(),
                        "SELECT COALESCE(actions_json, '[]') FROM assistant_messages WHERE id = ?");
    q.bind(1, message_id);
    if (!q.executeStep()) return std::nullopt;
    text = q.getColumn(0).getString();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  const std::optional<base::Json> actions = base::TryParse(text);
  // Parsed after the lock is released. Damaged text, or JSON that is not an array, counts as 0;
  // only a missing row gives std::nullopt.
  return actions && actions->is_array() ? actions->size() : 0;
}

}  // namespace orvi::store
