#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvi::base {

// UTF-8 text helpers. Invalid bytes count as one character each (as U+FFFD
// would), so a count or a cut never fails on bad input.

// True for Unicode white space (the White_Space property: ASCII blanks and
// controls \t\n\v\f\r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool IsSpace(char32_t c);

// The text without leading and trailing Unicode white space.
std::string TrimSpace(std::string_view s);

// Whether TrimSpace would leave nothing of the text; reads only up to its
// first character that is not white space.
bool IsBlank(std::string_view s);

// Unicode lower case, code point by code point (simple case mapping). Invalid
// bytes are kept as they are.
std::string ToLower(std::string_view s);

// Unicode upper case, code point by code point (simple case mapping). Invalid
// bytes are kept as they are.
std::string ToUpper(std::string_view s);

// Number of code points.
std::size_t RuneCount(std::string_view s);

// The first `n` code points of the text (all of it when shorter); never
// splits a UTF-8 sequence.
std::string TruncateRunes(std::string_view s, std::size_t n);

// At most `max_bytes` bytes from the start, backed off so that no UTF-8
// sequence is split.
std::string TruncateBytes(std::string_view s, std::size_t max_bytes);

// The text with every invalid UTF-8 sequence (overlong form, surrogate, code
// point above U+10FFFF, truncated sequence, stray byte) replaced by U+FFFD,
// one U+FFFD for each byte that is not part of a well-formed sequence (the
// same way DecodeRune and RuneCount see it).
std::string ToValidUTF8(std::string_view s);

// Whether the text is well-formed UTF-8 throughout (no overlong form,
// surrogate, code point above U+10FFFF, truncated sequence or stray byte).
bool IsValidUTF8(std::string_view s);

// Decodes the code point at `pos`, advancing `pos` past it. An invalid byte
// decodes as U+FFFD and advances by one. At or past the end: U+FFFD, `pos`
// unchanged.
char32_t DecodeRune(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of `c` to `out` (U+FFFD for a surrogate or a value
// above U+10FFFF).
void AppendRune(std::string& out, char32_t c);

// ASCII-only helpers for protocol words (header names, flags, hex).
std::string AsciiLower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

// True when the lower-case forms of the two texts are equal.
bool EqualFold(std::string_view a, std::string_view b);

bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

}  // namespace orvi::base
