#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "store/records.h"

namespace orvi::store {

class Store;

// The category to store: trimmed and lower-cased when it is one of "rule",
// "people", "preference", "context", "decision", else "context".
std::string NormalizeMemoryCategory(std::string_view category);

// Whether a memory with this expiry has expired at `now` in `zone`. Empty
// never expires. A bare date YYYY-MM-DD lives through that whole local day.
// Otherwise the first form that reads decides (expired when `now` is later):
// RFC 3339 with its own offset, then "YYYY-MM-DD HH:MM:SS" and
// "YYYY-MM-DD HH:MM" as wall-clock time in `zone`. Unreadable text never
// expires.
bool IsMemoryExpired(std::string_view expiry, base::TimePoint now, const base::Zone& zone);

// The memories the assistant must keep in mind, in their input order.
struct ActiveMemories {
  std::vector<Memory> hard;        // category exactly "rule" or "preference", or pinned
  std::vector<Memory> soft;        // every other live memory
  std::int64_t expired_count = 0;  // dropped because expired (the stored flag is not used)
};
ActiveMemories FilterActiveMemories(const std::vector<Memory>& memories, base::TimePoint now,
                                    const base::Zone& zone);

// Every memory when `category` is empty or "all", else those whose stored
// category equals it exactly. Pinned first, then newest update, then highest
// id. Expired is computed against the current local time. Throws StoreError.
std::vector<Memory> ListMemories(Store& store, std::string_view category);

// Stores a memory from its category, title, content, pinned flag, source,
// expiry and scope tag (the rest is ignored): a blank title becomes the
// content (cut to 22 characters and "..." when longer), a blank content the
// title, the category is normalised and a blank source is "manual". Returns
// it as stored. Throws orvi::Error "记忆标题和内容不能同时为空", or StoreError.
Memory CreateMemory(Store& store, const Memory& memory);

// Changes the given fields of a memory: category, title and content only when
// not blank, pinned whenever given, expiry and scope tag whenever given (blank
// clears them); every text trimmed. Returns the changed memory. Throws
// orvi::Error "记忆条目不存在" for an unknown id, or StoreError.
Memory UpdateMemoryMeta(Store& store, std::int64_t id, const MemoryPatch& patch);

// Whether a memory was deleted; an unknown id is no error. Throws StoreError.
bool DeleteMemory(Store& store, std::int64_t id);

}  // namespace orvi::store
