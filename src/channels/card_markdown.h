#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvi::channels {

// Text tidying for the Markdown of reply cards.

// The note that follows a body cut for length.
inline constexpr std::string_view kLongBodyNote = "...(内容较长，完整记录请查看本地工作台)";

// The most characters of a card body.
inline constexpr std::size_t kMaxCardBodyRunes = 3600;

// Line breaks as line feeds, trimmed; bullet marks "•", "●" and "▪" at a
// line start become "- "; three or more line feeds become one blank line;
// beyond kMaxCardBodyRunes characters the text is cut and followed by a
// blank line and kLongBodyNote.
std::string formatReadableMarkdown(std::string_view text);

// The first `n` characters of `text` followed by a blank line and
// kLongBodyNote, or `text` itself when it is no longer; with nothing left
// of the text, the note alone.
std::string cutWithNote(std::string_view text, std::size_t n);

// The text with every "<at" (in any case) broken by a zero-width space, so
// that text from outside (an answer echoing a chat, a transcript) cannot
// mention anyone, everyone in a group included, once it is card Markdown.
std::string neutraliseMentions(std::string_view text);

}  // namespace orvi::channels
