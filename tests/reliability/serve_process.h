#pragma once

// The real `orvi serve` as a child process on a port kept for the test, with
// everything it writes collected.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace orvi::reliability {

class ServeProcess {
 public:
  // Starts `orvi serve --port <port>` with our environment changed by `env`
  // (std::nullopt removes a variable).
  ServeProcess(int port, const std::map<std::string, std::optional<std::string>>& env = {});
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  pid_t pid() const { return child_.pid(); }
  // Waits until the health probe answers 200; false when the child ended
  // first or the time ran out.
  bool WaitHealthy();
  // SIGKILL, then waits for the end.
  void KillHard();
  // SIGTERM, then waits for the end (SIGKILL after 20 s); whether it ended cleanly.
  bool Stop();
  // What it wrote to standard output and error so far.
  std::string Output();

 private:
  int port_;
  base::Child child_;
  std::mutex mu_;
  std::string output_;
  std::jthread drain_;
};

// The status and body of one request to the port; status 0 when nothing answered.
struct Answer {
  int status = 0;
  std::string body;
};
Answer Request(int port, const std::string& method, const std::string& target,
               const std::optional<std::string>& json = std::nullopt);

}  // namespace orvi::reliability
