#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvi::channels {

// Members of a JSON object read the way a typed decoder reads a record: a
// missing or null member leaves the default, a member of another type makes
// the whole record undecodable. Names match without regard to case. Used for
// the channels' own files and the platforms' replies.

// The record does not have the expected shape.
class FieldError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// Throws FieldError unless `value` is an object.
const base::Json& ObjectRecord(const base::Json& value);

std::string TextField(const base::Json& object, std::string_view name);
bool BoolField(const base::Json& object, std::string_view name);
// An integral number within the signed 64-bit range.
std::int64_t IntField(const base::Json& object, std::string_view name);
std::vector<std::string> TextListField(const base::Json& object, std::string_view name);
// The member itself (any type); nullptr when missing or null.
const base::Json* AnyField(const base::Json& object, std::string_view name);

}  // namespace orvi::channels
