#pragma once

#include <string>
#include <vector>

namespace orvi::bench {

// A program to start: its argument vector (the first word found on PATH
// when it has no slash) and its environment ("NAME=value").
struct Command {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

// Starts `command` with standard input and output on /dev/null and waits for
// it; returns the wall time in milliseconds from the start to its end.
// Throws std::runtime_error when it cannot start or does not exit with 0.
double TimeProcess(const Command& command);

// Runs `a` and `b` in turn `runs` times each (A B A B ..., after one of each
// not counted) and gives their medians and the median of the ratios A/B
// taken pair by pair, which stays fair when the machine's speed drifts.
struct Paired {
  double a_ms = 0;
  double b_ms = 0;
  double ratio = 0;
};
Paired TimePair(const Command& a, const Command& b, int runs);

// The environment of this process, with `extra` ("NAME=value") put over it.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra);

// The full path of a program found on PATH; "" when there is none.
std::string FindOnPath(const std::string& name);

}  // namespace orvi::bench
