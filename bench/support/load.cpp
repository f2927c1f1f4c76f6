/*
 * Measures how fast a local HTTP server answers a repeated GET, and picks the typical run out of
 * several. RunLoad opens a Client per connection, releases one thread for each at the same moment,
 * and merges their private latency lists into one sorted Load once they have joined. ComparePhases
 * calls it for each subject in alternating rounds and keeps the median run.
 */
#include "support/load.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace orvi::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The value of a header in a reply head, matched without regard to case.
std::string headerValue(std::string_view head, std::string_view name) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    // Later lines leave even fewer characters, so none can match; stopping also keeps the reads
    // below in bounds.
    if (head.size() - at < name.size() + 1) break;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(head[at + i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (!same || head[at + name.size()] != ':') continue;
    std::size_t from = at + name.size() + 1;
    while (from < head.size() && head[from] == ' ') ++from;
    // The last header has no line break after it in head; find then gives npos, and substr stops
    // at the end.
    return std::string(head.substr(from, head.find("\r\n", from) - from));
  }
  return "";
}

}  // namespace

Client::Client(int port, const std::string& target) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  request_ = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

int Client::Get() {
  // send may take only part of the request, so the rest goes out in further turns. MSG_NOSIGNAL
  // turns a closed peer into an error in place of a SIGPIPE that would end the process.
  for (std::size_t sent = 0; sent < request_.size();) {
    const ssize_t n = ::send(fd_, request_.data() + sent, request_.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
  std::size_t head_end;
  char chunk[64 * 1024];
  while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed before a reply");
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
  // A view into buf_, valid only until buf_ is assigned below.
  const std::string_view head(buf_.data(), head_end);
  const int status = std::atoi(buf_.c_str() + buf_.find(' ') + 1);
  // The leading 0 makes a missing header read as length 0, while 512 becomes 0512, still 512 in
  // base 10.
  const std::size_t length = std::stoull("0" + headerValue(head, "Content-Length"));
  body_.clear();
  body_.reserve(length);
  body_.append(buf_, head_end + 4, std::string::npos);
  while (body_.size() < length) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed inside a reply");
    body_.append(chunk, static_cast<std::size_t>(n));
  }
  // Whatever came after this reply belongs to the next one.
  const std::size_t extra = body_.size() - length;
  // These bytes are saved before resize cuts them off: with a length of 10 and 13 bytes read, 3
  // move to buf_.
  buf_.assign(body_, length, extra);
  body_.resize(length);
  return status;
}

// With 200 samples a quantile of 0.99 picks index 198; 1.0 would give 200 and is held to 199.
double Load::LatencyUs(double quantile) const {
  if (latency_us.empty()) return 0;
  const auto at = static_cast<std::size_t>(quantile * static_cast<double>(latency_us.size()));
  return latency_us[std::min(latency_us.size() - 1, at)];
}

Load RunLoad(int port, const std::string& target, int connections,
             std::chrono::milliseconds duration) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < connections; ++i) clients.push_back(std::make_unique<Client>(port, target));
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> bytes{0};
  Clock::time_point start;
  {
    // Leaving this block joins the threads, so the code after it can read their results without
    // locks.
    std::vector<std::jthread> threads;
    for (int i = 0; i < connections; ++i) {
      threads.emplace_back([&, i] {
        Client& client = *clients[static_cast<std::size_t>(i)];
        std::vector<double>& mine = latencies[static_cast<std::size_t>(i)];
        ++ready;
        while (!go.load()) std::this_thread::yield();
        const auto deadline = start + duration;
        try {
          // The deadline is checked between requests, so the last one may end past it; seconds is
          // therefore measured, not taken from duration.
          for (auto t = Clock::now(); t < deadline;) {
            if (client.Get() != 200) throw std::runtime_error("status other than 200");
            const auto done = Clock::now();
            mine.push_back(std::chrono::duration<double, std::micro>(done - t).count());
            t = done;
          }
          bytes = client.body().size();
        } catch (const std::exception&) {
          // An exception leaving a thread would end the program, so a flag carries the failure to
          // the caller's thread.
          failed = true;
        }
      });
    }
    while (ready.load() < connections) std::this_thread::yield();
    // start must be set before go, since the threads read it as soon as they see go.
    start = Clock::now();
    go = true;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) throw std::runtime_error("a request to " + target + " failed");
  Load load;
  load.seconds = seconds;
  load.reply_bytes = bytes;
  for (const auto& mine : latencies) {
    load.requests += mine.size();
    load.latency_us.insert(load.latency_us.end(), mine.begin(), mine.end());
  }
  std::sort(load.latency_us.begin(), load.latency_us.end());
  return load;
}

std::vector<Load> ComparePhases(const std::vector<Subject>& subjects, int connections,
                                std::chrono::milliseconds phase, int rounds) {
  std::vector<std::vector<Load>> runs(subjects.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t s = 0; s < subjects.size(); ++s) {
      runs[s].push_back(RunLoad(subjects[s].port, subjects[s].target, connections, phase));
    }
  }
  std::vector<Load> medians;
  for (auto& mine : runs) {
    std::sort(mine.begin(), mine.end(),
              [](const Load& a, const Load& b) { return a.PerSecond() < b.PerSecond(); });
    // Rates of 900, 1000 and 950 give the run at 950. The whole Load is kept, so its latencies
    // belong to its rate. rounds must be at least 1.
    medians.push_back(std::move(mine[mine.size() / 2]));
  }
  return medians;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // An even count gives the upper middle value: 1, 2, 3, 4 gives 3.
  return values[values.size() / 2];
}

}  // namespace orvi::bench
