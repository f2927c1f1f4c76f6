#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/records.h"

namespace orvi::mounts {

// One entry of a mount's folder.
struct FileEntry {
  std::string Name;
  std::string RelPath;  // from the mount root, "/" separated, no leading "/"
  bool IsDir = false;
  std::int64_t Size = 0;
  std::string ModTime;  // RFC 3339 to the second with the local offset ("Z" in UTC)
  std::string Ext;      // lower-cased; folders get one too when their name has a "."
  std::string URL;      // "/mounts/<alias>/<relPath>" for a file, empty for a folder

  bool operator==(const FileEntry&) const = default;
};

base::Json ToJson(const FileEntry& e);

// One folder of a mount: `rel` resolved with ResolveSafePath under its path.
// Hidden entries, skipped folders (see IsSkippedFolder) and entries whose
// details cannot be read are left out; a link is listed as a file. Folders
// first, then by lower-cased name. Throws orvi::Error "非法路径访问", or
// orvi::Error with the system's reason when the folder cannot be read.
std::vector<FileEntry> ListDir(const store::Mount& mount, std::string_view rel);

// What ReadPreview read.
struct Preview {
  std::string Text;
  std::string Ext;
};

// The preview limit when the caller gives none (0 or less).
inline constexpr long long kDefaultPreviewBytes = 49152;

// The start of a text file of a mount: at most `max_bytes` bytes, backed off
// (by up to four bytes) to whole UTF-8 characters, with a note appended when
// the file is longer. Only regular files are read (a link is followed).
// Throws orvi::Error "非法路径访问", "文件不存在" (missing, a folder, or not a
// regular file), the binary-file refusal for an extension that is not text,
// or the system's reason when the file cannot be opened.
Preview ReadPreview(const store::Mount& mount, std::string_view rel, long long max_bytes);

}  // namespace orvi::mounts
