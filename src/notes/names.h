#pragma once

#include <string>
#include <string_view>

#include "base/process.h"

namespace orvi::notes {

// File names of the notes archive and the inbox.

// A name as it may be stored: the last element of `name` as a path ("/" and
// "\" both separate, a drive prefix dropped), each run of characters other
// than ASCII letters and digits, Han characters, ".", "_" and "-" made one
// "-", "-" and "." taken off both ends, at most 64 characters; `fallback`
// when nothing is left.
std::string SanitizeArchiveName(std::string_view name, std::string_view fallback);

// "image", "audio", "pdf", "doc" or "file", by the MIME type, else by the
// name's extension.
std::string DetectFileKind(std::string_view name, std::string_view mime);

// The extension a MIME type suggests (".png", ".mp3", ...); "" for none.
std::string ExtForMime(std::string_view mime);

// The lower-cased extension of a name, with its dot, when no separator
// follows the dot; "" otherwise.
std::string ExtensionOf(std::string_view name);

// A file created for writing in `dir` that did not exist before: `name`, or
// when that is taken `name` with "-2", "-3", ... before its extension.
struct NewFile {
  base::Fd fd;
  std::string name;
};
// Throws orvi::Error with the system's reason.
NewFile CreateUniqueFile(const std::string& dir, const std::string& name, int mode);

// Writes all of `bytes` to `fd`; throws orvi::Error with the system's reason.
void WriteWhole(const base::Fd& fd, std::string_view bytes, const std::string& path);

}  // namespace orvi::notes
