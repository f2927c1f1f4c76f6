#include "support/run_program.h"

#include <cstdlib>
#include <cstring>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace orvi::testing {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

[[noreturn]] void throwErrno(const std::string& what, int err) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno("pipe2", errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// A started child: killed with its process group and reaped if the runner
// leaves early.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid), group_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      Kill();
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Kills the child's process group (what it started too), also once the
  // child itself has been reaped.
  void Kill() const {
    if (group_ > 1) ::kill(-group_, SIGKILL);
    if (pid_ > 1) ::kill(pid_, SIGKILL);
  }
  // Non-blocking unless `block`; gives true once reaped.
  bool Reap(bool block, int* status) {
    for (;;) {
      pid_t got = ::waitpid(pid_, status, block ? 0 : WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        return true;
      }
      if (got == 0) return false;
      if (errno != EINTR) throwErrno("waitpid", errno);
    }
  }

 private:
  pid_t pid_;          // -1 once reaped
  const pid_t group_;  // the process group the child leads
};

std::vector<std::string> childEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    if (!changes.contains(name)) env.push_back(std::move(text));
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<char*> cArray(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, std::vector<std::string> env, int stdin_fd,
            int stdout_fd, int stderr_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);

  // Its own process group, so that a timeout also ends what it started, and
  // the signals a test process may ignore back at their defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &no_mask);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args = argv;
  std::vector<char*> c_args = cArray(args);
  std::vector<char*> c_env = cArray(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, c_args[0], &actions, &attr, c_args.data(), c_env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throwErrno("cannot start " + argv[0], rc);
  return pid;
}

int millisUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Appends what is readable; closes the descriptor at end of file.
void drain(Fd& fd, std::string& into) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    fd.Reset();  // end of file, or an error that ends the stream all the same
    return;
  }
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw std::runtime_error("RunProgram: empty argv");
  // A child that exits without reading its input must not kill the test
  // process with SIGPIPE when we write to it.
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;

  const Clock::time_point deadline = Clock::now() + options.timeout;
  Pipe out = makePipe();
  Pipe err = makePipe();
  std::optional<Pipe> in;
  if (options.stdin_text) in = makePipe();

  Child child(spawn(argv, childEnvironment(options.env), in ? in->read.get() : -1, out.write.get(),
                    err.write.get()));
  out.write.Reset();
  err.write.Reset();
  Fd input;
  if (in) {
    in->read.Reset();
    input = std::move(in->write);
    ::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) | O_NONBLOCK);
  }
  ::fcntl(out.read.get(), F_SETFL, ::fcntl(out.read.get(), F_GETFL) | O_NONBLOCK);
  ::fcntl(err.read.get(), F_SETFL, ::fcntl(err.read.get(), F_GETFL) | O_NONBLOCK);

  ProgramResult result;
  std::size_t written = 0;
  const std::string no_input;
  const std::string& input_text = options.stdin_text ? *options.stdin_text : no_input;
  if (input.open() && input_text.empty()) input.Reset();

  // The child is done once its pid file descriptor is readable; without one
  // (an old kernel) we fall back to polling waitpid below.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  bool exited = false;
  int status = 0;

  while (!result.timed_out && (out.read.open() || err.read.open() || input.open() || !exited)) {
    pollfd fds[4];
    Fd* owners[4];
    nfds_t n = 0;
    for (Fd* fd : {&out.read, &err.read}) {
      if (fd->open()) {
        fds[n] = pollfd{fd->get(), POLLIN, 0};
        owners[n++] = fd;
      }
    }
    if (input.open()) {
      fds[n] = pollfd{input.get(), POLLOUT, 0};
      owners[n++] = &input;
    }
    if (!exited && pidfd.open()) {
      fds[n] = pollfd{pidfd.get(), POLLIN, 0};
      owners[n++] = &pidfd;
    }

    int wait_ms = millisUntil(deadline);
    if (!exited && !pidfd.open() && !out.read.open() && !err.read.open() && !input.open()) {
      wait_ms = std::min(wait_ms, 5);  // fallback: re-check waitpid shortly
    }
    int ready = ::poll(n > 0 ? fds : nullptr, n, wait_ms);
    if (ready < 0 && errno != EINTR) throwErrno("poll", errno);

    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (owners[i] == &input) {
        if (fds[i].revents & (POLLERR | POLLHUP)) {
          input.Reset();
          continue;
        }
        ssize_t w = ::write(input.get(), input_text.data() + written, input_text.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input_text.size()) {
          input.Reset();
        }
      } else if (owners[i] == &pidfd) {
        exited = child.Reap(true, &status);
      } else {
        drain(*owners[i], owners[i] == &out.read ? result.out : result.err);
      }
    }
    if (!exited && !pidfd.open()) exited = child.Reap(false, &status);
    if (!exited && Clock::now() >= deadline) {
      result.timed_out = true;
      child.Kill();
      exited = child.Reap(true, &status);
    } else if (exited && Clock::now() >= deadline && (out.read.open() || err.read.open())) {
      // Something the child started still holds its output open.
      result.timed_out = true;
      child.Kill();
    }
  }

  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

std::string OrviBinary() {
  const char* dir = std::getenv("ORVI_TEST_BIN_DIR");
  if (dir == nullptr || *dir == '\0') {
    throw std::runtime_error("ORVI_TEST_BIN_DIR is not set (run the tests through ctest)");
  }
  return std::string(dir) + "/orvi";
}

}  // namespace orvi::testing
