#include "mounts/html_unescape.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "mounts/html_entities.h"

namespace orvi::mounts {
namespace {

std::optional<std::string_view> lookup(std::string_view name) {
  const HtmlEntity* begin = kHtmlEntities;
  const HtmlEntity* end = kHtmlEntities + kHtmlEntityCount;
  const HtmlEntity* it = std::lower_bound(
      begin, end, name, [](const HtmlEntity& e, std::string_view n) { return e.name < n; });
  if (it == end || it->name != name) return std::nullopt;
  return it->value;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What the numeric references 0x80..0x9F stand for (the Windows-1252 reading
// that HTML5 prescribes).
constexpr char32_t kC1[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Decodes the reference at the start of `s` (which begins with "&") into
// `out`; returns how many bytes of `s` it took, 0 when it is no reference.
std::size_t decodeOne(std::string_view s, std::string& out) {
  if (s.size() < 2) return 0;
  if (s[1] == '#') {
    std::size_t i = 2;
    const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    const std::size_t digits_from = i;
    char32_t value = 0;
    for (; i < s.size(); ++i) {
      const int d = hex ? hexValue(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
      if (d < 0) break;
      // Saturates: any value this large is out of range anyway.
      value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + static_cast<char32_t>(d);
    }
    if (i == digits_from) return 0;
    if (i < s.size() && s[i] == ';') ++i;
    if (value >= 0x80 && value <= 0x9F) {
      value = kC1[value - 0x80];
    } else if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
      value = 0xFFFD;
    }
    base::AppendRune(out, value);
    return i;
  }

  std::size_t i = 1;
  while (i < s.size() && isAlnum(s[i])) ++i;
  const bool semicolon = i < s.size() && s[i] == ';';
  const std::string_view word = s.substr(1, i - 1 + (semicolon ? 1 : 0));
  if (word.empty()) return 0;
  if (std::optional<std::string_view> value = lookup(word)) {
    out += *value;
    return 1 + word.size();
  }
  // A legacy name written without ";" may run on into the following letters
  // ("&copy2026"): the longest such name at the start counts.
  const std::size_t longest = std::min(word.size() - 1, kLongestEntityWithoutSemicolon);
  for (std::size_t n = longest; n > 1; --n) {
    if (std::optional<std::string_view> value = lookup(word.substr(0, n))) {
      out += *value;
      return 1 + n;
    }
  }
  return 0;
}

}  // namespace

std::string UnescapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t amp = s.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(s.substr(pos));
      break;
    }
    out.append(s.substr(pos, amp - pos));
    const std::size_t taken = decodeOne(s.substr(amp), out);
    if (taken == 0) {
      out += '&';
      pos = amp + 1;
    } else {
      pos = amp + taken;
    }
  }
  return out;
}

}  // namespace orvi::mounts
