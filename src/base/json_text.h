#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

  // A text shared with its other readers, to stand in the written text at
  // byte `at` of it without a copy.
  struct Splice {
    std::size_t at;
    std::shared_ptr<const std::string> json;
  };
  // Lets Shared record its texts in `splices` instead of copying them: the
  // whole text is then `out` with each splice's text put in at its place.
  void SpliceInto(std::vector<Splice>& splices) { splices_ = &splices; }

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
  // Raw for a text that others keep too: spliced in when SpliceInto was
  // called, else copied.
  void Shared(std::shared_ptr<const std::string> json);

  std::string& out() { return out_; }
  Markup markup() const { return markup_; }

  // The bytes String writes for `text`, its quotes included, when it is
  // well-formed UTF-8 (an invalid sequence may take a few more): for
  // reserving a large text's room at once.
  static std::size_t QuotedSize(std::string_view text, Markup markup = Markup::Keep);

  // A place in the text to come back to: Rewind drops what was written
  // after it (a value that failed half-way) and writes on from there.
  struct Mark {
    std::size_t size;
    bool need_comma;
    std::size_t splices;
  };
  Mark Here() const { return {out_.size(), need_comma_, splices_ ? splices_->size() : 0}; }
  void Rewind(const Mark& mark) {
    out_.resize(mark.size);
    need_comma_ = mark.need_comma;
    if (splices_) splices_->resize(mark.splices);
  }

 private:
  void separate() {
    if (need_comma_) out_ += ',';
  }
  void quoted(std::string_view text);

  std::string& out_;
  Markup markup_;
  bool need_comma_ = false;
  std::vector<Splice>* splices_ = nullptr;
};

}  // namespace orvi::base
