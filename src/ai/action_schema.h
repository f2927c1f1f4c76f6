#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace orvi::ai {

// The JSON Schema of the reply envelope, given to the agent tool that can be
// bound to a schema. Thread-safe.

// The schema file could not be written; the message is the system's own.
class SchemaFileError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// The file name, in the system temporary folder.
inline constexpr std::string_view kSchemaFileName = "orvi-assistant-action-schema.json";

// The schema document: an object schema of "reply", "usedTools",
// "memorySuggestions" and "actions" (every Action member but "doneItems").
const base::Json& ActionSchema();

// Writes the schema (indented by two blanks) to kSchemaFileName in the system
// temporary folder and returns the full path. The text goes to a temporary
// file (0600) in that folder, which is then renamed over the name: a reader
// never sees half a file, and a link planted at the name is replaced, not
// followed. Throws SchemaFileError.
std::string ensureSchemaFile();

}  // namespace orvi::ai
