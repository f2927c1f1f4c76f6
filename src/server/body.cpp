#include "server/body.h"

#include "base/text.h"

namespace orvi::server {
namespace {

// Nothing but white space; stops at the first other character, so a large
// JSON body costs nothing here.
bool isBlank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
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

}  // namespace orvi::server
