#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"
#include "base/json.h"

namespace orvi::channels {

// The files each channel keeps under "bridge-data" ("config.json",
// "state.json", WeChat's "store.json"): JSON indented by two blanks, owner
// only, always replaced whole so that a reader never sees half a file.

// A channel file could not be written.
class ChannelFileError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// Writes `data` to `path` through a new temporary file ".tmp-<random>" in the
// same folder (created with its missing ancestors, mode 0755): written,
// given the permission `mode`, flushed to disk and renamed over `path`. On
// failure the temporary file is removed and the old file at `path` is left
// as it was. Throws ChannelFileError.
void AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode);

// AtomicWriteFile of `value` as JSON indented by two blanks (invalid UTF-8
// replaced), permission 0600. Throws ChannelFileError.
void WriteChannelFile(const std::string& path, const base::Json& value);

// WriteChannelFile that never throws: a failure is logged and reported as
// false; the caller keeps its values in memory.
bool SaveChannelFile(const std::string& path, const base::Json& value);

// The JSON in `path`; std::nullopt when the file is missing, unreadable or
// not JSON.
std::optional<base::Json> ReadChannelFile(const std::string& path);

}  // namespace orvi::channels
