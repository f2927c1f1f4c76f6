/*
 * Turns a folder picked in the system's dialog into a mount proposal with a path, a display name
 * and a free alias. PickLocalFolders runs the dialog, tidies the returned path and hands it to
 * SuggestAlias with a set of the aliases already taken. SuggestAlias reduces the last path element
 * to plain ASCII and records its result in that set, so repeated calls with one set give distinct
 * aliases.
 */
#include "mounts/picker.h"

#include <chrono>
#include <string>
#include <utility>

#include <re2/re2.h>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/folder_picker.h"
#include "store/mount_paths.h"

namespace orvi::mounts {
namespace {

constexpr std::size_t kMaxSuggestedBytes = 24;

bool startsWithLowerOrDigit(const std::string& s) {
  return !s.empty() && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= '0' && s[0] <= '9'));
}

}  // namespace

std::string SuggestAlias(std::string_view path, std::set<std::string>& used) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  std::string name = base::ToLower(slash == std::string_view::npos ? path : path.substr(slash + 1));

  // Built once; RE2 objects are safe to share between threads.
  static const RE2 kNotAlias("[^a-zA-Z0-9_-]+");
  RE2::GlobalReplace(&name, kNotAlias, "-");
  const std::size_t first = name.find_first_not_of("-_");
  const std::size_t last = name.find_last_not_of("-_");
  // A name with no ASCII letter or digit, such as "资料", has become "-" by now and is emptied here,
  // which leads to the time-based name below.
  name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);

  if (!startsWithLowerOrDigit(name)) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
    name = "dir-" + std::to_string(seconds % 10000);
  }
  if (name.size() > kMaxSuggestedBytes) name.resize(kMaxSuggestedBytes);

  std::string alias = name;
  // The number is added after the cut, so an alias can be longer than kMaxSuggestedBytes. With
  // "docs" and "docs-2" taken, "docs" becomes "docs-3".
  for (int n = 2; used.contains(alias); ++n) alias = name + "-" + std::to_string(n);
  used.insert(alias);
  return alias;
}

base::Json ToJson(const PickedFolder& f) {
  base::Json j = base::Json::object();
  j["path"] = f.Path;
  j["name"] = f.Name;
  j["suggestedAlias"] = f.SuggestedAlias;
  return j;
}

FolderPick PickLocalFolders(const std::vector<store::Mount>& existing,
                            std::chrono::milliseconds time_limit) {
  const platform::FolderChoice choice =
      platform::PickFolder("选择要挂载到 Orvi 的本地资料目录", time_limit);
  FolderPick pick;
  if (choice.outcome == platform::FolderChoice::Outcome::Failed) {
    throw orvi::Error("打开系统文件夹选择器失败: " + choice.error);
  }
  std::string path = base::TrimSpace(choice.output);
  // "/" is the only separator here, and the root is a folder like any other.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (choice.outcome == platform::FolderChoice::Outcome::Canceled || path.empty()) {
    pick.Canceled = true;
    return pick;
  }
  std::set<std::string> used;
  // SuggestAlias builds lower-case names and compares them exactly, so a mount called "Docs" must
  // be entered as "docs" to block that suggestion.
  for (const store::Mount& m : existing) used.insert(base::ToLower(m.Alias));
  PickedFolder folder;
  folder.Path = path;
  folder.Name = store::BaseName(path);
  folder.SuggestedAlias = SuggestAlias(path, used);
  pick.Folders.push_back(std::move(folder));
  return pick;
}

}  // namespace orvi::mounts
