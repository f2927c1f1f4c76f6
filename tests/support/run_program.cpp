/*
 * Starts child programs for the tests through base::RunProcess and finds the orvi binary to start.
 * RunProgram lays the caller's changes over the current environment, passes the options on and
 * copies the outcome into a ProgramResult. A child that starts and then fails is reported in that
 * result; an exception is thrown here just for a failed start.
 */
#include "support/run_program.h"

#include <cstdlib>
#include <stdexcept>

#include "base/process.h"

namespace orvi::testing {

ProgramResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  // The child gets the test process's environment with the changes applied.
  std::map<std::string, std::string> env;
  for (const std::string& entry : base::CurrentEnv()) {
    const auto eq = entry.find('=');
    // The first '=' splits the entry, so "A=b=c" gives the name "A" and the value "b=c".
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);

  base::RunOptions run;
  run.argv = argv;
  run.env = std::move(entries);
  run.group = base::ProcessGroup::New;
  run.input = options.stdin_text;
  run.timeout = options.timeout;
  run.max_output = 256 * 1024 * 1024;
  base::RunResult r = base::RunProcess(run);
  if (!r.started) throw std::runtime_error(r.start_error);

  ProgramResult result;
  result.exit_status = r.status.code;
  result.term_signal = r.status.signal;
  result.timed_out = r.timed_out;
  result.out = std::move(r.out);
  result.err = std::move(r.err);
  return result;
}

std::string OrviBinary() {
  const char* dir = std::getenv("ORVI_TEST_BIN_DIR");
  // An empty value counts as unset; otherwise the path would become "/orvi".
  if (dir == nullptr || *dir == '\0') {
    throw std::runtime_error("ORVI_TEST_BIN_DIR is not set (run the tests through ctest)");
  }
  return std::string(dir) + "/orvi";
}

}  // namespace orvi::testing
