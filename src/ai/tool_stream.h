#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace orvi::ai {

// One run of a local agent tool whose standard output is read line by line
// while it works. Runs share nothing; each blocks its calling thread.

// Bytes of the tool's standard error kept; the rest is read and dropped.
inline constexpr std::size_t kMaxToolStderr = 1 << 20;

// The longest line of a tool's standard output, and the most of it one run
// may write; past either the run fails and the tool is ended.
inline constexpr std::size_t kMaxToolLine = std::size_t{32} << 20;
inline constexpr std::size_t kMaxToolOutput = std::size_t{128} << 20;

// How long the output is still read after the tool itself has exited.
inline constexpr std::chrono::milliseconds kToolOutputGrace{std::chrono::seconds(2)};

struct ToolStreamRequest {
  std::vector<std::string> argv;  // the program first
  std::vector<std::string> env;   // NAME=value entries
  // Written to standard input on a thread of its own, which then closes it;
  // std::nullopt gives the child an empty input.
  std::optional<std::string> input;
  // At the deadline the child is killed and reading stops.
  base::Deadline deadline = base::kNoDeadline;
  // Once the child has exited, what it wrote is read and then, this long
  // after its exit, reading stops even while something it started still
  // holds standard output open.
  std::chrono::milliseconds output_grace = kToolOutputGrace;
  std::size_t max_line = kMaxToolLine;
  std::size_t max_output = kMaxToolOutput;
};

// How the run ended. The child has always been reaped.
struct ToolStreamEnd {
  base::ExitStatus status;
  bool timed_out = false;   // still running at the deadline, and killed there
  std::string stderr_text;  // at most kMaxToolStderr bytes of standard error
  // Reading standard output failed, or the output passed its limits; the
  // child was killed.
  std::string read_error;
};

// Whether a start failed for want of a pipe to the child: pipes fail only
// when no file descriptor is left (EMFILE, ENFILE), which a start that got
// its pipes then meets no differently.
bool isPipeFailure(const base::ProcessError& e);

// Starts the program in our working folder and calls `on_line` on the calling
// thread with each line of its standard output (without the line feed) as it
// arrives, until the output ends, the output grace after the child's exit is
// over, the deadline passes or reading fails; then waits for the child (until
// the deadline, killing it there; what it started is left alone). Standard
// error is drained at the same time. A child is never signalled once reaped.
// Throws base::ProcessError when the child cannot be started; an exception of
// `on_line` kills and reaps the child and passes on.
ToolStreamEnd RunToolStream(const ToolStreamRequest& request,
                            const std::function<void(const std::string& line)>& on_line);

}  // namespace orvi::ai
