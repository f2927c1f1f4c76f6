#include "config/paths.h"

#include <cstdlib>
#include <cstring>
#include <errno.h>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvi::config {
namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The user's home folder: $HOME, else the password database.
std::string userHome() {
  std::string home = envValue("HOME");
  if (!home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  throw orvi::Error("$HOME is not defined");
}

std::string join(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// mkdir -p with the given mode for the folders it creates.
void makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  std::filesystem::path p(path);
  std::filesystem::path built;
  for (const auto& part : p) {
    built /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(built.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    throw orvi::Error("mkdir " + built.string() + ": " + std::strerror(err));
  }
}

}  // namespace

Paths ResolvePaths() {
  Paths p;
  std::string home = envValue("ORVI_HOME");
  p.Home = home.empty() ? join(userHome(), ".orvi") : home;
  p.DataDir = join(p.Home, "data");
  p.DBPath = join(p.DataDir, "orvi.db");
  p.LogsDir = join(p.Home, "logs");
  p.LogFile = join(p.LogsDir, "orvi.log");
  p.RunDir = join(p.Home, "run");
  p.PIDFile = join(p.RunDir, "orvi.pid");
  p.MountsDir = join(p.Home, "mounts");
  p.NotesDir = join(p.Home, "notes");
  p.InboxDir = join(p.Home, "inbox");
  std::string db = envValue("ORVI_DB");
  if (!db.empty()) p.DBPath = db;
  return p;
}

void Paths::EnsureDirs() const {
  // The home folder holds the database and secrets of one person: when we
  // make it, only its owner may enter it. One that exists is left as it is.
  std::filesystem::path home_parent = std::filesystem::path(Home).parent_path();
  struct stat st {};
  if (::stat(Home.c_str(), &st) != 0) {
    if (!home_parent.empty()) makeDirs(home_parent.string(), 0755);
    makeDirs(Home, 0700);
  } else if (!S_ISDIR(st.st_mode)) {
    throw orvi::Error("mkdir " + Home + ": " + std::strerror(ENOTDIR));
  }
  // The database's folder is as private as the home folder.
  makeDirs(DataDir, 0700);
  for (const std::string* dir : {&LogsDir, &RunDir, &MountsDir, &NotesDir, &InboxDir}) {
    makeDirs(*dir, 0755);
  }
  makeDirs(std::filesystem::path(DBPath).parent_path().string(), 0700);
}

}  // namespace orvi::config
