#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// A body that must be a JSON object, or blank (every member then reads as
// not given), with its members read the way the record decoder reads them.
// Each reader throws BodyError for a member of the wrong type.
class ObjectBody {
 public:
  // Reads and decodes at most `limit` bytes. Throws BodyError, also for a
  // body that is JSON but not an object.
  explicit ObjectBody(Request& req, std::size_t limit = kDefaultBodyLimit);
  // The object points into the value it holds.
  ObjectBody(const ObjectBody&) = delete;
  ObjectBody& operator=(const ObjectBody&) = delete;

  // The object; null for a blank body or JSON null.
  const base::Json* object() const { return object_; }
  // A member that is there and not null; null otherwise.
  const base::Json* Given(std::string_view name) const;
  // A text; "" when not given.
  std::string Text(std::string_view name) const { return textMember(object_, name); }
  // A text; std::nullopt when not given.
  std::optional<std::string> OptionalText(std::string_view name) const;
  // A list of texts; empty when not given.
  std::vector<std::string> TextList(std::string_view name) const {
    return textListMember(object_, name);
  }
  // A yes or no; false when not given.
  bool Bool(std::string_view name) const { return OptionalBool(name).value_or(false); }
  // A yes or no; std::nullopt when not given.
  std::optional<bool> OptionalBool(std::string_view name) const;
  // A whole number; std::nullopt when not given.
  std::optional<std::int64_t> Integer(std::string_view name) const;
  // A list; null when not given.
  const base::Json* List(std::string_view name) const;
  // The whole object as a record with a FromJson; a default record when the
  // body is blank.
  template <class T>
  T Record() const;

 private:
  base::Json value_;
  const base::Json* object_ = nullptr;
};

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

template <class T>
T ObjectBody::Record() const {
  T record;
  if (object_ == nullptr) return record;
  try {
    FromJson(*object_, record);
  } catch (const base::JsonError&) {
    throw BodyError();
  }
  return record;
}

}  // namespace orvi::server
