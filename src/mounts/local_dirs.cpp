/*
 * Builds one step of a folder browser: the shortcuts that exist on disk, the folder asked for, its
 * parent and its sub-folders. The result is filled in that order and returned only when the whole
 * folder was read; a failure to open or read it throws instead of giving a partial list.
 */
#include "mounts/local_dirs.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "mounts/files.h"
#include "store/mount_paths.h"

namespace orvi::mounts {
namespace {

bool isFolder(const std::string& path) {
  struct stat st {};
  // stat follows links, so a linked Desktop is still a shortcut, unlike a link found in the
  // listing.
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

}  // namespace

base::Json ToJson(const LocalDirItem& d) {
  base::Json j = base::Json::object();
  j["name"] = d.Name;
  j["path"] = d.Path;
  return j;
}

base::Json ToJson(const ShortcutDir& d) {
  base::Json j = base::Json::object();
  j["label"] = d.Label;
  j["path"] = d.Path;
  return j;
}

LocalDirs ListLocalDirs(std::string_view path) {
  const std::optional<std::string> home = store::UserHomeDir();
  // Needed even for an absolute path, because the shortcuts are built from it.
  if (!home) throw orvi::Error("$HOME is not defined");

  LocalDirs out;
  const std::pair<const char*, std::string> shortcuts[] = {
      {"主目录", *home},
      {"桌面", store::JoinPath(*home, "Desktop")},
      {"文稿", store::JoinPath(*home, "Documents")},
      {"下载", store::JoinPath(*home, "Downloads")},
      {"代码目录", store::JoinPath(*home, "Codes")},
  };
  for (const auto& [label, dir] : shortcuts) {
    if (isFolder(dir)) out.Shortcuts.push_back({label, dir});
  }

  std::string wanted = base::TrimSpace(path);
  if (wanted.empty()) wanted = *home;
  // Expanded first, since a path still starting with "~" would count as relative. With home
  // /home/u, "~/src" gives /home/u/src and the parent /home/u.
  out.Current = store::AbsolutePath(store::ExpandHome(wanted));
  const std::string parent = store::DirName(out.Current);
  out.Parent = parent == out.Current ? std::string() : parent;

  // A NUL byte would cut the path short on its way to the system.
  if (out.Current.find('\0') != std::string::npos) {
    throw orvi::Error("open " + out.Current + ": invalid argument");
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(out.Current, ec);
  if (ec) throw orvi::Error("open " + out.Current + ": " + ec.message());
  std::vector<std::pair<std::string, LocalDirItem>> found;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (IsHidden(name) || IsSkippedFolder(name)) continue;
    // The entry's own type: a link to a folder is not offered.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    found.push_back({base::ToLower(name), {name, store::JoinPath(out.Current, name)}});
  }
  // Each increment overwrites what the type checks left in ec, so an error here comes from reading
  // the folder itself.
  if (ec) throw orvi::Error("readdirent " + out.Current + ": " + ec.message());
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [lower, item] : found) out.Dirs.push_back(std::move(item));
  return out;
}

}  // namespace orvi::mounts
