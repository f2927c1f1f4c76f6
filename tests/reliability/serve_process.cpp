/*
 * Runs the service binary as a child process whose output a background thread collects, and sends
 * single requests to it. The constructor spawns the child and starts the thread, WaitHealthy tells
 * when requests can be sent, and Stop or KillHard ends the child before joining the thread. The
 * collected text is shared with that thread, so both sides take the mutex.
 */
#include "serve_process.h"

#include <csignal>
#include <unistd.h>

#include "base/time.h"
#include "orvi/service_helpers.h"
#include "support/http_client.h"
#include "support/run_program.h"

namespace orvi::reliability {

namespace {
std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Splits at the first "=", so a value may hold more of them: "A=b=c" is A with "b=c".
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}
}  // namespace

ServeProcess::ServeProcess(int port, const std::map<std::string, std::optional<std::string>>& env)
    : port_(port) {
  base::SpawnOptions options;
  options.argv = {testing::OrviBinary(), "serve", "--port", std::to_string(port)};
  options.env = environmentWith(env);
  options.out = base::Stdio::Pipe;
  options.err = base::Stdio::Stdout;
  child_ = base::Child::Spawn(options);
  // Reads all the time, because a full pipe would block the child. The thread owns the released
  // descriptor and closes it.
  drain_ = std::jthread([this, fd = child_.stdout_pipe().Release()] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      // Zero means that the last write end is closed, so a grandchild that inherited the pipe can
      // keep this loop going.
      if (n <= 0) break;
      // Locked only after the read, so Output() never waits on a silent child.
      std::lock_guard lock(mu_);
      output_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
}

ServeProcess::~ServeProcess() {
  if (!child_.TryWait()) KillHard();
}

bool ServeProcess::WaitHealthy() {
  // An exit ends the wait early, and the check after it turns that case into false.
  return cli::service_testing::WaitFor(
             [&] {
               return cli::service_testing::HealthStatus(port_) == 200 ||
                      child_.TryWait().has_value();
             },
             std::chrono::seconds(60)) &&
         !child_.TryWait().has_value();
}

void ServeProcess::KillHard() {
  child_.Kill(SIGKILL);
  child_.Wait();
  if (drain_.joinable()) drain_.join();
}

bool ServeProcess::Stop() {
  ::kill(child_.pid(), SIGTERM);
  auto status = child_.WaitUntil(base::SteadyClock::now() + std::chrono::seconds(20));
  if (!status) {
    child_.Kill(SIGKILL);
    status = child_.Wait();
  }
  // Joined before returning, so that Output() then holds everything the child wrote.
  if (drain_.joinable()) drain_.join();
  return status->Success();
}

std::string ServeProcess::Output() {
  std::lock_guard lock(mu_);
  return output_;
}

Answer Request(int port, const std::string& method, const std::string& target,
               const std::optional<std::string>& json) {
  testing::HttpRequest request;
  request.method = method;
  request.target = target;
  if (json) {
    request.headers = {{"Content-Type", "application/json"}};
    request.body = *json;
  }
  // A refused or broken connection becomes a status to check, at the cost of the exception's
  // message.
  try {
    const testing::HttpReply reply = testing::Fetch(port, request);
    return {reply.status, reply.body};
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace orvi::reliability
