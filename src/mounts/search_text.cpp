/*
 * Prepares file content for searching and cuts the excerpt for a match. CleanTextForSearch turns
 * away binary or malformed data and flattens HTML and white space. ExtractRuneSnippet then
 * searches a lower-cased copy of such text but cuts from the original spelling, counting in
 * decoded characters so that no UTF-8 sequence is split.
 */
#include "mounts/search_text.h"

#include <algorithm>
#include <vector>

#include <re2/re2.h>

#include "base/text.h"
#include "mounts/html_unescape.h"

namespace orvi::mounts {
namespace {

// Built once; RE2 objects are safe to share between threads.
struct Patterns {
  // RE2 has no back references, so the closing name is not tied to the opening one: the shortest
  // match ends at the first closing tag of any of the four.
  RE2 blocks{"(?is)<(script|style|svg|noscript)[^>]*>.*?</(script|style|svg|noscript)>"};
  RE2 comment{"(?s)<!--.*?-->"};
  RE2 tag{"<[^>]+>"};
  RE2 space{"\\s+"};
};

const Patterns& patterns() {
  static const Patterns kPatterns;
  return kPatterns;
}

bool validUTF8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    // A real U+FFFD in the text takes three bytes; one that consumed a single byte marks malformed
    // input.
    if (base::DecodeRune(s, pos) == 0xFFFD && pos - at == 1) return false;
  }
  return true;
}

std::vector<char32_t> runesOf(std::string_view s) {
  std::vector<char32_t> runes;
  runes.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) runes.push_back(base::DecodeRune(s, pos));
  return runes;
}

}  // namespace

std::optional<std::string> CleanTextForSearch(std::string_view ext, std::string_view data) {
  if (data.empty() || data.find('\0') != std::string_view::npos || !validUTF8(data)) {
    return std::nullopt;
  }
  std::string text(data);
  if (ext == ".html" || ext == ".htm") {
    RE2::GlobalReplace(&text, patterns().blocks, " ");
    RE2::GlobalReplace(&text, patterns().comment, " ");
    RE2::GlobalReplace(&text, patterns().tag, " ");
    // Decoding follows tag removal; the other way round, "&lt;b&gt;" would become "<b>" and be
    // dropped as a tag.
    text = UnescapeHTML(text);
  }
  RE2::GlobalReplace(&text, patterns().space, " ");
  return base::TrimSpace(text);
}

std::optional<std::string> ExtractRuneSnippet(std::string_view text, std::string_view query) {
  if (text.empty() || query.empty()) return std::nullopt;
  const std::vector<char32_t> q = runesOf(query);
  std::vector<char32_t> original = runesOf(text);
  const std::vector<char32_t> lower = runesOf(base::ToLower(text));
  if (lower.size() < q.size()) return std::nullopt;
  // Simple case mapping keeps one character for one; should that ever not
  // hold, the lower-cased text is what is cut.
  const std::vector<char32_t>& source = original.size() == lower.size() ? original : lower;

  const auto found = std::search(lower.begin(), lower.end(), q.begin(), q.end());
  if (found == lower.end()) return std::nullopt;
  const std::size_t p = static_cast<std::size_t>(found - lower.begin());
  // With a match at 40, a query of 5 and a text of 60 characters, the cut runs from 12 to 60, so
  // "…" is put in front but not behind.
  const std::size_t start = p > 28 ? p - 28 : 0;
  const std::size_t end = std::min(p + q.size() + 56, source.size());

  std::string cut;
  for (std::size_t i = start; i < end; ++i) base::AppendRune(cut, source[i]);
  std::string snippet = base::TrimSpace(cut);
  if (start > 0) snippet = "…" + snippet;
  if (end < source.size()) snippet += "…";
  return snippet;
}

}  // namespace orvi::mounts
