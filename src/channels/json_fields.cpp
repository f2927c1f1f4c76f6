/*
 * Reads single members of a JSON object with strict types. The typed readers go through AnyField,
 * which makes a missing and a null member look the same; they answer that with their type's
 * default and throw FieldError on a wrong type.
 */
#include "channels/json_fields.h"

#include <limits>

namespace orvi::channels {
namespace {

// Puts only the member's name in the message, not its value, so file contents and replies are not
// copied into error texts.
[[noreturn]] void wrongType(std::string_view name, const char* expected) {
  throw FieldError(std::string(name) + " is not " + expected);
}

}  // namespace

// Hands back the argument itself, so the value must outlive the returned reference.
const base::Json& ObjectRecord(const base::Json& value) {
  if (!value.is_object()) throw FieldError("not a JSON object");
  return value;
}

const base::Json* AnyField(const base::Json& object, std::string_view name) {
  const base::Json* member = base::FindMember(object, name);
  if (member == nullptr || member->is_null()) return nullptr;
  return member;
}

std::string TextField(const base::Json& object, std::string_view name) {
  const base::Json* member = AnyField(object, name);
  if (member == nullptr) return "";
  if (!member->is_string()) wrongType(name, "a text");
  return member->get<std::string>();
}

bool BoolField(const base::Json& object, std::string_view name) {
  const base::Json* member = AnyField(object, name);
  if (member == nullptr) return false;
  if (!member->is_boolean()) wrongType(name, "a boolean");
  return member->get<bool>();
}

std::int64_t IntField(const base::Json& object, std::string_view name) {
  const base::Json* member = AnyField(object, name);
  if (member == nullptr) return 0;
  // Comes first because is_number_integer is true for unsigned values too, and a plain get would
  // wrap: 9223372036854775808 would turn into the lowest negative number.
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      wrongType(name, "a 64-bit integer");
    }
    return static_cast<std::int64_t>(value);
  }
  // A number written as 1.0 is a float to the parser and is refused as well.
  if (!member->is_number_integer()) wrongType(name, "an integer");
  return member->get<std::int64_t>();
}

std::vector<std::string> TextListField(const base::Json& object, std::string_view name) {
  const base::Json* member = AnyField(object, name);
  if (member == nullptr) return {};
  if (!member->is_array()) wrongType(name, "a list");
  std::vector<std::string> items;
  for (const base::Json& item : *member) {
    // A null inside a list of texts decodes as the empty text.
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!item.is_string()) wrongType(name, "a list of texts");
    items.push_back(item.get<std::string>());
  }
  return items;
}

}  // namespace orvi::channels
