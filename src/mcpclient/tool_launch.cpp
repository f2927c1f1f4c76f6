/*
 * Finds the program file of an outside tool and builds the environment its child process gets.
 * ResolveBin and ExpandedEnv go through the same places in the same order: the per-user folders,
 * the nvm versions, then the system folders. ExpandedEnv also points npm at the cache folder that
 * IsolatedNPMCacheDir creates and CleanIsolatedNPMCache empties. Failures on the way are
 * swallowed, and the code goes on with the next place or with what it has.
 */
#include "mcpclient/tool_launch.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <errno.h>
#include <filesystem>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/process.h"
#include "base/text.h"

namespace orvi::mcpclient {
namespace {

// Adds a slash only where one is missing: "/a" and "/a/" both give "/a/b" for "b". An empty folder
// gives "/b".
std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool isFileNotFolder(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a program counts and a dangling one does not. The execute
  // permission is not looked at.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// mkdir -p with `mode` for the folders it makes; failures are left to the
// child that later uses the folder.
void makeDirs(const std::string& path, mode_t mode) {
  std::filesystem::path built;
  for (const auto& part : std::filesystem::path(path)) {
    built /= part;
    // The root needs no making, and a trailing slash gives an empty last part. For "/a/b" the
    // calls are mkdir "/a", then "/a/b".
    if (part == "/" || part.empty()) continue;
    if (::mkdir(built.c_str(), mode) != 0 && errno != EEXIST) return;
  }
}

std::string tempDir() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? std::string(tmp) : std::string("/tmp");
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

std::mutex& npmCacheLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::optional<std::string> UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit. The strings in pw point into buf, so the folder
  // has to be copied out before buf goes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

const std::vector<std::string>& SystemToolFolders() {
  static const std::vector<std::string> kFolders = {"/opt/homebrew/bin", "/usr/local/bin",
                                                    "/usr/bin", "/bin"};
  return kFolders;
}

std::optional<std::string> LastNodeVersionMatch(const std::string& home, const std::string& rel) {
  const std::string root = join(home, ".nvm/versions/node");
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  // Byte order, as a glob lists its matches.
  std::sort(names.begin(), names.end());
  // Walks from the greatest name down to the first that has rel: with v20.1.0 and v22.3.0, where
  // only the former holds bin/npx, the answer lies under v20.1.0. Stray files among the names drop
  // out, as nothing exists below them.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    std::string candidate = join(join(root, *it), rel);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> WithSearchFolders(const std::vector<std::string>& env,
                                           const std::vector<std::string>& folders) {
  // Folders "/a" and "/b" turn "PATH=/bin" into "PATH=/a:/b:/bin". The folders must not be empty,
  // or the new value would begin with an empty entry; ExpandedEnv passes at least the system
  // folders.
  std::string list;
  for (const std::string& f : folders) {
    if (!list.empty()) list += ':';
    list += f;
  }
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  bool found = false;
  for (const std::string& entry : env) {
    if (entry.starts_with("PATH=")) {
      found = true;
      // An empty old value would leave an empty entry, which means the
      // current folder to a program's own search.
      out.push_back(entry.size() == 5 ? "PATH=" + list : "PATH=" + list + ":" + entry.substr(5));
    } else {
      out.push_back(entry);
    }
  }
  if (!found) out.push_back("PATH=" + list);
  return out;
}

std::string ResolveBin(std::string_view raw) {
  const std::string name = base::TrimSpace(raw);
  if (name.empty()) return "";
  // Returned without looking at the disk, so a wrong absolute path comes back unchanged too.
  if (name.front() == '/') return name;
  if (std::optional<std::string> home = UserHomeDir()) {
    for (const char* folder : {".local/bin", ".volta/bin"}) {
      std::string candidate = join(join(*home, folder), name);
      if (isFileNotFolder(candidate)) return candidate;
    }
    if (auto match = LastNodeVersionMatch(*home, join("bin", name))) return *match;
  }
  for (const std::string& folder : SystemToolFolders()) {
    std::string candidate = join(folder, name);
    if (isFileNotFolder(candidate)) return candidate;
  }
  if (auto found = base::FindProgram(name)) return *found;
  return name;
}

std::string resolveAgyBin(std::string_view agy_bin) {
  std::string name = base::TrimSpace(agy_bin);
  return ResolveBin(name.empty() ? "agy" : name);
}

std::string IsolatedNPMCacheDir() {
  std::string base_dir;
  const char* orvi_home = std::getenv("ORVI_HOME");
  if (orvi_home != nullptr) base_dir = base::TrimSpace(orvi_home);
  if (base_dir.empty()) {
    std::optional<std::string> home = UserHomeDir();
    base_dir = home ? join(*home, ".orvi") : join(tempDir(), "orvi-bot");
  }
  std::string dir = join(join(base_dir, "cache"), "npm");
  makeDirs(dir, 0755);
  return dir;
}

void CleanIsolatedNPMCache() {
  // Held until the folder is back, so a second wipe cannot remove what the first is re-creating.
  // IsolatedNPMCacheDir does not take this lock, so calling it here cannot deadlock.
  std::lock_guard lock(npmCacheLock());
  std::string dir = IsolatedNPMCacheDir();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  makeDirs(dir, 0755);
}

bool isNPMCacheError(std::string_view text) {
  const std::string lower = base::ToLower(text);
  auto has = [&lower](std::string_view part) { return lower.find(part) != std::string::npos; };
  // The parts are lower case because the text was lowered. EEXIST alone can come from other file
  // clashes, so it counts only together with the cache folder's name; the other two are enough by
  // themselves.
  return (has("eexist") && has("_cacache")) || has("content-v2/sha512") ||
         has("invalid response body while trying to fetch");
}

std::vector<std::string> ExpandedEnv() {
  std::vector<std::string> folders;
  if (std::optional<std::string> home = UserHomeDir()) {
    folders.push_back(join(*home, ".local/bin"));
    folders.push_back(join(*home, ".volta/bin"));
    // Asks for "bin" itself, while ResolveBin asks for a program inside it, so the version put on
    // PATH can differ from the one ResolveBin picks.
    if (auto match = LastNodeVersionMatch(*home, "bin")) folders.push_back(*match);
  }
  for (const std::string& f : SystemToolFolders()) folders.push_back(f);
  const std::string cache = IsolatedNPMCacheDir();

  std::vector<std::string> env;
  for (std::string& entry : base::CurrentEnv()) {
    // npm reads its variables in any letter case.
    if (startsWithFold(entry, "npm_config_cache=")) continue;
    env.push_back(std::move(entry));
  }
  // The filter above has already dropped the inherited cache entries, so the one appended next is
  // the only one left.
  env = WithSearchFolders(env, folders);
  env.push_back("npm_config_cache=" + cache);
  env.push_back("npm_config_update_notifier=false");
  env.push_back("npm_config_fund=false");
  env.push_back("npm_config_audit=false");
  return env;
}

void KillProcessGroup(base::Child* child) {
  if (child == nullptr || !child->started()) return;
  child->Kill(SIGKILL);
}

}  // namespace orvi::mcpclient
