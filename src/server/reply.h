#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_text.h"
#include "server/request.h"

namespace orvi::server {

// The one JSON form of the service's replies and events: compact, invalid
// UTF-8 replaced, and "<", ">" and "&" written as \u003c, \u003e and \u0026
// so that no reply can be read as markup.
std::string EncodeJSON(const base::Json& value);

// Sets the reply to `value` as JSON followed by a newline, with the status,
// "Content-Type: application/json; charset=utf-8" and "Cache-Control:
// no-store".
void writeJSON(Response& res, int status, const base::Json& value);

// writeJSON for a reply already written as JSON text (through a
// base::JsonText that escapes markup): `json` becomes the body, moved, not
// copied.
void writeJSONText(Response& res, int status, std::string json);
// The same for a text written with splices (JsonText::SpliceInto): the reply
// is sent from `json` and the spliced texts as they are, never joined into
// one copy.
void writeJSONText(Response& res, int status, std::string json,
                   std::vector<base::JsonText::Splice> splices);

// The object with its members in byte order of their names, as a reply
// built as a map is written (nested objects stay as they are).
base::Json byteOrdered(const base::Json& object);

// writeJSON of {"error": message}.
void writeErr(Response& res, int status, std::string_view message);

}  // namespace orvi::server
