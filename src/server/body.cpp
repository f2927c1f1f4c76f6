/*
 * Decodes request bodies into JSON and reads their members under one set of rules. decodeBodyLimit
 * does the reading, and the free readers and ObjectBody build on member() for lookup. Absent and
 * null mean the same throughout, while a wrong type ends in BodyError, so a route needs a single
 * catch for malformed input.
 */
#include "server/body.h"

#include "base/text.h"

namespace orvi::server {
namespace {

// Nothing but white space; stops at the first other character, so a large
// JSON body costs nothing here.
bool isBlank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // DecodeRune moves pos past the character it read, which is what ends the loop; an empty text
    // never enters it and counts as blank.
    if (!base::IsSpace(base::DecodeRune(text, pos))) return false;
  }
  return true;
}

}  // namespace

base::Json decodeBodyLimit(Request& req, std::size_t limit) {
  BodyText body;
  try {
    body = req.ReadBodyText(limit);
  } catch (const BodyReadError&) {
    throw BodyError();
  }
  // Tested before the blank check, so an overlong body is refused even when the part read is all
  // white space.
  if (body.over_limit) throw BodyError();
  if (isBlank(body.bytes)) return nullptr;
  std::optional<base::Json> value = base::TryParse(body.bytes);
  // Invalid UTF-8 inside strings is replaced rather than refused; the
  // repair pass runs only for a body that failed as it stands.
  if (!value) value = base::TryParse(base::ToValidUTF8(body.bytes));
  if (!value) throw BodyError();
  return *value;
}

base::Json decodeBody(Request& req) {
  return decodeBodyLimit(req, kDefaultBodyLimit);
}

// Only the key is lowered, so `name` must already be lower case: "index" finds "Index", but
// "Index" finds nothing. The first match wins, and the pointer is valid only as long as the
// object.
const base::Json* member(const base::Json& object, std::string_view name) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (base::ToLower(it.key()) == name) return &it.value();
  }
  return nullptr;
}

// Returns a pointer to its argument, so the caller must keep the body alive.
const base::Json* objectBody(const base::Json& body) {
  if (body.is_null()) return nullptr;
  if (!body.is_object()) throw BodyError();
  return &body;
}

std::string textMember(const base::Json* body, std::string_view name) {
  if (body == nullptr) return "";
  const base::Json* v = member(*body, name);
  if (v == nullptr || v->is_null()) return "";
  if (!v->is_string()) throw BodyError();
  return v->get<std::string>();
}

std::vector<std::string> textListMember(const base::Json* body, std::string_view name) {
  std::vector<std::string> list;
  if (body == nullptr) return list;
  const base::Json* v = member(*body, name);
  if (v == nullptr || v->is_null()) return list;
  if (!v->is_array()) throw BodyError();
  // One item that is not a text fails the whole list; a null item does too.
  for (const base::Json& item : *v) {
    if (!item.is_string()) throw BodyError();
    list.push_back(item.get<std::string>());
  }
  return list;
}

// value_ is declared before object_ and so initialised first, which object_ needs because it
// points into it.
ObjectBody::ObjectBody(Request& req, std::size_t limit)
    : value_(decodeBodyLimit(req, limit)), object_(objectBody(value_)) {}

const base::Json* ObjectBody::Given(std::string_view name) const {
  if (object_ == nullptr) return nullptr;
  const base::Json* v = member(*object_, name);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// Unlike Text, this tells a member that was not given from one given as "".
std::optional<std::string> ObjectBody::OptionalText(std::string_view name) const {
  const base::Json* v = Given(name);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) throw BodyError();
  return v->get<std::string>();
}

std::optional<bool> ObjectBody::OptionalBool(std::string_view name) const {
  const base::Json* v = Given(name);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) throw BodyError();
  return v->get<bool>();
}

std::optional<std::int64_t> ObjectBody::Integer(std::string_view name) const {
  const base::Json* v = Given(name);
  if (v == nullptr) return std::nullopt;
  if (!v->is_number_integer()) throw BodyError();
  return v->get<std::int64_t>();
}

// Checks the outer type only; the types of the items are left to the caller.
const base::Json* ObjectBody::List(std::string_view name) const {
  const base::Json* v = Given(name);
  if (v != nullptr && !v->is_array()) throw BodyError();
  return v;
}

}  // namespace orvi::server
