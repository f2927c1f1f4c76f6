/*
 * Walks UTF-8 text by code point, and trims, cuts, counts, repairs, re-cases and compares it on
 * top of that walk. WellFormedAt alone judges what a sequence is: the code-point functions reach
 * it directly or through DecodeRune and NextLowered, and step one byte where it gives 0, so they
 * agree on where characters begin. The ASCII helpers and the prefix and suffix tests compare plain
 * bytes instead. No state is kept between calls.
 */
#include "base/text.h"

#include <cstdint>

#include <unicode/uchar.h>

namespace orvi::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at `pos` (1..4), or 0 when the
// byte at `pos` does not start one (Unicode 15, table 3-7). Stores the code
// point in `out`.
std::size_t WellFormedAt(std::string_view s, std::size_t pos, char32_t& out) {
  // `pos` must be below s.size(): the first byte is read without a check.
  const std::size_t left = s.size() - pos;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  // Only the second byte can have a range narrower than 80..BF, so these bounds apply to it alone.
  // E0 80 80, for instance, is refused because 80 is below A0.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 == 0xE0) {
    len = 3;
    lo = 0xA0;  // no overlong forms
  } else if (b0 == 0xED) {
    len = 3;
    hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xE1 && b0 <= 0xEF) {
    len = 3;
  } else if (b0 == 0xF0) {
    len = 4;
    lo = 0x90;  // no overlong forms
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    len = 4;
  } else if (b0 == 0xF4) {
    len = 4;
    hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;  // a continuation byte, C0, C1 or F5..FF
  }
  // A sequence cut off by the end of the text is refused before its missing bytes could be read.
  if (left < len) return 0;
  const auto b1 = static_cast<unsigned char>(s[pos + 1]);
  if (b1 < lo || b1 > hi) return 0;
  char32_t c = 0;
  if (len == 2) {
    c = b0 & 0x1F;
  } else if (len == 3) {
    c = b0 & 0x0F;
  } else {
    c = b0 & 0x07;
  }
  // Each further byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
  c = (c << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (!IsContinuation(b)) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  out = c;
  return len;
}

// One step of a case-insensitive walk: the mapped code point, or for an
// invalid byte a negative value unique to that byte (so invalid bytes only
// match themselves, as they do in the output of ToLower).
std::int32_t NextLowered(std::string_view s, std::size_t& pos) {
  char32_t c = 0;
  const std::size_t len = WellFormedAt(s, pos, c);
  if (len == 0) {
    const auto b = static_cast<unsigned char>(s[pos]);
    ++pos;
    // Byte 80 gives -129 and FF gives -256, so neither can equal a real code point, which is never
    // negative.
    return -1 - static_cast<std::int32_t>(b);
  }
  pos += len;
  return u_tolower(static_cast<UChar32>(c));
}

// The reserved size is only a first guess, since a mapped character may need more or fewer bytes:
// U+023A takes two, its lower case U+2C65 three.
template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = 0;
    const std::size_t len = WellFormedAt(s, pos, c);
    if (len == 0) {
      out.push_back(s[pos]);  // an invalid byte is kept as it is
      ++pos;
      continue;
    }
    AppendRune(out, static_cast<char32_t>(map(static_cast<UChar32>(c))));
    pos += len;
  }
  return out;
}

}  // namespace

bool IsSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// A genuine U+FFFD in the text gives the same value as an invalid byte; only the advance (three
// bytes against one) tells them apart. Code that must know the difference calls WellFormedAt.
char32_t DecodeRune(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return kReplacement;
  char32_t c = 0;
  const std::size_t len = WellFormedAt(s, pos, c);
  if (len == 0) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return c;
}

void AppendRune(std::string& out, char32_t c) {
  // Replaced before the length is chosen, so the substitute is written by the three-byte branch.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string TrimSpace(std::string_view s) {
  std::size_t pos = 0;
  // s.size() marks that no text has been met yet. `end` moves past each character that is not
  // white space, so inner blanks survive: " a b " gives begin 1 and end 4.
  std::size_t begin = s.size();
  std::size_t end = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    char32_t c = 0;
    const std::size_t len = WellFormedAt(s, pos, c);
    pos += len == 0 ? 1 : len;
    // An invalid byte counts as text, so a stray A0 is kept although U+00A0 is white space.
    if (len != 0 && IsSpace(c)) continue;
    if (begin == s.size()) begin = at;
    end = pos;
  }
  if (begin >= end) return {};
  return std::string(s.substr(begin, end - begin));
}

bool IsBlank(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t c = 0;
    const std::size_t len = WellFormedAt(s, pos, c);
    if (len == 0 || !IsSpace(c)) return false;
    pos += len;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](UChar32 c) { return u_tolower(c); });
}

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](UChar32 c) { return u_toupper(c); });
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    DecodeRune(s, pos);
    ++count;
  }
  return count;
}

std::string TruncateRunes(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) DecodeRune(s, pos);
  return std::string(s.substr(0, pos));
}

std::string TruncateBytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  std::size_t pos = 0;
  while (pos < s.size()) {
    // `next` is a trial position, taken over only if the whole character fits: "é" after "a" would
    // end at byte 3, so a limit of 2 leaves "a".
    std::size_t next = pos;
    DecodeRune(s, next);
    if (next > max_bytes) break;
    pos = next;
  }
  return std::string(s.substr(0, pos));
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = 0;
    const std::size_t len = WellFormedAt(s, pos, c);
    if (len == 0) {
      // One bad byte becomes three, so the result can outgrow the reserved size.
      AppendRune(out, kReplacement);
      ++pos;
    } else {
      out.append(s.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t c = 0;
    const std::size_t len = WellFormedAt(s, pos, c);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

// Bytes of multi-byte sequences are all 80 or above, so they pass through unchanged.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Sizes can't be compared first, as EqualFoldAscii does: the Kelvin sign U+212A takes three bytes
// yet equals "k", which takes one.
bool EqualFold(std::string_view a, std::string_view b) {
  // The same as ToLower(a) == ToLower(b), without building either text.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (NextLowered(a, i) != NextLowered(b, j)) return false;
  }
  // Both texts must be used up, or a mere prefix would count as equal.
  return i == a.size() && j == b.size();
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

}  // namespace orvi::base
