#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orvi::mounts {

// One sub-folder in the local folder browser.
struct LocalDirItem {
  std::string Name;
  std::string Path;

  bool operator==(const LocalDirItem&) const = default;
};

// One shortcut of the local folder browser.
struct ShortcutDir {
  std::string Label;
  std::string Path;

  bool operator==(const ShortcutDir&) const = default;
};

base::Json ToJson(const LocalDirItem& d);
base::Json ToJson(const ShortcutDir& d);

// One step of the local folder browser.
struct LocalDirs {
  std::string Current;  // the folder listed, absolute
  std::string Parent;   // the folder holding it; empty at "/"
  std::vector<LocalDirItem> Dirs;
  std::vector<ShortcutDir> Shortcuts;
};

// The sub-folders of `path` (trimmed; empty means the user's home folder,
// "~/" is expanded; made absolute): no hidden, skipped or linked folders, by
// lower-cased name. The shortcuts are those of "主目录" (home), "桌面"
// (Desktop), "文稿" (Documents), "下载" (Downloads) and "代码目录" (Codes)
// that exist. Throws orvi::Error when the home folder is unknown or the
// folder cannot be read.
LocalDirs ListLocalDirs(std::string_view path);

}  // namespace orvi::mounts
