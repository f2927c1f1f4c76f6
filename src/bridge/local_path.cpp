/*
 * Splits a request target into path and query, and finds a query value by name. Splitting comes
 * before unescaping, so "%3F" in a path or "%26" in a value stays data and does not act as a
 * separator.
 */
#include "bridge/local_path.h"

namespace orvi::bridge {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A plus sign means a blank in a query but stands for itself in a path.
enum class Plus { Literal, Blank };

std::optional<std::string> unescape(std::string_view s, Plus plus) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Two digits must follow: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus == Plus::Blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool hasControl(std::string_view s) {
  for (const char c : s) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::optional<LocalPath> ParseLocalPath(std::string_view text) {
  if (hasControl(text)) return std::nullopt;
  // Cut first, so that a question mark after the "#" starts no query.
  const std::string_view without_fragment = text.substr(0, text.find('#'));
  const std::size_t question = without_fragment.find('?');
  LocalPath parsed;
  if (question != std::string_view::npos) {
    parsed.raw_query = std::string(without_fragment.substr(question + 1));
  }
  std::optional<std::string> path = unescape(without_fragment.substr(0, question), Plus::Literal);
  if (!path) return std::nullopt;
  parsed.path = std::move(*path);
  return parsed;
}

std::string FirstQueryValue(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    const std::string_view pair = raw_query.substr(0, amp);
    // Advances before any continue below; otherwise a skipped pair would be read again forever.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // A semicolon no longer separates pairs, and a pair holding one is refused.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Without "=", the whole pair is the key and its value is empty.
    const std::size_t eq = pair.find('=');
    const std::optional<std::string> key = unescape(pair.substr(0, eq), Plus::Blank);
    const std::optional<std::string> value = unescape(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), Plus::Blank);
    if (!key || !value) continue;
    if (*key == name) return *value;
  }
  return "";
}

}  // namespace orvi::bridge
