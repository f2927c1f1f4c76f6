/*
 * Turns a card's state into at most three buttons, each carrying the stored message's id in its
 * callback data.
 */
#include "channels/telegram/keyboard.h"

#include <string>

namespace orvi::channels::telegram {

std::optional<base::Json> BuildTelegramInlineKeyboard(const std::optional<FeishuCardSpec>& desc) {
  if (!desc || desc->MessageID <= 0 || desc->DisableButtons) return std::nullopt;
  const std::string id = std::to_string(desc->MessageID);
  base::Json row = base::Json::array();
  // Offered only while nothing has been applied: 3 actions on message 7 give "确认执行 (3)" with
  // "apply:7".
  if (!desc->Actions.empty() && desc->AppliedCount == 0) {
    row.push_back({{"text", "确认执行 (" + std::to_string(desc->Actions.size()) + ")"},
                   {"callback_data", "apply:" + id}});
  }
  if (desc->CanUndo) row.push_back({{"text", "撤销本次变更"}, {"callback_data", "undo:" + id}});
  if (!desc->MemorySuggestions.empty()) {
    row.push_back({{"text", "存入长期记忆"}, {"callback_data", "mem:" + id + ":0"}});
  }
  if (row.empty()) return std::nullopt;
  // The row is wrapped in an outer array because Telegram expects a list of rows.
  return base::Json{{"inline_keyboard", base::Json::array({row})}};
}

}  // namespace orvi::channels::telegram
