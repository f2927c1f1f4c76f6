#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "channels/types.h"

namespace orvi::channels {

// Feishu/Lark reply cards (card JSON schema 2.0): a coloured header, the
// answer as Markdown, the proposed actions, the memory candidates, the reply
// buttons and a grey footer. Pure: reads nothing but its arguments (and the
// clock for the plain-text footer).

// The most bytes of a card's JSON: the platform refuses a message of more
// than 30 KB, and the card travels inside a request body.
inline constexpr std::size_t kMaxCardBytes = 28 * 1024;

// The card object of `desc`. A card whose JSON would pass kMaxCardBytes keeps
// its buttons: first the body copies carried in the button values are
// shortened, then the body shown, each followed by a note that the rest is on
// the local workbench.
base::Json BuildFeishuCardObject(const FeishuCardSpec& desc);

// BuildFeishuCardObject as JSON text: the content of an "interactive" message.
std::string MarshalFeishuCard(const FeishuCardSpec& desc);

// A card for a plain text (a push, an answer without a card): a short first
// paragraph becomes the title; the look follows the words in it ("提醒",
// "巡检", "卡点", "过期": orange, default tag "主动提醒"; "简报", "复盘":
// indigo, default tag "简报"; else turquoise); the footer names the local
// time. No message id, so no buttons.
FeishuCardSpec BuildCardFromPlainText(std::string_view text, std::string_view tag);

}  // namespace orvi::channels
