/*
 * Turns the words after a subcommand into typed variables. Text, Int and Switch write each default
 * straight into the caller's variable and remember its address in flags_, so a flag has to be
 * defined before Parse can find it. Parse then walks the words from left to right, looks up each
 * name and converts the value according to the pointer type held in the variant. Errors leave
 * through fail, which ends parsing at once, so variables set by earlier words keep their new
 * values.
 */
#include "flags.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace orvi::cli {
namespace {

enum class NumberError { None, Syntax, Range };

// Gives 99 for anything that is not a letter or digit. That is above every base in use, so the one
// test d >= base in parseInt rejects foreign characters as well as digits too large for the base,
// such as '8' in octal.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// "_" may only separate digits, or follow a base prefix.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerAscii(s[1]) == 'b' || lowerAscii(s[1]) == 'o' || lowerAscii(s[1]) == 'x')) {
    // The prefix counts as a digit, so "0x_1f" passes while "0x1f_" fails at the end. The hex flag
    // lets a to f count as digits too.
    i = 2;
    saw = '0';
    hex = lowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = lowerAscii(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An integer as such command lines take it: optional sign, then decimal, "0x"
// hex, "0o" or leading-zero octal, or "0b" binary, "_" allowed between digits.
NumberError parseInt(std::string_view s, int* result) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return NumberError::Syntax;
  // Kept with its prefix, because underscoresOk must see "0x" to accept hex letters and a "_"
  // right after the prefix.
  const std::string_view unsigned_text = s;
  int base = 10;
  if (s[0] == '0') {
    // A prefix needs something behind it: a bare "0x" is read as octal and fails on the 'x'. A
    // lone "0" leaves no text for the loop and gives 0.
    char marker = s.size() >= 3 ? lowerAscii(s[1]) : '\0';
    base = marker == 'b' ? 2 : marker == 'o' ? 8 : marker == 'x' ? 16 : 8;
    s.remove_prefix(marker == 'b' || marker == 'o' || marker == 'x' ? 2 : 1);
  }
  // Negative numbers reach one further than positive ones: with a 32-bit int the limit is
  // 2147483647, or 2147483648 after a minus.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<int>::max()) + (negative ? 1 : 0);
  std::uint64_t value = 0;
  bool overflow = false;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) return NumberError::Syntax;
    // Once the limit is passed, value is left alone and cannot wrap around. The loop still goes
    // on, so that a bad character later in the text is reported as a syntax error and not as a
    // range error.
    if (!overflow) {
      value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
      overflow = value > limit;
    }
  }
  if (underscores && !underscoresOk(unsigned_text)) return NumberError::Syntax;
  if (overflow) return NumberError::Range;
  *result =
      negative ? static_cast<int>(-static_cast<std::int64_t>(value)) : static_cast<int>(value);
  return NumberError::None;
}

// Matches whole spellings only, so "yes" or "tRUE" gives no value and the caller reports it.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Double-quoted, with quotes, backslashes and control characters escaped;
// other text (Chinese included) stays as it is.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Made unsigned first, because with a signed char the bytes of UTF-8 text would be negative
    // and fall under the 0x20 test. A control byte such as 0x1b comes out as \x1b.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// The stream is held by reference and must outlive the FlagSet, like the variables.
FlagSet::FlagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(out) {}

void FlagSet::Text(const std::string& name, std::string* target, std::string default_value,
                   std::string usage) {
  // Built before default_value is moved into the target, which leaves it unspecified.
  std::string shown = default_value.empty() ? "" : quote(default_value);
  *target = std::move(default_value);
  // Defining the same name again replaces the entry, and Parse then writes only to the later
  // variable.
  flags_[name] = Flag{target, std::move(usage), std::move(shown)};
}

void FlagSet::Int(const std::string& name, int* target, int default_value, std::string usage) {
  *target = default_value;
  flags_[name] =
      Flag{target, std::move(usage), default_value == 0 ? "" : std::to_string(default_value)};
}

void FlagSet::Switch(const std::string& name, bool* target, std::string usage) {
  *target = false;
  flags_[name] = Flag{target, std::move(usage), ""};
}

std::string FlagSet::Usage() const {
  std::string text = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (std::holds_alternative<std::string*>(flag.target)) line += " string";
    if (std::holds_alternative<int*>(flag.target)) line += " int";
    // A one-letter switch keeps its text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += flag.usage;
    if (!flag.default_text.empty()) line += " (default " + flag.default_text + ")";
    text += line + "\n";
  }
  return text;
}

FlagParse FlagSet::fail(const std::string& message) {
  out_ << message << "\n" << Usage();
  out_.flush();
  return FlagParse{2, {}};
}

FlagParse FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i];
    // An empty word or a lone "-" is an ordinary word and ends the flags.
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + word);
    // Steps past the flag word now, so that args[i++] below takes the word after it.
    ++i;

    std::optional<std::string> value;
    // Splits at the first "=" only, so "-t=a=b" gives "a=b". "-t=" gives an empty value, which
    // still counts as given, and the next word is not taken.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    auto it = flags_.find(name);
    // Help is recognised only after the lookup fails, so a subcommand may define a flag named "h"
    // or "help" of its own.
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        out_ << Usage();
        out_.flush();
        return FlagParse{0, {}};
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;

    if (bool** target = std::get_if<bool*>(&flag.target)) {
      // A switch without "=" is simply on. Since on can be empty only when a value was given, the
      // message below may read *value.
      std::optional<bool> on = value ? parseBool(*value) : std::optional<bool>(true);
      if (!on)
        return fail("invalid boolean value " + quote(*value) + " for -" + name + ": parse error");
      **target = *on;
      continue;
    }

    // The next word is taken whatever it looks like: "-n -5" gives the value "-5", and "-t -c"
    // gives t the text "-c".
    if (!value && i < args.size()) value = args[i++];
    if (!value) return fail("flag needs an argument: -" + name);
    if (std::string** target = std::get_if<std::string*>(&flag.target)) {
      **target = *value;
    } else {
      int number = 0;
      switch (parseInt(*value, &number)) {
        case NumberError::None:
          *std::get<int*>(flag.target) = number;
          break;
        case NumberError::Syntax:
          return fail("invalid value " + quote(*value) + " for flag -" + name + ": parse error");
        case NumberError::Range:
          return fail("invalid value " + quote(*value) + " for flag -" + name +
                      ": value out of range");
      }
    }
  }
  // The rest is passed on untouched, so a flag written after the first plain word ends up among
  // the args.
  return FlagParse{std::nullopt, std::vector<std::string>(args.begin() + i, args.end())};
}

}  // namespace orvi::cli
