#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace orvi::store {

class Store;

// Applying and undoing the actions an assistant reply proposed. Both run as
// one transaction under the store's apply lock, and both check the message's
// state inside it, so two presses at once never apply or undo a message
// twice: the second sees the first one's result.

// Whether an action of this kind (trimmed, lower-cased) must be confirmed by
// the owner before a reply may be applied without asking: sending a chat
// message and the deletions.
bool ActionRequiresConfirmation(std::string_view kind);

struct ActionsByRisk {
  std::vector<Action> safe;
  std::vector<Action> risky;  // ActionRequiresConfirmation holds for each
};

// Each action, in its order, into one of the two lists.
ActionsByRisk SplitActionsByRisk(const std::vector<Action>& actions);

// Applies the actions of a stored message at the given positions (from 0;
// repeated ones count once, ones outside the list select nothing), or all of
// them when `positions` is empty; project creations go first. Records the
// undo snapshot and marks the message applied (1). An action that cannot be
// carried out is reported as skipped with its reason; a database failure
// fails the whole apply and leaves nothing of it. Throws orvi::Error
// "消息记录不存在" or "该指令已经执行过了", or StoreError.
ApplyResult ApplyAssistantActions(Store& store, std::int64_t message_id,
                                  const std::vector<std::int64_t>& positions);

// Gives back what the message's apply did: deletes the tasks, memories and
// reminders it created and the projects it created that no task uses, writes
// back the rows of the tasks it changed, deletes the log entries of those
// tasks written since the apply began, and marks the message undone (2).
// All or nothing. Throws orvi::Error "消息记录不存在", "该操作不可撤销"
// (not applied, or applied without a snapshot) or "撤销快照损坏", or
// StoreError.
void UndoAssistantActions(Store& store, std::int64_t message_id);

}  // namespace orvi::store
