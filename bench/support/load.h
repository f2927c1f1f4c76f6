#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace orvi::bench {

// One keep-alive client connection to 127.0.0.1 that sends the same GET
// again and again and reads each reply whole (Content-Length framing only,
// as the service's JSON replies are framed). Lean on purpose, so that what
// a figure shows is the server's cost. Failures throw std::runtime_error.
class Client {
 public:
  Client(int port, const std::string& target);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request and its reply; returns the status. The body is in body().
  int Get();
  const std::string& body() const { return body_; }

 private:
  int fd_ = -1;
  std::string request_;
  std::string buf_;
  std::string body_;
};

// What a run of requests gave.
struct Load {
  double seconds = 0;
  std::size_t requests = 0;
  std::vector<double> latency_us;  // sorted
  std::size_t reply_bytes = 0;

  double PerSecond() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
  double LatencyUs(double quantile) const;
};

// GET `target` from `connections` connections at once, each on a thread of
// its own, for about `duration`. A reply other than 200 throws.
Load RunLoad(int port, const std::string& target, int connections,
             std::chrono::milliseconds duration);

// One of the servers compared in a run.
struct Subject {
  int port = 0;
  std::string target;
};

// Runs each subject for `phase` in turn, `rounds` times over (A B C A B C
// ...), so that a drift of the machine's speed touches all alike, and gives
// each subject's median phase (by requests per second).
std::vector<Load> ComparePhases(const std::vector<Subject>& subjects, int connections,
                                std::chrono::milliseconds phase, int rounds);

// The median of `values` (0 when empty).
double Median(std::vector<double> values);

}  // namespace orvi::bench
