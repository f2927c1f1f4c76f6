/*
 * Tidies, shortens and defuses text before it becomes card Markdown; the functions are
 * independent, except that formatReadableMarkdown ends in cutWithNote.
 */
#include "channels/card_markdown.h"

#include <re2/re2.h>

#include "base/text.h"
#include "channels/patterns.h"

namespace orvi::channels {
namespace {

// `what` must not be empty, or the loop would not end. The search resumes after the inserted text,
// so a replacement is not replaced again.
std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
  return text;
}

}  // namespace

std::string formatReadableMarkdown(std::string_view text) {
  std::string s = base::TrimSpace(replaceAll(std::string(text), "\r\n", "\n"));
  if (s.empty()) return s;
  re2::RE2::GlobalReplace(&s, BulletPattern(), "- ");
  re2::RE2::GlobalReplace(&s, BlankLinesPattern(), "\n\n");
  // Cut last, so that the limit counts the tidied text. The note comes on top of the limit.
  return cutWithNote(s, kMaxCardBodyRunes);
}

std::string cutWithNote(std::string_view text, std::size_t n) {
  if (base::RuneCount(text) <= n) return std::string(text);
  const std::string kept = base::TruncateRunes(text, n);
  if (base::TrimSpace(kept).empty()) return std::string(kLongBodyNote);
  return kept + "\n\n" + std::string(kLongBodyNote);
}

std::string neutraliseMentions(std::string_view text) {
  static constexpr std::string_view kZeroWidthSpace = "\u200b";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // "<at id=1>" is broken after its "<"; "</at>" stays, as a slash follows there.
    if (text[i] == '<' && i + 2 < text.size() &&
        base::EqualFoldAscii(text.substr(i + 1, 2), "at")) {
      out += kZeroWidthSpace;
    }
  }
  return out;
}

}  // namespace orvi::channels
