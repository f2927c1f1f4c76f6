#include "base/json_text.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace orvi::base {
namespace {

// The length of the well-formed UTF-8 sequence that starts at s[i] (a byte
// of 0x80 or more), or 0 when it is not one: no overlong forms, no
// surrogates, nothing beyond U+10FFFF (the sequences Dump keeps as they are).
std::size_t sequenceLength(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  const unsigned char b = at(0);
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// What a byte of a string needs: 0 nothing, 1 an escape, 2 an escape when
// markup is escaped, 3 a check that it starts a well-formed sequence.
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  table['"'] = 1;
  table['\\'] = 1;
  table['<'] = 2;
  table['>'] = 2;
  table['&'] = 2;
  for (int c = 0x80; c < 0x100; ++c) table[c] = 3;
  return table;
}();

// Eight bytes at a time, for sizing: whether a word holds a byte that
// String escapes. Each test is exact (a byte below 0x20, one equal to a
// given byte).
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

constexpr std::uint64_t hasZeroByte(std::uint64_t w) {
  return (w - kOnes) & ~w & kHigh;
}
constexpr std::uint64_t hasByte(std::uint64_t w, unsigned char c) {
  return hasZeroByte(w ^ (kOnes * c));
}

std::uint64_t wordAt(std::string_view s, std::size_t i) {
  std::uint64_t w;
  std::memcpy(&w, s.data() + i, sizeof w);
  return w;
}

// Whether a word has a byte of class 1 (or 2, with `markup`) in kByteClass.
bool needsEscape(std::uint64_t w, bool markup) {
  std::uint64_t hit = (w - kOnes * 0x20) & ~w & kHigh;  // a byte below 0x20
  hit |= hasByte(w, '"') | hasByte(w, '\\');
  if (markup) hit |= hasByte(w, '<') | hasByte(w, '>') | hasByte(w, '&');
  return hit != 0;
}

const char* escapeOf(unsigned char c) {
  static const char* const kControls[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  if (c < 0x20) return kControls[c];
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    default:
      return "\\u0026";
  }
}

// Appends `text` escaped to `out`, or gives false (leaving `out` as it was)
// when it is not well-formed UTF-8. Runs of bytes that need nothing are
// copied whole.
bool appendEscaped(std::string& out, std::string_view text, bool markup) {
  const std::size_t mark = out.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const unsigned char cls = kByteClass[c];
    if (cls == 0 || (cls == 2 && !markup)) {
      ++i;
    } else if (cls == 3) {
      const std::size_t n = sequenceLength(text, i);
      if (n == 0) {
        out.resize(mark);
        return false;
      }
      i += n;
    } else {
      out.append(text, run, i - run);
      out += escapeOf(c);
      run = ++i;
    }
  }
  out.append(text, run, std::string_view::npos);
  return true;
}

void escapeMarkup(std::string& out, std::string_view text) {
  std::size_t from = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c != '<' && c != '>' && c != '&') continue;
    out.append(text, from, at - from);
    out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
    from = at + 1;
  }
  out.append(text, from, std::string_view::npos);
}

}  // namespace

std::size_t JsonText::QuotedSize(std::string_view text, Markup markup) {
  const bool escape_markup = markup == Markup::Escape;
  std::size_t size = text.size() + 2;
  std::size_t i = 0;
  while (i < text.size()) {
    // Bytes of 0x80 and more take no more room: only escapes are looked for.
    if (i + 8 <= text.size() && !needsEscape(wordAt(text, i), escape_markup)) {
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i++]);
    const unsigned char cls = kByteClass[c];
    if (cls == 1 || (cls == 2 && escape_markup)) {
      size += std::char_traits<char>::length(escapeOf(c)) - 1;
    }
  }
  return size;
}

void JsonText::BeginObject() {
  separate();
  out_ += '{';
  need_comma_ = false;
}

void JsonText::EndObject() {
  out_ += '}';
  need_comma_ = true;
}

void JsonText::BeginArray() {
  separate();
  out_ += '[';
  need_comma_ = false;
}

void JsonText::EndArray() {
  out_ += ']';
  need_comma_ = true;
}

void JsonText::Key(std::string_view name) {
  separate();
  quoted(name);
  out_ += ':';
  need_comma_ = false;
}

void JsonText::String(std::string_view value) {
  separate();
  quoted(value);
  need_comma_ = true;
}

void JsonText::Int(std::int64_t value) {
  separate();
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, end);
  need_comma_ = true;
}

void JsonText::Bool(bool value) {
  separate();
  out_ += value ? "true" : "false";
  need_comma_ = true;
}

void JsonText::Null() {
  separate();
  out_ += "null";
  need_comma_ = true;
}

void JsonText::Value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      BeginObject();
      for (auto it = value.begin(); it != value.end(); ++it) {
        Key(it.key());
        Value(it.value());
      }
      EndObject();
      return;
    case Json::value_t::array:
      BeginArray();
      for (const Json& item : value) Value(item);
      EndArray();
      return;
    case Json::value_t::string:
      String(value.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      Bool(value.get<bool>());
      return;
    case Json::value_t::null:
      Null();
      return;
    case Json::value_t::number_integer:
      Int(value.get<std::int64_t>());
      return;
    default:
      break;
  }
  // Unsigned and floating numbers, binary values: as Dump writes them.
  separate();
  if (markup_ == Markup::Escape) {
    escapeMarkup(out_, Dump(value));
  } else {
    out_ += Dump(value);
  }
  need_comma_ = true;
}

void JsonText::Raw(std::string_view json) {
  separate();
  out_ += json;
  need_comma_ = true;
}

void JsonText::Shared(std::shared_ptr<const std::string> json) {
  if (splices_ == nullptr) return Raw(*json);
  separate();
  splices_->push_back({out_.size(), std::move(json)});
  need_comma_ = true;
}

void JsonText::quoted(std::string_view text) {
  out_ += '"';
  if (!appendEscaped(out_, text, markup_ == Markup::Escape)) {
    // Not well-formed UTF-8: Dump's own replacement rules, which are subtle
    // (one U+FFFD per maximal invalid part), rather than a copy of them.
    const std::string dumped = Dump(Json(std::string(text)));
    const std::string_view inner = std::string_view(dumped).substr(1, dumped.size() - 2);
    if (markup_ == Markup::Escape) {
      escapeMarkup(out_, inner);
    } else {
      out_ += inner;
    }
  }
  out_ += '"';
}

}  // namespace orvi::base
