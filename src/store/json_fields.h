#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orvi::store {

// The JSON forms of every record are written and read through these two
// classes, so that the rules for empty values are the same everywhere. A
// record describes its members once, in order, with a template over the
// visitor; JsonWriter and JsonReader give the two directions.
//
// Values: text (std::string), integers (std::int64_t), booleans, records
// (through ToJson/FromJson found next to the record's type), any JSON value,
// std::optional of these, lists (std::vector) and maps keyed by text
// (std::map, written in byte order of the keys) of any of these.

// How a member is written when its value is empty: empty text, 0, false, an
// absent optional, or an empty list or map.
enum class IfEmpty {
  Write,      // as it stands: "", 0, false, null for an absent optional, [] or {}
  Omit,       // left out
  WriteNull,  // null (a list or map that was never filled)
};

class JsonWriter {
 public:
  void Text(std::string_view name, const std::string& value, IfEmpty e = IfEmpty::Write);
  void Int(std::string_view name, std::int64_t value, IfEmpty e = IfEmpty::Write);
  void Bool(std::string_view name, bool value, IfEmpty e = IfEmpty::Write);

  template <class T>
  void Optional(std::string_view name, const std::optional<T>& value, IfEmpty e = IfEmpty::Write) {
    if (value.has_value()) {
      put(name, toJson(*value));
    } else if (e != IfEmpty::Omit) {
      put(name, nullptr);
    }
  }

  template <class T>
  void List(std::string_view name, const std::vector<T>& items, IfEmpty e = IfEmpty::Write) {
    if (items.empty() && e != IfEmpty::Write) {
      if (e == IfEmpty::WriteNull) put(name, nullptr);
      return;
    }
    put(name, toJson(items));
  }

  template <class T>
  void Map(std::string_view name, const std::map<std::string, T>& items,
           IfEmpty e = IfEmpty::Write) {
    if (items.empty() && e != IfEmpty::Write) {
      if (e == IfEmpty::WriteNull) put(name, nullptr);
      return;
    }
    put(name, toJson(items));
  }

  template <class T>
  void Record(std::string_view name, const T& value) {
    put(name, toJson(value));
  }

  // Only the reader needs to know whether a member was there at all.
  void Given(std::string_view /*name*/, const bool& /*given*/) {}

  // The object written so far.
  base::Json Take() { return std::move(out_); }

 private:
  static base::Json toJson(const std::string& v) { return v; }
  static base::Json toJson(std::int64_t v) { return v; }
  static base::Json toJson(bool v) { return v; }
  static base::Json toJson(const base::Json& v) { return v; }
  template <class T>
  static base::Json toJson(const std::vector<T>& items) {
    base::Json list = base::Json::array();
    for (const T& item : items) list.push_back(toJson(item));
    return list;
  }
  template <class T>
  static base::Json toJson(const std::map<std::string, T>& items) {
    base::Json object = base::Json::object();
    for (const auto& [key, item] : items) object[key] = toJson(item);
    return object;
  }
  template <class T>
  static base::Json toJson(const T& record) {
    return ToJson(record);
  }

  void put(std::string_view name, base::Json value);

  base::Json out_ = base::Json::object();
};

// Reads the members of one object. Names match without regard to case (the
// last of several matches counts), and other members are ignored. A member
// that is missing or null leaves the field as it is, so a record read from
// {} or null keeps its defaults and an optional stays absent. In the strict
// mode a member of the wrong type throws base::JsonError naming it; in the
// lenient mode (stored text that may be damaged) it is skipped.
class JsonReader {
 public:
  enum class Mode { Strict, Lenient };

  // Throws base::JsonError in the strict mode when `object` is neither an
  // object nor null.
  explicit JsonReader(const base::Json& object, Mode mode = Mode::Strict);

  void Text(std::string_view name, std::string& out, IfEmpty e = IfEmpty::Write);
  void Int(std::string_view name, std::int64_t& out, IfEmpty e = IfEmpty::Write);
  void Bool(std::string_view name, bool& out, IfEmpty e = IfEmpty::Write);

  template <class T>
  void Optional(std::string_view name, std::optional<T>& out, IfEmpty /*e*/ = IfEmpty::Write) {
    const base::Json* member = find(name);
    if (member == nullptr) return;
    T value{};
    if (readOrFail(name, *member, value)) out = std::move(value);
  }

  template <class T>
  void List(std::string_view name, std::vector<T>& out, IfEmpty /*e*/ = IfEmpty::Write) {
    readMember(name, out);
  }

  template <class T>
  void Map(std::string_view name, std::map<std::string, T>& out, IfEmpty /*e*/ = IfEmpty::Write) {
    readMember(name, out);
  }

  template <class T>
  void Record(std::string_view name, T& out) {
    readMember(name, out);
  }

  // `given` becomes true when the member is there at all, null included.
  void Given(std::string_view name, bool& given);

 private:
  // Each gives false when the value has the wrong type; null reads as the
  // empty value.
  static bool read(const base::Json& j, std::string& out);
  static bool read(const base::Json& j, std::int64_t& out);
  static bool read(const base::Json& j, bool& out);
  static bool read(const base::Json& j, base::Json& out);
  template <class T>
  static bool read(const base::Json& j, std::vector<T>& out) {
    if (j.is_null()) return true;
    if (!j.is_array()) return false;
    std::vector<T> items;
    items.reserve(j.size());
    for (const base::Json& element : j) {
      T item{};
      if (!read(element, item)) return false;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return true;
  }
  template <class T>
  static bool read(const base::Json& j, std::map<std::string, T>& out) {
    if (j.is_null()) return true;
    if (!j.is_object()) return false;
    std::map<std::string, T> items;
    for (auto it = j.begin(); it != j.end(); ++it) {
      T item{};
      if (!read(it.value(), item)) return false;
      items[it.key()] = std::move(item);
    }
    out = std::move(items);
    return true;
  }
  template <class T>
  static bool read(const base::Json& j, T& record) {
    if (!j.is_null() && !j.is_object()) return false;
    FromJson(j, record);
    return true;
  }

  // The member, or nullptr when it is missing or null.
  const base::Json* find(std::string_view name) const;

  template <class T>
  void readMember(std::string_view name, T& out) {
    const base::Json* member = find(name);
    if (member == nullptr) return;
    T value{};
    if (readOrFail(name, *member, value)) out = std::move(value);
  }

  // read(), throwing or skipping by the mode. A nested record's own error
  // passes through in the strict mode.
  template <class T>
  bool readOrFail(std::string_view name, const base::Json& j, T& out) {
    try {
      if (read(j, out)) return true;
    } catch (const base::JsonError&) {
      if (mode_ == Mode::Strict) throw;
      return false;
    }
    if (mode_ == Mode::Strict) wrongType(name);
    return false;
  }

  [[noreturn]] static void wrongType(std::string_view name);

  const base::Json* object_;
  Mode mode_;
};

}  // namespace orvi::store
