#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "autostart/autostart.h"
#include "base/ids.h"
#include "base/programs.h"
#include "base/text.h"
#include "platform/kept_while_unchanged.h"

namespace orvi::autostart {
namespace {

constexpr char kEntryName[] = "orvi.desktop";
constexpr char kMechanism[] = "XDG 桌面自动启动项 (~/.config/autostart)";
constexpr char kNote[] = "登录桌面后自动静默启动 Orvi 托盘与本地通道桥（无需管理员权限）。";
constexpr char kWriteFailed[] = "写入开机启动项失败: ";

// The home folder: $HOME when it is absolute, else the password database's.
std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      pw.pw_dir != nullptr && pw.pw_dir[0] == '/') {
    return pw.pw_dir;
  }
  return {};
}

// An XDG base folder: the variable when it holds an absolute path (a relative
// one is invalid and ignored), else `fallback` below the home folder.
std::string baseFolder(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
  const std::string home = homeFolder();
  return home.empty() ? std::string() : home + "/" + fallback;
}

std::string autostartFolder() {
  const std::string config = baseFolder("XDG_CONFIG_HOME", ".config");
  return config.empty() ? std::string() : config + "/autostart";
}

std::string entryPath() {
  const std::string folder = autostartFolder();
  return folder.empty() ? std::string() : folder + "/" + kEntryName;
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The running program's file as the kernel names it now: renaming or
// removing it (an update puts a new one in its place) changes the name.
std::string ownFile() {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// The running program; in the service program that `orvi serve` became, the
// command line beside it, which is what was started and what starts again.
std::string runningProgram() {
  std::string self = ownFile();
  if (self.empty()) return {};
  const std::size_t slash = self.rfind('/');
  if (slash != std::string::npos &&
      self.compare(slash + 1, std::string::npos, kServiceProgram) == 0) {
    self.replace(slash + 1, std::string::npos, kCommandLineProgram);
  }
  return self;
}

// The target as one argument of a desktop entry's Exec line: in double
// quotes with '"', '`', '$' and '\' escaped, then the string-level escape
// of every backslash, and '%' doubled (a field code otherwise). Nothing is
// left for the launcher to split or expand.
std::string execArgument(const std::string& target) {
  std::string quoted = "\"";
  for (const char c : target) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string line;
  for (const char c : quoted) {
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '%') {
      line += "%%";
    } else {
      line += c;
    }
  }
  return line;
}

std::string entryText(const std::string& target) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Orvi\n"
         "Comment=登录后启动 Orvi 托盘与本地通道桥\n"
         "Exec=" +
         execArgument(target) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// Makes `path` and its missing parents (0700 for the ones made here).
bool makeFolders(const std::string& path, std::string& error) {
  for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = part + ": " + std::strerror(errno);
      return false;
    }
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = path + ": " + std::strerror(ENOTDIR);
    return false;
  }
  return true;
}

// Writes the entry through a temporary file renamed into place, so a reader
// never sees half an entry.
bool writeEntry(const std::string& path, const std::string& text, std::string& error) {
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!makeFolders(folder, error)) return false;
  const std::string temp = folder + "/." + kEntryName + "." + base::RandomHex(8);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = temp + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = temp + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    error = temp + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    error = path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

std::string readTarget() {
  const std::string data = baseFolder("XDG_DATA_HOME", ".local/share");
  if (!data.empty()) {
    const std::string tray = data + "/orvi/orvi-tray";
    if (isRegularFile(tray)) return tray;
  }
  const std::string self = runningProgram();
  return self.empty() ? std::string("orvi-tray") : self;
}

Status readStatus() {
  Status status;
  status.Mechanism = kMechanism;
  status.Target = readTarget();
  status.ConfigPath = entryPath();
  status.Note = kNote;
  status.Enabled = isRegularFile(status.ConfigPath);
  return status;
}

// Everything besides files that the answers read: the three variables, each
// as absent or as its text.
std::string environmentKey() {
  std::string key;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    const char* value = std::getenv(name);
    key += value == nullptr ? '-' : '=';
    if (value != nullptr) key += value;
    key += '\0';
  }
  return key;
}

// Without an absolute $HOME a folder may come from the password database,
// whose changes no watch on a folder sees: such answers are read every time.
bool needsPasswordDatabase() {
  const auto absolute = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/';
  };
  return !absolute("HOME") && (!absolute("XDG_CONFIG_HOME") || !absolute("XDG_DATA_HOME"));
}

// The files readTarget reads: the installed tray program and the running
// program's own file, whose name /proc/self/exe gives.
std::vector<std::string> targetFiles() {
  std::vector<std::string> files;
  if (const std::string data = baseFolder("XDG_DATA_HOME", ".local/share"); !data.empty()) {
    files.push_back(data + "/orvi/orvi-tray");
  }
  if (std::string self = ownFile(); !self.empty()) files.push_back(std::move(self));
  return files;
}

}  // namespace

base::Json ToJson(const Status& status) {
  base::Json j = base::Json::object();
  j["supported"] = status.Supported;
  j["enabled"] = status.Enabled;
  j["platform"] = status.Platform;
  j["mechanism"] = status.Mechanism;
  j["target"] = status.Target;
  j["configPath"] = status.ConfigPath;
  if (!status.Note.empty()) j["note"] = status.Note;
  return j;
}

std::string resolveTarget() {
  static platform::KeptWhileUnchanged<std::string> kept;
  if (needsPasswordDatabase()) return readTarget();
  return kept.Get(environmentKey(), targetFiles, readTarget);
}

Status GetStatus() {
  // Asked on every health probe: kept while none of its files changes.
  static platform::KeptWhileUnchanged<Status> kept;
  if (needsPasswordDatabase()) return readStatus();
  return kept.Get(
      environmentKey(),
      [] {
        std::vector<std::string> files = targetFiles();
        if (std::string entry = entryPath(); !entry.empty()) files.push_back(std::move(entry));
        return files;
      },
      readStatus);
}

Status SetEnabled(bool on) {
  const std::string path = entryPath();
  if (on) {
    std::string error;
    const std::string target = resolveTarget();
    if (path.empty()) {
      error = "找不到用户配置目录";
    } else if (target.find_first_of("\n\r") != std::string::npos) {
      error = "程序路径含换行，无法写入";
    } else if (writeEntry(path, entryText(target), error)) {
      return readStatus();
    }
    throw AutostartError(kWriteFailed + base::TrimSpace(error), readStatus());
  }
  if (!path.empty()) ::unlink(path.c_str());
  return readStatus();
}

}  // namespace orvi::autostart
