#include "channels/telegram/keyboard.h"

#include <string>

namespace orvi::channels::telegram {

std::optional<base::Json> BuildTelegramInlineKeyboard(const std::optional<FeishuCardSpec>& spec) {
  if (!spec || spec->MessageID <= 0 || spec->DisableButtons) return std::nullopt;
  const std::string id = std::to_string(spec->MessageID);
  base::Json row = base::Json::array();
  if (!spec->Actions.empty() && spec->AppliedCount == 0) {
    row.push_back({{"text", "确认执行 (" + std::to_string(spec->Actions.size()) + ")"},
                   {"callback_data", "apply:" + id}});
  }
  if (spec->CanUndo) row.push_back({{"text", "撤销本次变更"}, {"callback_data", "undo:" + id}});
  if (!spec->MemorySuggestions.empty()) {
    row.push_back({{"text", "存入长期记忆"}, {"callback_data", "mem:" + id + ":0"}});
  }
  if (row.empty()) return std::nullopt;
  return base::Json{{"inline_keyboard", base::Json::array({row})}};
}

}  // namespace orvi::channels::telegram
