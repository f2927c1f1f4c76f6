#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/records.h"

namespace orvi::mounts {

// A free alias for a folder: its last element lower-cased, every run of
// characters other than ASCII letters, digits, "_" and "-" as "-", "-" and
// "_" trimmed from both ends, "dir-<n>" (n the Unix time in seconds modulo
// 10000) when nothing usable is left, cut to 24 bytes, then the first of
// it, "-2", "-3", ... that `used` does not hold (compared exactly). The alias
// is added to `used`.
std::string SuggestAlias(std::string_view path, std::set<std::string>& used);

// A folder the owner chose in the folder dialog.
struct PickedFolder {
  std::string Path;
  std::string Name;  // its last element
  std::string SuggestedAlias;

  bool operator==(const PickedFolder&) const = default;
};

base::Json ToJson(const PickedFolder& f);

struct FolderPick {
  std::vector<PickedFolder> Folders;  // empty when canceled
  bool Canceled = false;
};

// How long the dialog may stay open.
inline constexpr std::chrono::milliseconds kPickerTimeLimit = std::chrono::seconds(180);

// Asks the owner for a folder with the system's folder dialog (blocking
// until it closes or `time_limit` passes). The chosen folder comes with an
// alias suggested against the existing mounts' aliases, lower-cased; "/" is
// a choice like any other. Throws orvi::Error "打开系统文件夹选择器失败: <reason>"
// when the dialog cannot be shown or fails.
FolderPick PickLocalFolders(const std::vector<store::Mount>& existing,
                            std::chrono::milliseconds time_limit = kPickerTimeLimit);

}  // namespace orvi::mounts
