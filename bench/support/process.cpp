/*
 * Times whole programs from start to exit, one at a time or as alternating pairs. TimeProcess
 * finds the program, builds its argument and environment arrays, spawns it and waits; a failed
 * start or exit throws, so no failed run enters a figure. TimePair calls it in turn for both
 * commands and reduces the times with Median.
 */
#include "support/process.h"

#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/load.h"

extern char** environ;

namespace orvi::bench {
namespace {

// The result points into words, so words must stay alive and unchanged until the spawn; the
// closing null pointer marks the end of the array.
std::vector<char*> pointers(const std::vector<std::string>& words) {
  std::vector<char*> out;
  for (const std::string& w : words) out.push_back(const_cast<char*>(w.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string FindOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t from = 0;
  while (from <= dirs.size()) {
    std::size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    const std::string candidate = dirs.substr(from, to - from) + "/" + name;
    struct stat st {};
    // A directory can carry the execute bit too, hence the check for a regular file.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    from = to + 1;
  }
  return "";
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // The = is part of the match, so an extra HOME=... replaces HOME but leaves HOME_DIR alone.
    for (const std::string& x : extra) replaced = replaced || x.rfind(name + "=", 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

double TimeProcess(const Command& command) {
  const std::string program = FindOnPath(command.argv.at(0));
  if (program.empty()) throw std::runtime_error(command.argv[0] + " is not on PATH");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::vector<std::string> env = command.env.empty() ? EnvironmentWith({}) : command.env;
  std::vector<char*> argv = pointers(command.argv);
  std::vector<char*> envp = pointers(env);
  // The clock starts after the search and the array building, so they are not counted.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  int status = 0;
  // waitpid returns early when a signal interrupts it, so it is called again.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(program + " did not exit with 0");
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// The first run of each warms the caches. With a at 10, 20, 12 and b at 5, 10, 4 the ratio is 2,
// the median of 2, 2, 3, where the two medians alone would give 12 / 5 = 2.4.
Paired TimePair(const Command& a, const Command& b, int runs) {
  TimeProcess(a);
  TimeProcess(b);
  std::vector<double> as, bs, ratios;
  for (int i = 0; i < runs; ++i) {
    const double ta = TimeProcess(a);
    const double tb = TimeProcess(b);
    as.push_back(ta);
    bs.push_back(tb);
    ratios.push_back(ta / tb);
  }
  return {Median(as), Median(bs), Median(ratios)};
}

}  // namespace orvi::bench
