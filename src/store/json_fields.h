#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_text.h"

namespace orvi::store {

// The JSON forms of every record are written and read through these
// classes, so that the rules for empty values are the same everywhere. A
// record describes its members once, in order, with a template over the
// visitor; JsonWriter and JsonReader give the two directions, and
// JsonTextWriter writes what JsonWriter builds straight as text.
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

// Writes the members JsonWriter would put into its object, with the same
// rules for empty values, straight into JSON text: the object is opened on
// construction and closed by Finish.
class JsonTextWriter {
 public:
  explicit JsonTextWriter(base::JsonText& out) : out_(out) { out_.BeginObject(); }
  void Finish() { out_.EndObject(); }

  void Text(std::string_view name, const std::string& value, IfEmpty e = IfEmpty::Write) {
    if (value.empty() && e == IfEmpty::Omit) return;
    out_.Key(name);
    out_.String(value);
  }
  void Int(std::string_view name, std::int64_t value, IfEmpty e = IfEmpty::Write) {
    if (value == 0 && e == IfEmpty::Omit) return;
    out_.Key(name);
    out_.Int(value);
  }
  void Bool(std::string_view name, bool value, IfEmpty e = IfEmpty::Write) {
    if (!value && e == IfEmpty::Omit) return;
    out_.Key(name);
    out_.Bool(value);
  }

  template <class T>
  void Optional(std::string_view name, const std::optional<T>& value, IfEmpty e = IfEmpty::Write) {
    if (value.has_value()) {
      out_.Key(name);
      write(*value);
    } else if (e != IfEmpty::Omit) {
      out_.Key(name);
      out_.Null();
    }
  }

  template <class T>
  void List(std::string_view name, const std::vector<T>& items, IfEmpty e = IfEmpty::Write) {
    if (items.empty() && e != IfEmpty::Write) {
      if (e == IfEmpty::WriteNull) {
        out_.Key(name);
        out_.Null();
      }
      return;
    }
    out_.Key(name);
    write(items);
  }

  template <class T>
  void Map(std::string_view name, const std::map<std::string, T>& items,
           IfEmpty e = IfEmpty::Write) {
    if (items.empty() && e != IfEmpty::Write) {
      if (e == IfEmpty::WriteNull) {
        out_.Key(name);
        out_.Null();
      }
      return;
    }
    out_.Key(name);
    write(items);
  }

  template <class T>
  void Record(std::string_view name, const T& value) {
    out_.Key(name);
    write(value);
  }

  void Given(std::string_view /*name*/, const bool& /*given*/) {}

 private:
  void write(const std::string& v) { out_.String(v); }
  void write(std::int64_t v) { out_.Int(v); }
  void write(bool v) { out_.Bool(v); }
  void write(const base::Json& v) { out_.Value(v); }
  template <class T>
  void write(const std::vector<T>& items) {
    out_.BeginArray();
    for (const T& item : items) write(item);
    out_.EndArray();
  }
  template <class T>
  void write(const std::map<std::string, T>& items) {
    out_.BeginObject();
    for (const auto& [key, item] : items) {
      out_.Key(key);
      write(item);
    }
    out_.EndObject();
  }
  template <class T>
  void write(const T& record) {
    WriteJson(out_, record);
  }

  base::JsonText& out_;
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
