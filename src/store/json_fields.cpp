/*
 * Holds the non-template part of the JSON record writer and reader. A field being read goes
 * through find, which treats a missing member and null alike, then through the read overload for
 * its type, and the caller's field changes only if that succeeds. The reader keeps a pointer to
 * the JSON value and no copy, so the value must outlive it.
 */
#include "store/json_fields.h"

#include <limits>

namespace orvi::store {

void JsonWriter::put(std::string_view name, base::Json value) {
  out_[std::string(name)] = std::move(value);
}

void JsonWriter::Text(std::string_view name, const std::string& value, IfEmpty e) {
  // Only Omit matters here; with WriteNull, empty text is still written as "".
  if (value.empty() && e == IfEmpty::Omit) return;
  put(name, value);
}

void JsonWriter::Int(std::string_view name, std::int64_t value, IfEmpty e) {
  if (value == 0 && e == IfEmpty::Omit) return;
  put(name, value);
}

void JsonWriter::Bool(std::string_view name, bool value, IfEmpty e) {
  if (!value && e == IfEmpty::Omit) return;
  put(name, value);
}

JsonReader::JsonReader(const base::Json& object, Mode mode) : object_(&object), mode_(mode) {
  if (mode_ == Mode::Strict && !object.is_null() && !object.is_object()) {
    throw base::JsonError("The JSON value must be an object.");
  }
}

const base::Json* JsonReader::find(std::string_view name) const {
  const base::Json* member = base::FindMember(*object_, name);
  if (member == nullptr || member->is_null()) return nullptr;
  return member;
}

void JsonReader::wrongType(std::string_view name) {
  throw base::JsonError("The JSON member \"" + std::string(name) +
                        "\" has a value of the wrong type.");
}

void JsonReader::Text(std::string_view name, std::string& out, IfEmpty /*e*/) {
  readMember(name, out);
}

void JsonReader::Int(std::string_view name, std::int64_t& out, IfEmpty /*e*/) {
  readMember(name, out);
}

void JsonReader::Bool(std::string_view name, bool& out, IfEmpty /*e*/) {
  readMember(name, out);
}

void JsonReader::Given(std::string_view name, bool& given) {
  // Asks FindMember directly because find would hide a null member: {"x": null} must set `given`
  // to true for "x".
  given = base::FindMember(*object_, name) != nullptr;
}

bool JsonReader::read(const base::Json& j, std::string& out) {
  // Null succeeds and leaves `out` alone; callers pass a fresh value, so null inside a list reads
  // as empty text.
  if (j.is_null()) return true;
  if (!j.is_string()) return false;
  out = j.get<std::string>();
  return true;
}

bool JsonReader::read(const base::Json& j, std::int64_t& out) {
  if (j.is_null()) return true;
  // Only integer tokens: 1.5 and 1.0 are refused, as are values beyond 64 bits.
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    // Anything above 9223372036854775807 does not fit the signed field and is refused before the
    // cast.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (!j.is_number_integer()) return false;
  out = j.get<std::int64_t>();
  return true;
}

bool JsonReader::read(const base::Json& j, bool& out) {
  if (j.is_null()) return true;
  if (!j.is_boolean()) return false;
  out = j.get<bool>();
  return true;
}

bool JsonReader::read(const base::Json& j, base::Json& out) {
  out = j;
  return true;
}

}  // namespace orvi::store
