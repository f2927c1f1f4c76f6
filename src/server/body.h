#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "server/request.h"

namespace orvi::server {

// The answer (with status 400) to a body that is not the JSON a route expects.
inline constexpr char kInvalidJSON[] = "JSON 格式无效";

// A request body that could not be read or decoded; what() is kInvalidJSON.
class BodyError : public orvi::Error {
 public:
  BodyError() : orvi::Error(kInvalidJSON) {}
};

// Reads at most `limit` bytes of the body and decodes them as one JSON value
// (invalid UTF-8 inside is replaced, as a lenient decoder would). A blank
// body (nothing but white space) gives null. A body longer than `limit` is
// cut there and fails; so does a second value after the first. Throws
// BodyError.
base::Json decodeBodyLimit(Request& req, std::size_t limit);

// decodeBodyLimit with the usual limit of 2 MiB.
base::Json decodeBody(Request& req);

// Reading the members of a decoded body the way the record decoder does:
// names matched without regard to case, null or absent counting as not given.

// The member of an object whose lower-cased name is `name`; null when there
// is none.
const base::Json* member(const base::Json& object, std::string_view name);

// The body as an object: null for a blank body or JSON null. Throws
// BodyError for anything but an object.
const base::Json* objectBody(const base::Json& body);

// A text member; "" when the body or the member is absent or null. Throws
// BodyError when it is not a text.
std::string textMember(const base::Json* body, std::string_view name);

// A list of texts; empty when absent or null. Throws BodyError for anything
// but a list of texts.
std::vector<std::string> textListMember(const base::Json* body, std::string_view name);

// Decodes the body into a record that has a FromJson (the store's records):
// members matched without regard to case, unknown ones ignored. A blank body
// or a JSON null leaves `target` untouched. Throws BodyError, also when a
// member has the wrong type.
template <class T>
void decodeBodyLimit(Request& req, T& target, std::size_t limit) {
  const base::Json value = decodeBodyLimit(req, limit);
  if (value.is_null()) return;
  try {
    FromJson(value, target);
  } catch (const base::JsonError&) {
    throw BodyError();
  }
}

template <class T>
void decodeBody(Request& req, T& target) {
  decodeBodyLimit(req, target, kDefaultBodyLimit);
}

}  // namespace orvi::server
