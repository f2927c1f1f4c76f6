#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvi::base {

// Child processes: argument vectors only (never a shell), close-on-exec on
// every descriptor we make, and every time limit given by the caller.

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// No deadline at all.
inline constexpr Deadline kNoDeadline = Deadline::max();

// A child could not be started, or a pipe to or from it failed. code() is
// the errno value behind it.
class ProcessError : public orvi::Error {
 public:
  ProcessError(const std::string& message, int code) : orvi::Error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Sets SIGPIPE to "ignore" for the whole process, so that writing to a child
// that has gone reports EPIPE instead of ending us. Programs call it first
// thing in main; Child::Spawn calls it too. Idempotent and thread-safe.
void IgnoreSigpipe();

// An owned file descriptor, closed on destruction. Movable, not copyable.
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
  bool is_open() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor (if open).
  void Reset();

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// A pipe whose ends are close-on-exec and never take the numbers 0 to 2 (so
// they cannot collide with the standard streams being set up for a child).
// Throws ProcessError.
Pipe MakePipe();

// Writes all of `data`, waiting as needed. A reader that has gone gives
// ProcessError with code EPIPE (never a signal). Throws ProcessError.
void WriteAll(const Fd& fd, std::string_view data);

// What a child's standard stream is connected to.
enum class Stdio {
  Null,     // /dev/null
  Inherit,  // the same stream as ours
  Pipe,     // a pipe whose other end the Child holds
  Stdout,   // standard error only: wherever standard output goes, interleaved
};

// Which process group a child runs in.
enum class ProcessGroup {
  Same,        // ours
  New,         // a new group that the child leads (killable as a whole)
  NewSession,  // a new session and group, detached from our terminal
};

struct SpawnOptions {
  // argv[0] is the program: a name with a "/" is used as it stands (relative
  // to `dir` when relative); a bare name is searched along our PATH, never in
  // the current folder.
  std::vector<std::string> argv{};
  // NAME=value entries; std::nullopt passes our own environment. Repeated
  // names are reduced to their last entry (see DedupEnv).
  std::optional<std::vector<std::string>> env{};
  // Working folder of the child; empty keeps ours.
  std::string dir{};
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
  ProcessGroup group = ProcessGroup::Same;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // the exit code, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it, else 0

  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3" or "signal: killed".
  std::string Describe() const;
};

struct RunOptions;
struct RunResult;
RunResult RunProcess(const RunOptions& options);

// A started child process. The destructor kills (SIGKILL) and reaps a child
// that is still running; call Release() for one that must outlive us.
// Thread rule: Wait, WaitUntil, TryWait, Kill and KillGroup may be called from
// several threads at once; moving and destroying need exclusive use.
class Child {
 public:
  // Starts the program with a clean signal mask, default signal dispositions,
  // and no descriptor above 2 of ours. Throws ProcessError (message like
  // `cannot start "agy": no such program on PATH`).
  static Child Spawn(const SpawnOptions& options);

  Child();  // no process
  ~Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // False for a default-made, moved-from or released Child.
  bool started() const;
  pid_t pid() const;

  // Our ends of the pipes asked for in SpawnOptions (else not open). Move or
  // reset them as needed; closing stdin_pipe() ends the child's input.
  Fd& stdin_pipe() { return in_; }
  Fd& stdout_pipe() { return out_; }
  Fd& stderr_pipe() { return err_; }

  // Waits for the child to end and reaps it; later calls give the same (for
  // no process: code -1).
  ExitStatus Wait();
  // As Wait, but gives std::nullopt when the deadline passes first.
  std::optional<ExitStatus> WaitUntil(Deadline deadline);
  // As Wait, without waiting.
  std::optional<ExitStatus> TryWait() { return WaitUntil(Deadline::min()); }

  // Sends a signal to the child alone; nothing once it has been reaped.
  void Kill(int signal = SIGKILL) noexcept;
  // Sends a signal to the child's whole process group (what it started
  // included), also after the child itself has ended; only for a child
  // spawned with a group of its own, otherwise the same as Kill.
  void KillGroup(int signal = SIGKILL) noexcept;

  // Forgets the child without killing or reaping it and gives its pid.
  pid_t Release();

 private:
  friend RunResult RunProcess(const RunOptions& options);
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  Fd in_;
  Fd out_;
  Fd err_;
};

// The file that a bare program name starts: the first executable regular
// file NAME along our PATH (empty and relative entries skipped). A name with
// a "/" is given back when it names an executable file. std::nullopt when
// nothing is found.
std::optional<std::string> FindProgram(std::string_view name);

// The environment reduced to one entry per name, the last one, kept at its
// own position. Names compare exactly, except PATH and names beginning with
// "npm_config_", which compare without regard to ASCII letter case (npm
// reads its variables in any case). Entries without "=" are dropped.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

// This process's environment as NAME=value entries, in order.
std::vector<std::string> CurrentEnv();

// Reads a pipe line by line. Lines end at "\n" (which is removed); a last
// piece without one is a line too. Lines may be of any length, unless a
// limit is given: a line longer than `max_line` bytes then either ends the
// reading (TooLong) or is read through to its end and dropped, as
// `over_limit` says; either way what a child prints cannot grow our memory.
// Thread rule: one thread at a time.
class LineReader {
 public:
  // What becomes of a line over the limit.
  enum class OverLimit {
    Stop,  // Next gives TooLong, then nothing more
    Drop,  // the line is skipped and reading goes on
  };

  // `max_line` 0 sets no limit.
  explicit LineReader(Fd fd, std::size_t max_line = 0, OverLimit over_limit = OverLimit::Stop);

  enum class Status {
    Line,      // `line` holds the next line
    End,       // the writers have all closed the pipe
    TimedOut,  // the deadline passed first (the reader may be used again)
    Stopped,   // a stop was requested (through the token)
    TooLong,   // with OverLimit::Stop: the next line is over the limit
  };

  // The next line. Ends at the deadline or on a stop request even while
  // something still holds the pipe open. Throws ProcessError when reading
  // fails.
  Status Next(std::string& line, Deadline deadline = kNoDeadline, std::stop_token stop = {});

 private:
  Fd fd_;
  Pipe wake_;  // written to by a stop request
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  std::size_t max_line_ = 0;  // 0: no limit
  OverLimit over_limit_;
  bool dropping_ = false;  // inside a line over the limit
};

struct RunOptions {
  std::vector<std::string> argv{};
  std::optional<std::vector<std::string>> env{};  // as in SpawnOptions
  std::string dir{};
  ProcessGroup group = ProcessGroup::Same;
  // Written to standard input, which is then closed; std::nullopt gives the
  // child /dev/null.
  std::optional<std::string> input{};
  bool capture_stderr = true;  // else standard error goes to /dev/null
  // Standard error goes into `out` with standard output, in the order the
  // child wrote them (capture_stderr is then not looked at; `err` stays empty).
  bool merge_stderr = false;
  // Zero means none. At the limit the child is killed (its group too when it
  // has one of its own) and reading stops, even while something the child
  // started still holds its output open.
  std::chrono::milliseconds timeout{0};
  // Bytes kept of each of standard output and error; the rest is read and
  // dropped, so the child never blocks on a full pipe.
  std::size_t max_output = 16 * 1024 * 1024;
};

struct RunResult {
  bool started = false;
  std::string start_error;  // why it could not be started, when !started
  ExitStatus status;        // how it ended, when started
  bool timed_out = false;   // still running at the limit, and killed there
  // The child ended but its output was still held open at the limit (by
  // something it started), so reading stopped there.
  bool output_cut = false;
  std::string out;
  std::string err;
  bool out_capped = false;  // more than max_output bytes came
  bool err_capped = false;
  std::string input_error;  // writing the input failed (the child did not read it all)

  bool Success() const { return started && !timed_out && status.Success(); }
};

// Starts the program, writes its input while reading its output and error
// (all at once, so neither side blocks the other), and waits for it to end
// within the limit. Never throws: a start failure is in the result.
RunResult RunProcess(const RunOptions& options);

}  // namespace orvi::base
