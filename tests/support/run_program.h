#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvi::testing {

struct RunOptions {
  // Changes to the test process's environment for the child: a value sets the
  // variable, std::nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Written to the child's standard input, which is then closed; without it the
  // child reads from /dev/null.
  std::optional<std::string> stdin_text;
  // After this the child's process group is killed and the result says so.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

struct ProgramResult {
  // The exit status; -1 when the child was ended by a signal.
  int exit_status = -1;
  // The signal that ended the child, else 0.
  int term_signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH when it holds no slash) with the given
// arguments, never through a shell, in a process group of its own, and
// collects its standard output and error until it ends. Throws
// std::runtime_error when the program cannot be started.
ProgramResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// The orvi binary of this build: $ORVI_TEST_BIN_DIR/orvi. Throws
// std::runtime_error when ORVI_TEST_BIN_DIR is not set.
std::string OrviBinary();

}  // namespace orvi::testing
