#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace orvi::base {

// Records are written with their members in the order they are listed.
using Json = nlohmann::ordered_json;

// Text that is not JSON (or not the JSON expected).
class JsonError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// The one way JSON is written: compact (or indented by `indent` blanks when
// it is >= 0), non-ASCII kept as UTF-8, invalid UTF-8 replaced by U+FFFD
// instead of throwing (one U+FFFD for each maximal invalid part, the way
// nlohmann's replace handler does it).
std::string Dump(const Json& value, int indent = -1);

// Parses JSON text. Throws JsonError with `what` naming the input on failure.
// Text nested more than 512 lists or objects deep is refused as well (writing
// or copying such a value would overflow the stack).
Json Parse(std::string_view text);

// Parses JSON text; std::nullopt when Parse would throw.
std::optional<Json> TryParse(std::string_view text);

// How a member appears in an object.
enum class Presence { Missing, Null, Present };

// The member of `object` whose name equals `name` ignoring case (Unicode
// lower case); when several match, the last one. nullptr when `object` is not
// an object or has no such member.
const Json* FindMember(const Json& object, std::string_view name);

// Missing, Null or Present for FindMember(object, name).
Presence PresenceOf(const Json& object, std::string_view name);

// A JSON list of texts; std::nullopt when `value` is not a list or holds
// something other than texts.
std::optional<std::vector<std::string>> StringList(const Json& value);

}  // namespace orvi::base
