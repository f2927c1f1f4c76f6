#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/records.h"

namespace orvi::ai {

// The small text pieces of the prompts: the character cut of the engine, the
// recent-conversation lines, the "@" references and the style paragraph.
// Pure functions; any thread.

// One item the owner attached to a command with "@".
struct ContextRef {
  std::string Kind;  // mount, memory, task, mcp, project; other kinds show as plain context
  std::string ID;    // not shown in the prompt
  std::string Label;
  std::string Snippet;  // left out of the JSON when empty; 600 characters reach the prompt

  bool operator==(const ContextRef&) const = default;
};

// {"kind", "id", "label", "snippet"?}.
base::Json ToJson(const ContextRef& ref);
// Reads a reference with the record rules (names ignore case, null leaves a
// field empty). Throws base::JsonError for a member of the wrong type.
void FromJson(const base::Json& j, ContextRef& ref);

// CR LF becomes LF and the text is trimmed; past `n` characters it is cut to
// `n` and "…" is appended. Never splits a UTF-8 sequence.
std::string truncateRunes(std::string_view text, std::size_t n);

// The placeholder when no message of the history qualifies.
inline constexpr std::string_view kNoConversation = "（暂无历史对话）";

// The last `n` messages since the latest topic break, oldest first, as
// "- [助理|用户] <content cut to 360>" lines; briefs, stale-topic replies,
// pushed notices and blank messages are skipped. kNoConversation when none.
std::string formatRecentConversation(const std::vector<store::AssistantMessage>& messages, int n);

// The "@" block (two line breaks, its heading and one line per reference), or
// empty text for no references.
std::string formatContextRefs(const std::vector<ContextRef>& refs);

// The paragraph of the `bot_style` setting: custom, steward, warm, or the
// chief-of-staff default.
std::string describeBotStyle(std::string_view style);

}  // namespace orvi::ai
