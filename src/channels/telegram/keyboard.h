#pragma once

#include <optional>

#include "base/json.h"
#include "channels/types.h"

namespace orvi::channels::telegram {

// The inline keyboard under a reply, drawn from its card: confirm while the
// proposed changes wait, undo once they were applied, save-memory when there
// are candidates; all in one row. std::nullopt when the card allows no
// button (none, no stored message, or buttons switched off) or none applies.
std::optional<base::Json> BuildTelegramInlineKeyboard(const std::optional<FeishuCardSpec>& desc);

}  // namespace orvi::channels::telegram
