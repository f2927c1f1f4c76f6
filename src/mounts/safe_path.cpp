#include "mounts/safe_path.h"

#include "base/error.h"
#include "base/text.h"
#include "store/mount_paths.h"

namespace orvi::mounts {

std::string CleanRelPath(std::string_view rel) {
  std::string rooted = "/";
  rooted += rel;
  std::string cleaned = store::CleanPath(rooted).substr(1);
  return cleaned == "." ? std::string() : cleaned;
}

std::string ResolveSafePath(std::string_view root, std::string_view rel) {
  if (root.find('\0') != std::string_view::npos || rel.find('\0') != std::string_view::npos) {
    throw orvi::Error("非法路径访问");
  }
  const std::string abs_root = store::AbsolutePath(root);
  const std::string cleaned = CleanRelPath(rel);
  // The cleaned path has no ".." element left, so the joined path lies under
  // the root and relative to it is the cleaned path itself; what remains to
  // refuse is a first element that merely begins with "..".
  if (base::StartsWith(cleaned, "..")) throw orvi::Error("非法路径访问");
  return store::JoinPath(abs_root, cleaned);
}

}  // namespace orvi::mounts
