#include "daemon/daemon.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "base/process.h"
#include "base/programs.h"
#include "base/text.h"
#include "platform/browser.h"

extern char** environ;

namespace orvi::daemon {

namespace {

namespace fs = std::filesystem;

constexpr auto kProbeLimit = std::chrono::milliseconds(800);
constexpr int kStartProbes = 25;
constexpr auto kStartProbePause = std::chrono::milliseconds(120);
constexpr auto kStopGrace = std::chrono::seconds(3);

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The target of a /proc link, without the mark of a replaced file.
std::string procLink(const std::string& link) {
  std::error_code ec;
  std::string target = fs::read_symlink(link, ec).string();
  if (ec) return {};
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) {
    target.resize(target.size() - kDeleted.size());
  }
  return target;
}

// Whether `pid` runs this program's executable, the command line's ("orvi",
// as the tray ends its background service) or the service program that
// `orvi serve` becomes, with "serve" as its first argument: the only process
// stop may signal.
bool isOurService(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string exe = procLink(proc + "/exe");
  if (exe.empty()) return false;
  const std::string name = fs::path(exe).filename().string();
  if (exe != procLink("/proc/self/exe") && name != kCommandLineProgram && name != kServiceProgram)
    return false;
  const std::string cmdline = readFile(proc + "/cmdline");
  const std::size_t first_end = cmdline.find('\0');
  if (first_end == std::string::npos) return false;
  const std::size_t second_end = cmdline.find('\0', first_end + 1);
  return cmdline.substr(first_end + 1, second_end - first_end - 1) == "serve";
}

// Gone, or ended and waiting for its parent to reap it.
bool hasEnded(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return stat.empty();
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

void endService(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (!hasEnded(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Starts the service command line detached from us: a new session, a clean
// signal mask and default dispositions, standard input from /dev/null, both
// output streams on `log_fd`, no other descriptor of ours.
pid_t spawnService(const std::vector<std::string>& argv, int log_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    throw orvi::Error("cannot start \"" + argv[0] + "\": " + std::strerror(rc));
  }
  return pid;
}

}  // namespace

bool IsHealthy(const std::string& host, int port) {
  try {
    base::HttpClient client(kProbeLimit);
    base::HttpRequest request;
    request.url = "http://" + host + ":" + std::to_string(port) + "/api/health";
    // Only the status counts; the body is not read.
    request.on_body = [](const base::HttpResponse&, std::string_view) { return false; };
    return client.Send(request).status == 200;
  } catch (...) {
    return false;
  }
}

void OpenBrowser(const std::string& url) {
  platform::OpenURL(url);
}

std::optional<pid_t> ReadPID(const std::string& path) {
  const std::string text = base::TrimSpace(readFile(path));
  if (text.empty()) return std::nullopt;
  long long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value <= 0 || value > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(value);
}

pid_t StartBackground(const config::Paths& paths, const std::string& host, int port) {
  paths.EnsureDirs();
  if (auto pid = ReadPID(paths.PIDFile); pid && IsHealthy(host, port)) return *pid;

  const std::string exe = procLink("/proc/self/exe");
  if (exe.empty()) throw orvi::Error("cannot find the running program's executable");
  base::Fd log(::open(paths.LogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!log.is_open()) {
    throw orvi::Error("open " + paths.LogFile + ": " + std::strerror(errno));
  }
  const pid_t pid =
      spawnService({exe, "serve", "--host", host, "--port", std::to_string(port)}, log.get());
  log.Reset();

  {
    // A PID file that cannot be written only costs stop its target.
    base::Fd file(::open(paths.PIDFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (file.is_open()) {
      try {
        base::WriteAll(file, std::to_string(pid) + "\n");
      } catch (const base::ProcessError&) {
        // Said above: a missing PID file only costs `stop` its target.
      }
    }
  }

  for (int i = 0; i < kStartProbes; ++i) {
    if (IsHealthy(host, port)) break;
    std::this_thread::sleep_for(kStartProbePause);
  }
  return pid;
}

bool StopBackground(const config::Paths& paths) {
  const std::optional<pid_t> pid = ReadPID(paths.PIDFile);
  if (pid && isOurService(*pid)) endService(*pid);
  std::error_code ec;
  fs::remove(paths.PIDFile, ec);
  return pid.has_value();
}

}  // namespace orvi::daemon
