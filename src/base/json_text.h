#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace orvi::base {

// Writes JSON text straight into a string, value by value, in exactly the
// form Dump gives (compact, non-ASCII kept as UTF-8, invalid UTF-8 replaced
// by U+FFFD), so that a large reply is written without first building a tree
// of values. With Markup::Escape, "<", ">" and "&" in strings (and names)
// are written as \u003c, \u003e and \u0026.
//
// The caller keeps the nesting right (every Begin has its End, a Key before
// each member's value); commas are placed by the writer.
class JsonText {
 public:
  enum class Markup { Keep, Escape };

  explicit JsonText(std::string& out, Markup markup = Markup::Keep) : out_(out), markup_(markup) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next member of the open object.
  void Key(std::string_view name);

  void String(std::string_view value);
  void Int(std::int64_t value);
  void Bool(bool value);
  void Null();
  // Any value, as Dump writes it.
  void Value(const Json& value);
  // A value already written as JSON text (by a JsonText with the same
  // markup rule), copied as it stands.
  void Raw(std::string_view json);

  std::string& out() { return out_; }

  // The bytes String writes for `text`, its quotes included, when it is
  // well-formed UTF-8 (an invalid sequence may take a few more): for
  // reserving a large text's room at once.
  static std::size_t QuotedSize(std::string_view text, Markup markup = Markup::Keep);

  // A place in the text to come back to: Rewind drops what was written
  // after it (a value that failed half-way) and writes on from there.
  struct Mark {
    std::size_t size;
    bool need_comma;
  };
  Mark Here() const { return {out_.size(), need_comma_}; }
  void Rewind(const Mark& mark) {
    out_.resize(mark.size);
    need_comma_ = mark.need_comma;
  }

 private:
  void separate() {
    if (need_comma_) out_ += ',';
  }
  void quoted(std::string_view text);

  std::string& out_;
  Markup markup_;
  bool need_comma_ = false;
};

}  // namespace orvi::base
