#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvi::mounts {

// The searchable text of a file's content: std::nullopt for data that is
// empty, holds a zero byte or is not valid UTF-8. For ".html" and ".htm" the
// script, style, svg and noscript elements, the comments and the tags become
// blanks and the character references are decoded. Every run of white space
// becomes one blank, and the result is trimmed (it may be empty).
std::optional<std::string> CleanTextForSearch(std::string_view ext, std::string_view data);

// The text around the first occurrence of `query` (already lower-cased) in
// the lower-cased `text`, counted in characters: 28 before and 56 after the
// match, trimmed, with "…" where text was cut off. std::nullopt when either is
// empty or there is no match.
std::optional<std::string> ExtractRuneSnippet(std::string_view text, std::string_view query);

}  // namespace orvi::mounts
