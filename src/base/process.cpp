/*
 * Starts child programs with posix_spawn, connects their standard streams and then feeds, reads,
 * signals and reaps them. Child::Spawn finds the program, makes the pipes and gives our ends to a
 * Child, whose State keeps pid, pidfd and exit status behind one mutex, so that several threads
 * may wait and kill. RunProcess builds on this with one poll loop that writes input, drains output
 * and watches for the exit until a deadline. LineReader works on a single descriptor and cuts its
 * stream into lines, its wait ended by data, a deadline or a stop request. Both readers rely on
 * non-blocking descriptors.
 */
#include "base/process.h"

#include <algorithm>
#include <cstdlib>
#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>

extern char** environ;

namespace orvi::base {
namespace {

// strerrordesc_np gives a fixed, untranslated text and, unlike strerror, shares no buffer between
// threads; it is null for an unknown number.
std::string errnoText(int err) {
  return ::strerrordesc_np(err) ? ::strerrordesc_np(err) : "error";
}

std::string quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// Milliseconds for poll(): -1 for no deadline, 0 once it has passed.
int pollTimeout(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  const Deadline now = SteadyClock::now();
  if (deadline <= now) return 0;
  // Rounded up: with 0.4 ms left this gives 1, where rounding down would give 0 and make callers
  // spin until the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  // poll() takes an int, so a long wait is cut to 2^30 ms, about 12 days.
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// poll() until something is ready or the deadline passes (0). EINTR is not
// an outcome.
int pollUntil(pollfd* fds, nfds_t n, Deadline deadline, int cap_ms = -1) {
  for (;;) {
    // Worked out anew on each turn, so a wait broken by a signal goes on with the time that is
    // left, not the full time again.
    int timeout = pollTimeout(deadline);
    // With a cap of 10, both 500 ms left and no deadline (-1) become 10. A result of 0 may then
    // mean only that the cap ran out, so callers that pass one look at the clock themselves.
    if (cap_ms >= 0 && (timeout < 0 || timeout > cap_ms)) timeout = cap_ms;
    int ready = ::poll(fds, n, timeout);
    if (ready >= 0) return ready;
    if (errno != EINTR) throw ProcessError("poll: " + errnoText(errno), errno);
  }
}

void setNonBlocking(const Fd& fd) {
  // The other flags are kept. The flag belongs to this end of a pipe alone, so the child's end
  // stays blocking, as programs expect.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

// Moves a descriptor that took one of the numbers 0..2 above them.
Fd aboveStdio(Fd fd) {
  // The child's streams are put in place one after another with dup2. A pipe end for standard
  // error that sat on number 1 would be overwritten by standard output before its turn came.
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw ProcessError("cannot make a pipe: " + errnoText(errno), errno);
  return Fd(moved);
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0 when `path` is an executable regular file, else the errno that names why
// not (ENOENT when there is nothing there).
int executableError(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  // AT_EACCESS asks with the effective user and group, the ones exec goes by; the default would
  // ask with the real ones.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// The PATH search: the first executable file; `err` tells why nothing was
// found (EACCES when a candidate exists but cannot be run).
std::optional<std::string> lookPath(std::string_view name, int& err) {
  err = ENOENT;
  if (name.empty()) return std::nullopt;
  // A name with a slash is a path already and is checked as it stands, without a search.
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    err = executableError(path);
    if (err == 0) return path;
    return std::nullopt;
  }
  const char* env_path = std::getenv("PATH");
  if (env_path == nullptr) return std::nullopt;
  std::string_view rest(env_path);
  while (true) {
    std::size_t colon = rest.find(':');
    // Without a colon the position is npos, and substr then takes all that is left: the last
    // entry.
    std::string_view dir = rest.substr(0, colon);
    // An empty or relative entry would mean the current folder: skipped.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      int e = executableError(candidate);
      if (e == 0) return candidate;
      // The search goes on, since a later folder may hold a usable file. With PATH "/a:/b", a
      // non-executable /a/x and no /b/x, the result is EACCES rather than ENOENT.
      if (e == EACCES) err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Only `s` is folded, so `prefix` must be given in lower case.
bool asciiStartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

std::string dedupKey(std::string_view name) {
  // These names count as the same whatever their case: "Path" and "PATH" both give "path". Other
  // names keep theirs, so "Home" and "HOME" stay two variables.
  if ((name.size() == 4 && asciiStartsWithFold(name, "path")) ||
      asciiStartsWithFold(name, "npm_config_")) {
    std::string key(name);
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
  }
  return std::string(name);
}

// The pointers lead into `texts`, which must outlive the result and stay unchanged while it is
// used. The closing null is how posix_spawn finds the end of the list.
std::vector<char*> cArray(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn's two attribute objects, destroyed on every way out.
struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  // A copy would hold the same inner memory, and both destructors would free it.
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

// Connects the child's stream `target` as asked; the child's end of a pipe
// is `child_end`.
void addStream(posix_spawn_file_actions_t* actions, Stdio how, int target, const Fd& child_end) {
  switch (how) {
    case Stdio::Null:
      posix_spawn_file_actions_addopen(actions, target, "/dev/null",
                                       target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
      break;
    case Stdio::Pipe:
      // dup2 leaves the copy without close-on-exec, so the stream survives exec while the pipe's
      // original number is closed.
      posix_spawn_file_actions_adddup2(actions, child_end.get(), target);
      break;
    case Stdio::Stdout:
      // The file actions run in order, so standard output is in place by now.
      posix_spawn_file_actions_adddup2(actions, STDOUT_FILENO, target);
      break;
    case Stdio::Inherit:
      break;
  }
}

ExitStatus fromWaitStatus(int status) {
  ExitStatus s;
  // One of the two fields is set and the other keeps its default; Describe looks at the signal
  // first.
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

}  // namespace

void IgnoreSigpipe() {
  static std::once_flag once;
  // The setting holds for the whole process. A write to a pipe nobody reads then fails with EPIPE,
  // which callers can report, instead of ending the process.
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  // The number is forgotten at once: a second close could hit a descriptor opened since under the
  // same number.
  fd_ = -1;
}

Pipe MakePipe() {
  int fds[2];
  // pipe2 sets close-on-exec in the same step; with a separate fcntl, another thread could start a
  // program in between and leak the pipe into it.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw ProcessError("cannot make a pipe: " + errnoText(errno), errno);
  }
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  read_end = aboveStdio(std::move(read_end));
  write_end = aboveStdio(std::move(write_end));
  return Pipe{std::move(read_end), std::move(write_end)};
}

void WriteAll(const Fd& fd, std::string_view data) {
  IgnoreSigpipe();
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A non-blocking pipe that is full: wait for room, without a deadline, so a reader that stays
    // alive but does not read holds the caller here.
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd.get(), POLLOUT, 0};
      pollUntil(&p, 1, kNoDeadline);
      continue;
    }
    // A write of 0 bytes sets no errno, so EIO stands in for it.
    int err = n < 0 ? errno : EIO;
    throw ProcessError("cannot write to the program: " + errnoText(err), err);
  }
}

std::string ExitStatus::Describe() const {
  if (signal != 0) {
    // SIGKILL reads "signal: killed". A number without a description falls back to the number
    // itself.
    const char* text = ::sigdescr_np(signal);
    std::string name = text ? text : "signal " + std::to_string(signal);
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') {
      name[0] = static_cast<char>(name[0] - 'A' + 'a');
    }
    return "signal: " + name;
  }
  return "exit status " + std::to_string(code);
}

// What the threads of one child share. A reaped pid may be reused by the
// system at once, so reaping and signalling both happen under `mu` and
// nothing is sent once `status` is set.
struct Child::State {
  pid_t pid = -1;
  // True for a new group and for a new session: in both the child leads a group whose id is its
  // pid, which KillGroup depends on.
  bool own_group = false;
  Fd pidfd;  // readable once the child has ended; not open on old kernels
  std::mutex mu;
  std::optional<ExitStatus> status;

  // Reaps the child when it has ended (waiting when `block`).
  std::optional<ExitStatus> reapLocked(bool block) {
    // The pid is waited for once; later calls, from whatever thread, get the stored status.
    if (status) return status;
    int raw = 0;
    for (;;) {
      pid_t got = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
      if (got == pid) {
        status = fromWaitStatus(raw);
        return status;
      }
      // Only possible with WNOHANG: the child is still running.
      if (got == 0) return std::nullopt;
      if (errno == EINTR) continue;
      // ECHILD: someone reaped it behind our back (SIGCHLD ignored).
      status = ExitStatus{};
      return status;
    }
  }
};

Child::Child() = default;
Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::move(*this));  // ends our own child first
    state_ = std::move(other.state_);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  // Reap child if forgotten.
  Kill(SIGKILL);
  // Blocks until the killed child is reaped, so no zombie is left. For one reaped earlier, Kill
  // sends nothing and this returns the stored status.
  Wait();
}

bool Child::started() const {
  return state_ != nullptr;
}
pid_t Child::pid() const {
  return state_ ? state_->pid : -1;
}

Child Child::Spawn(const SpawnOptions& options) {
  IgnoreSigpipe();
  if (options.argv.empty() || options.argv[0].empty()) {
    throw ProcessError("cannot start a program: no program named", EINVAL);
  }
  if (options.in == Stdio::Stdout || options.out == Stdio::Stdout) {
    throw ProcessError("cannot start a program: only standard error can follow standard output",
                       EINVAL);
  }
  const std::string& name = options.argv[0];
  std::string program = name;
  // posix_spawn does not search PATH itself. A relative path with a slash is resolved from
  // options.dir, because the change of folder comes before exec.
  if (name.find('/') == std::string::npos) {
    int err = 0;
    std::optional<std::string> found = lookPath(name, err);
    if (!found) {
      throw ProcessError("cannot start " + quoted(name) + ": " +
                             (err == ENOENT ? "no such program on PATH" : errnoText(err)),
                         err);
    }
    program = *found;
  }
  // posix_spawn reports a missing folder as ENOENT too, which would read as
  // a missing program.
  if (!options.dir.empty() && !isFolder(options.dir)) {
    throw ProcessError("cannot start " + quoted(name) + ": no folder " + quoted(options.dir),
                       ENOENT);
  }

  Pipe in, out, err;
  if (options.in == Stdio::Pipe) in = MakePipe();
  if (options.out == Stdio::Pipe) out = MakePipe();
  if (options.err == Stdio::Pipe) err = MakePipe();

  SpawnAttrs sa;
  addStream(&sa.actions, options.in, STDIN_FILENO, in.read);
  addStream(&sa.actions, options.out, STDOUT_FILENO, out.write);
  addStream(&sa.actions, options.err, STDERR_FILENO, err.write);
  // The change happens in the child alone; our own current folder is shared by all our threads.
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, options.dir.c_str());
  // Our descriptors are close-on-exec, but a library's may not be: the child
  // must not keep our port, database or other pipes open.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);

  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t all_signals;
  sigfillset(&all_signals);
  // Blocked and ignored signals are inherited through exec. Without these two settings the child
  // would start with SIGPIPE ignored, as IgnoreSigpipe left it here.
  posix_spawnattr_setsigmask(&sa.attr, &empty_mask);
  posix_spawnattr_setsigdefault(&sa.attr, &all_signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.group == ProcessGroup::New) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group named after the child's own pid.
    posix_spawnattr_setpgroup(&sa.attr, 0);
  } else if (options.group == ProcessGroup::NewSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  std::vector<std::string> args = options.argv;
  // No environment given means ours; a given but empty list means an empty environment.
  std::vector<std::string> env = DedupEnv(options.env ? *options.env : CurrentEnv());
  std::vector<char*> c_args = cArray(args);
  std::vector<char*> c_env = cArray(env);
  pid_t pid = -1;
  // The error comes back as the result, not in errno. The program sees argv[0] as the caller wrote
  // it, not the path that was found.
  int rc = ::posix_spawn(&pid, program.c_str(), &sa.actions, &sa.attr, c_args.data(), c_env.data());
  if (rc != 0) throw ProcessError("cannot start " + quoted(name) + ": " + errnoText(rc), rc);

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->own_group = options.group != ProcessGroup::Same;
  // Through syscall(): Debian 12's <sys/pidfd.h> lacks its C linkage.
  state->pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Child child(std::move(state));
  // Only our ends go into the Child. The child's ends stay in the local pipes: a write end kept
  // open on our side would hide the end of the output from the reader.
  child.in_ = std::move(in.write);
  child.out_ = std::move(out.read);
  child.err_ = std::move(err.read);
  return child;
}

ExitStatus Child::Wait() {
  // Without a deadline WaitUntil has no way to return nullopt, so the result can be taken
  // directly.
  return *WaitUntil(kNoDeadline);
}

std::optional<ExitStatus> Child::WaitUntil(Deadline deadline) {
  // With no child there is nothing to wait for, and a default status comes back even when the
  // deadline has passed.
  if (!state_) return ExitStatus{};
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.status) return s.status;
  }
  if (s.pidfd.is_open()) {
    // Wait outside the lock, so that Kill from another thread gets through.
    pollfd p{s.pidfd.get(), POLLIN, 0};
    if (pollUntil(&p, 1, deadline) == 0) return std::nullopt;
    std::lock_guard lock(s.mu);
    // The pidfd is readable, so the child has ended and this wait returns at once, holding the
    // lock only briefly. If another thread reaped it meanwhile, its stored status is returned.
    return s.reapLocked(true);
  }
  // Without a pid descriptor: look now and then.
  for (;;) {
    {
      std::lock_guard lock(s.mu);
      if (auto st = s.reapLocked(false)) return st;
    }
    // Checked after the look, so a deadline already past still finds a child that has ended.
    if (SteadyClock::now() >= deadline) return std::nullopt;
    // poll() on no descriptors is a plain sleep, here of 5 ms or less; the lock is free meanwhile.
    pollUntil(nullptr, 0, deadline, 5);
  }
}

void Child::Kill(int signal) noexcept {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  // A child that has ended but is not yet reaped still holds its pid, so the signal cannot reach
  // another process.
  if (!state_->status) ::kill(state_->pid, signal);
}

void Child::KillGroup(int signal) noexcept {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  // A negative pid addresses a whole group. A child started in our group has none under its own
  // pid, so it is signalled alone.
  if (state_->own_group) {
    ::kill(-state_->pid, signal);
  } else if (!state_->status) {
    ::kill(state_->pid, signal);
  }
}

pid_t Child::Release() {
  if (!state_) return -1;
  pid_t pid = state_->pid;
  // With the state gone, the destructor neither kills nor reaps: the child runs on, and the pid is
  // the caller's to deal with. Pipes still held here are not part of the state.
  state_.reset();
  return pid;
}

std::optional<std::string> FindProgram(std::string_view name) {
  int err = 0;
  return lookPath(name, err);
}

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  // Walking from the back lets the last setting of a name win; the reverse below restores the
  // order. "A=1", "Path=/x", "B=2", "PATH=/y" becomes "A=1", "B=2", "PATH=/y".
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::size_t eq = it->find('=');
    // Entries without "=" or without a name are dropped.
    if (eq == std::string::npos || eq == 0) continue;
    if (seen.insert(dedupKey(std::string_view(*it).substr(0, eq))).second) kept.push_back(*it);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

std::vector<std::string> CurrentEnv() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
  }
  return env;
}

LineReader::LineReader(Fd fd, std::size_t max_line, OverLimit over_limit)
    : fd_(std::move(fd)), max_line_(max_line), over_limit_(over_limit) {
  // Next needs EAGAIN to get to its poll; a blocking read would hold it past the deadline and a
  // stop request.
  if (fd_.is_open()) setNonBlocking(fd_);
}

LineReader::Status LineReader::Next(std::string& line, Deadline deadline, std::stop_token stop) {
  // Made at the first call whose token can be stopped and kept for later ones. Both ends are
  // non-blocking: the callback must not hang on a full pipe, and the draining loop must end on an
  // empty one.
  if (stop.stop_possible() && !wake_.read.is_open()) {
    wake_ = MakePipe();
    setNonBlocking(wake_.read);
    setNonBlocking(wake_.write);
  }
  const int wake_fd = wake_.write.get();
  // Runs on the thread that asks for the stop, or right here if that has already happened. The
  // byte wakes the poll below; the flag checked at the top of the loop decides.
  std::stop_callback on_stop(stop, [wake_fd] {
    if (wake_fd >= 0) {
      [[maybe_unused]] ssize_t n = ::write(wake_fd, "x", 1);
    }
  });
  for (;;) {
    // A stop goes before lines that are already in the buffer.
    if (stop.stop_requested()) return Status::Stopped;
    const std::size_t nl = buf_.find('\n', pos_);
    if (dropping_) {
      // The rest of a line over the limit, skipped up to its end.
      if (nl != std::string::npos) {
        pos_ = nl + 1;
        dropping_ = false;
        continue;
      }
      // No line end yet, so all that is buffered belongs to the line being skipped.
      buf_.clear();
      pos_ = 0;
    } else if (nl != std::string::npos) {
      // The limit does not count the line end, and 0 means no limit.
      if (max_line_ == 0 || nl - pos_ <= max_line_) {
        line.assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        if (pos_ == buf_.size()) {
          buf_.clear();
          pos_ = 0;
        }
        return Status::Line;
      }
      // Nothing is consumed, so further calls meet the same line and give TooLong again.
      if (over_limit_ == OverLimit::Stop) return Status::TooLong;
      pos_ = nl + 1;
      continue;
    } else if (max_line_ > 0 && buf_.size() - pos_ > max_line_) {
      // A line that would grow past the limit goes no further.
      if (over_limit_ == OverLimit::Stop) return Status::TooLong;
      // With a limit of 10 and 12 bytes without a line end, those bytes go now and the rest as it
      // arrives, so the buffer does not grow with the line.
      buf_.clear();
      pos_ = 0;
      dropping_ = true;
    }
    if (eof_ || !fd_.is_open()) {
      // A last line without a line end still counts as a line; the call after it gives End.
      if (pos_ < buf_.size()) {
        line.assign(buf_, pos_);
        buf_.clear();
        pos_ = 0;
        return Status::Line;
      }
      return Status::End;
    }

    if (pos_ > 0) {
      // Used bytes are removed only before a read, so a chunk holding many short lines is shifted
      // once and not for each line.
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[65536];
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      throw ProcessError("cannot read the program's output: " + errnoText(errno), errno);
    }
    // The deadline matters only here, when nothing can be read: lines already waiting are given
    // even after it. A part of a line stays buffered for the next call.
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.read.get(), POLLIN, 0}};
    int ready = pollUntil(fds, wake_.read.is_open() ? 2 : 1, deadline);
    if (ready == 0) return Status::TimedOut;
    if (fds[1].revents != 0 && wake_.read.is_open()) {
      char drain[64];
      // Emptied so that an old wake-up does not keep later polls returning at once.
      while (::read(wake_.read.get(), drain, sizeof drain) > 0) {
      }
    }
  }
}

namespace {

// Reads what is there now into `into`, keeping at most `cap` bytes; closes
// the descriptor at the end of the stream.
void drainInto(Fd& fd, std::string& into, std::size_t cap, bool& capped) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      // Reading goes on past the cap and the surplus is thrown away, or the child would block on a
      // full pipe. With a cap of 100, 90 bytes held and 30 read, 10 are kept and `capped` is set.
      std::size_t room = into.size() < cap ? cap - into.size() : 0;
      std::size_t take = std::min(room, static_cast<std::size_t>(n));
      into.append(chunk, take);
      if (take < static_cast<std::size_t>(n)) capped = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    fd.Reset();  // the end, or an error that ends the stream all the same
    return;
  }
}

}  // namespace

RunResult RunProcess(const RunOptions& options) {
  RunResult result;
  SpawnOptions spawn;
  spawn.argv = options.argv;
  spawn.env = options.env;
  spawn.dir = options.dir;
  spawn.group = options.group;
  spawn.in = options.input ? Stdio::Pipe : Stdio::Null;
  spawn.out = Stdio::Pipe;
  // Merging wins when both options are set; result.err then stays empty.
  spawn.err = options.merge_stderr     ? Stdio::Stdout
              : options.capture_stderr ? Stdio::Pipe
                                       : Stdio::Null;

  Child child;
  try {
    child = Child::Spawn(spawn);
  } catch (const ProcessError& e) {
    result.start_error = e.what();
    return result;
  }
  result.started = true;
  // A timeout of zero or less means no deadline.
  const Deadline deadline =
      options.timeout.count() > 0 ? SteadyClock::now() + options.timeout : kNoDeadline;

  Fd& in = child.stdin_pipe();
  Fd& out = child.stdout_pipe();
  Fd& err = child.stderr_pipe();
  for (Fd* fd : {&in, &out, &err}) {
    if (fd->is_open()) setNonBlocking(*fd);
  }
  std::string_view pending = options.input ? std::string_view(*options.input) : "";
  // With nothing to send, the child must see the end of its input at once instead of waiting for
  // it.
  if (pending.empty()) in.Reset();
  const Fd& exit_fd = child.state_->pidfd;

  std::optional<ExitStatus> status;
  try {
    for (;;) {
      if (!status) status = child.TryWait();
      const bool reading = out.is_open() || err.is_open();
      // Output may outlast the child, as its own children can hold the pipes, so the loop reads on
      // to the end of the streams. A child that closed its output but still runs is waited for
      // below.
      if (!reading && (status || !in.is_open())) break;
      if (SteadyClock::now() >= deadline) {
        if (!status) {
          result.timed_out = true;
          child.Kill(SIGKILL);
        } else {
          // The child itself ended in time, so its status stands and only the output is
          // incomplete.
          result.output_cut = reading;
        }
        // What the child started may hold the pipes; it goes too when it
        // is in the child's own group.
        if (options.group != ProcessGroup::Same) child.KillGroup(SIGKILL);
        break;
      }

      pollfd fds[4];
      nfds_t n = 0;
      // Closed streams take no slot, so each position is noted; -1 means not polled this time.
      int out_i = -1, err_i = -1, in_i = -1;
      if (out.is_open()) {
        out_i = static_cast<int>(n);
        fds[n++] = {out.get(), POLLIN, 0};
      }
      if (err.is_open()) {
        err_i = static_cast<int>(n);
        fds[n++] = {err.get(), POLLIN, 0};
      }
      if (in.is_open()) {
        in_i = static_cast<int>(n);
        fds[n++] = {in.get(), POLLOUT, 0};
      }
      // Wakes the loop when the child ends while its pipes stay open. Left out once the status is
      // known: it would stay readable and keep the loop spinning.
      if (!status && exit_fd.is_open()) fds[n++] = {exit_fd.get(), POLLIN, 0};
      // Without a pid descriptor the end of the child is only seen by looking.
      const int cap_ms = (!status && !exit_fd.is_open()) ? 10 : -1;
      // The cap or the deadline ran out; the top of the loop finds out which.
      if (pollUntil(fds, n, deadline, cap_ms) == 0) continue;

      // A reader that is gone shows as an error event, not as room to write. The write then fails,
      // the reason is kept, and output is still collected.
      if (in_i >= 0 && fds[in_i].revents != 0) {
        ssize_t w = ::write(in.get(), pending.data(), std::min<std::size_t>(pending.size(), 65536));
        if (w > 0) {
          pending.remove_prefix(static_cast<std::size_t>(w));
          if (pending.empty()) in.Reset();
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          result.input_error = errnoText(errno);
          in.Reset();
        }
      }
      if (out_i >= 0 && fds[out_i].revents != 0) {
        drainInto(out, result.out, options.max_output, result.out_capped);
      }
      if (err_i >= 0 && fds[err_i].revents != 0) {
        drainInto(err, result.err, options.max_output, result.err_capped);
      }
    }
  } catch (const ProcessError&) {
    child.Kill(SIGKILL);  // poll itself failed: give up on the child
  }

  // What was written before the end is still welcome.
  if (out.is_open()) drainInto(out, result.out, options.max_output, result.out_capped);
  // The descriptors are non-blocking, so this takes what is there and does not wait for others who
  // hold the pipes.
  if (err.is_open()) drainInto(err, result.err, options.max_output, result.err_capped);
  if (in.is_open() && !pending.empty() && result.input_error.empty()) {
    result.input_error = "the program ended before reading all its input";
  }
  // Closed before the wait: a child still reading sees the end of its input, and one still writing
  // gets an error instead of blocking on a full pipe.
  in.Reset();
  out.Reset();
  err.Reset();
  if (!status) {
    // Also reached after a kill in the loop, when the child may not be gone yet. The last wait has
    // no deadline because SIGKILL cannot be caught or ignored.
    status = child.WaitUntil(deadline);
    if (!status) {
      result.timed_out = true;
      child.Kill(SIGKILL);
      if (options.group != ProcessGroup::Same) child.KillGroup(SIGKILL);
      status = child.Wait();
    }
  }
  result.status = *status;
  return result;
}

}  // namespace orvi::base
