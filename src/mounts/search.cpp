#include "mounts/search.h"

#include <algorithm>
#include <cstddef>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "mounts/files.h"
#include "mounts/search_text.h"

namespace orvi::mounts {
namespace {

constexpr std::size_t kMaxContentBytes = 262144;
// Files whose relative path holds more "/" than this are not looked at.
constexpr std::size_t kMaxDepth = 4;

// The sorted names in the folder open as `dir_fd` (which stays open).
std::vector<std::string> namesIn(int dir_fd) {
  std::vector<std::string> names;
  const int copy = ::dup(dir_fd);
  if (copy < 0) return names;
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

struct Walk {
  const store::Mount& mount;
  const std::string& query;
  std::size_t limit;
  std::vector<SearchHit>& hits;

  bool full() const { return hits.size() >= limit; }

  void add(const std::string& name, const std::string& rel, std::string snippet) {
    hits.push_back(
        {mount.Alias, name, rel, std::move(snippet), "/mounts/" + mount.Alias + "/" + rel});
  }

  std::optional<std::string> contentSnippet(RegularFile& file, const std::string& name) {
    const std::string ext = ExtensionOf(name);
    if (!IsTextExtension(ext)) return std::nullopt;
    if (file.size() > static_cast<long long>(kMaxContentBytes)) return std::nullopt;
    // One byte more than allowed tells a file that grew since it was opened.
    std::string data = file.ReadUpTo(kMaxContentBytes + 1);
    if (data.size() > kMaxContentBytes) return std::nullopt;
    std::optional<std::string> text = CleanTextForSearch(ext, data);
    if (!text) return std::nullopt;
    return ExtractRuneSnippet(*text, query);
  }

  void file(const std::string& name, const std::string& rel) {
    if (IsHidden(name)) return;
    if (static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) > kMaxDepth) return;
    // Opened below the root, so a link that leads out is neither read nor
    // found by its name.
    std::optional<RegularFile> opened = RegularFile::OpenBeneath(mount.Path, rel);
    if (!opened) return;
    if (base::ToLower(rel).find(query) != std::string::npos) {
      add(name, rel, "文件名匹配");
      return;
    }
    if (std::optional<std::string> snippet = contentSnippet(*opened, name)) {
      add(name, rel, std::move(*snippet));
    }
  }

  // `dir_fd` is the folder open for reading, `rel` its path from the root
  // (empty for the root itself). Folders are entered by descriptor and never
  // through a link.
  void folder(int dir_fd, const std::string& rel) {
    for (const std::string& name : namesIn(dir_fd)) {
      if (full()) return;
      const std::string child_rel = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // A folder this deep holds only files below the depth limit.
        if (IsHidden(name) || IsSkippedFolder(name) ||
            static_cast<std::size_t>(std::count(child_rel.begin(), child_rel.end(), '/')) >=
                kMaxDepth) {
          continue;
        }
        const base::Fd child(
            ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.is_open()) folder(child.get(), child_rel);
      } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        file(name, child_rel);
      }
    }
  }
};

}  // namespace

base::Json ToJson(const SearchHit& h) {
  base::Json j = base::Json::object();
  j["alias"] = h.Alias;
  j["name"] = h.Name;
  j["relPath"] = h.RelPath;
  j["snippet"] = h.Snippet;
  j["url"] = h.URL;
  return j;
}

std::vector<SearchHit> Search(const std::vector<store::Mount>& mounts, std::string_view query,
                              int limit) {
  std::vector<SearchHit> hits;
  const std::string q = base::ToLower(base::TrimSpace(query));
  if (q.empty()) return hits;
  if (limit < 1 || limit > 60) limit = 30;
  for (const store::Mount& mount : mounts) {
    if (!mount.Enabled || !mount.Exists) continue;
    Walk walk{mount, q, static_cast<std::size_t>(limit), hits};
    if (walk.full()) break;
    // The root is the folder the owner chose, followed even when the stored
    // path is a link to it.
    const base::Fd root(::open(mount.Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.is_open()) walk.folder(root.get(), "");
  }
  return hits;
}

}  // namespace orvi::mounts
