#include "mounts/search.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <system_error>

#include "base/text.h"
#include "mounts/files.h"
#include "mounts/search_text.h"

namespace orvi::mounts {
namespace {

constexpr std::size_t kMaxContentBytes = 262144;
// Files whose relative path holds more "/" than this are not looked at.
constexpr std::size_t kMaxDepth = 4;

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

  std::optional<std::string> contentSnippet(const std::string& path, const std::string& name) {
    const std::string ext = ExtensionOf(name);
    if (!IsTextExtension(ext)) return std::nullopt;
    std::optional<RegularFile> file = RegularFile::Open(path);
    if (!file || file->size() > static_cast<long long>(kMaxContentBytes)) return std::nullopt;
    // One byte more than allowed tells a file that grew since it was opened.
    std::string data = file->ReadUpTo(kMaxContentBytes + 1);
    if (data.size() > kMaxContentBytes) return std::nullopt;
    std::optional<std::string> text = CleanTextForSearch(ext, data);
    if (!text) return std::nullopt;
    return ExtractRuneSnippet(*text, query);
  }

  void file(const std::string& path, const std::string& name, const std::string& rel) {
    if (IsHidden(name)) return;
    if (static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) > kMaxDepth) return;
    if (base::ToLower(rel).find(query) != std::string::npos) {
      add(name, rel, "文件名匹配");
      return;
    }
    if (std::optional<std::string> snippet = contentSnippet(path, name)) {
      add(name, rel, std::move(*snippet));
    }
  }

  // `rel` is the folder's path from the root, empty for the root itself.
  void folder(const std::string& path, const std::string& rel) {
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end;
         it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (full()) return;
      const std::string child = path + "/" + name;
      const std::string child_rel = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // A folder this deep holds only files below the depth limit.
        if (IsHidden(name) || IsSkippedFolder(name) ||
            static_cast<std::size_t>(std::count(child_rel.begin(), child_rel.end(), '/')) >=
                kMaxDepth) {
          continue;
        }
        folder(child, child_rel);
      } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        file(child, name, child_rel);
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
    walk.folder(mount.Path, "");
  }
  return hits;
}

}  // namespace orvi::mounts
