#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "channels/types.h"

namespace orvi::channels::slack {

// The Block Kit form of an answer and the text rules of Slack's markup.

// "&", "<" and ">" as Slack's entities. Slack reads "<!channel>",
// "<!everyone>" and "<@U...>" in a text as notices to people: what the
// channel posts from elsewhere (an answer, an error) goes through this, so
// that it can never notify anyone.
std::string EscapeSlackText(std::string_view text);

// The first `n` characters of an escaped text, without an entity cut in
// two at the end.
std::string CutSlackText(std::string_view escaped, std::size_t n);

// The blocks of one answer: a section with `mrkdwn` (escaped already), then,
// when the card allows buttons (a stored message, buttons not switched off),
// the confirm, undo and save-memory buttons that apply and the card's footer
// (escaped here) as a context block.
base::Json BuildSlackBlocks(const std::string& mrkdwn, const std::optional<FeishuCardSpec>& desc);

}  // namespace orvi::channels::slack
