#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace orvi::store {

class Store;

// The conversation with the assistant: the owner's messages, the replies with
// their proposed actions and memory suggestions, and service notes. The log
// only grows; apply and undo (apply.h) change a message's applied state, and
// saving a suggestion rewrites its suggestion list.

// The newest `limit` messages (1..100, any other value means 40), oldest
// first. Throws StoreError.
std::vector<AssistantMessage> ListMessages(Store& store, int limit);

// Appends `message` with its role ("user" or "assistant"; the table refuses
// others), input mode and content as given, its applied state, lists and
// engine; its id and stamp (now) are the store's, and it is returned with
// them. Throws StoreError.
AssistantMessage SaveMessageWithMeta(Store& store, AssistantMessage message);

// The number of actions the stored message holds (0 when they do not read
// as a list); std::nullopt when there is no such message. Throws StoreError.
std::optional<std::size_t> StoredActionCount(Store& store, std::int64_t message_id);

// Stores the suggestion at `position` (from 0) of the message as a memory
// with source "ai_distill" and marks it saved, both or neither; each
// suggestion can be saved once, whatever the message's state. Throws
// orvi::Error "消息记录不存在", "记忆建议索引无效", "该条建议已存入记忆库" or
// what CreateMemory throws.
Memory SaveMessageMemorySuggestion(Store& store, std::int64_t message_id, std::int64_t position);

}  // namespace orvi::store
