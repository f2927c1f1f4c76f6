/*
 * Cleans, joins and splits slash-separated paths as text, and finds the working and home folders.
 * CleanPath does not look at the disk, so ".." removes the element before it even where that is a
 * symbolic link. JoinPath, DirName and AbsolutePath pass their results through it; BaseName works
 * on the text as given.
 */
#include "store/mount_paths.h"

#include <cstdlib>
#include <errno.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>
#include <vector>

#include "base/error.h"

namespace orvi::store {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // "a/../../b" gives "../b": the first ".." removes "a", the second has nothing to remove and
      // is kept. In a rooted path it is dropped, so "/../b" gives "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) throw orvi::Error(std::string("getwd: ") + ::strerror(errno));
    // ERANGE means the buffer was too small for the folder's path, so the call is repeated with
    // twice the room.
    buf.resize(buf.size() * 2);
  }
  return JoinPath(buf.data(), path);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (name.empty()) return CleanPath(dir);
  // Without this case the added slash would turn a relative name into a path from the root.
  if (dir.empty()) return CleanPath(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  std::string cleaned = CleanPath(path);
  std::size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

std::optional<std::string> UserHomeDir() {
  // An empty HOME counts as unset, and the user database is asked instead.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::string ExpandHome(std::string_view path) {
  // Only a leading "~/" is expanded; "~" alone and "~name/x" come back unchanged.
  if (path.substr(0, 2) != "~/") return std::string(path);
  std::optional<std::string> home = UserHomeDir();
  if (!home) return std::string(path);
  return JoinPath(*home, path.substr(2));
}

}  // namespace orvi::store
