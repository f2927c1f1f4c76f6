#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/records.h"

namespace orvi::mounts {

// One file that matched a search.
struct SearchHit {
  std::string Alias;
  std::string Name;
  std::string RelPath;
  std::string Snippet;  // "文件名匹配" for a match of the relative path
  std::string URL;      // "/mounts/<alias>/<relPath>"

  bool operator==(const SearchHit&) const = default;
};

base::Json ToJson(const SearchHit& h);

// Looks for the trimmed, lower-cased query in the relative paths (lower-
// cased) and, failing that, in the text of text files of at most 256 KiB, of
// the enabled mounts whose folders exist, in their order. Each tree is walked
// depth first in byte order of the names; hidden and skipped folders and
// links are not entered, hidden files are passed over, and files more than
// four folders below a root are not looked at. Only regular files are read
// (the target of a link included); other special files are passed over.
// Stops at `limit` hits (1..60; anything else means 30). Never fails: what
// cannot be read yields no hit.
std::vector<SearchHit> Search(const std::vector<store::Mount>& mounts, std::string_view query,
                              int limit);

}  // namespace orvi::mounts
