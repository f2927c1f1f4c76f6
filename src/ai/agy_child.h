#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.h"

namespace orvi::ai {

// The pieces of one running agy child of the resident worker: the queue its
// output lines travel through, its standard error, and the child with its
// two reader threads.

// Text written by one thread and read by others. Once it holds more than
// `max` bytes (0: no cap) further writes are dropped, so it may pass the cap
// by one write. Thread-safe.
class SyncedBuffer {
 public:
  explicit SyncedBuffer(std::size_t max) : max_(max) {}
  void Write(std::string_view data);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  std::size_t max_;
};

// The lines of a child's output on their way from its reader thread to the
// turn that reads them, at most kCapacity at a time. Thread-safe.
class LineQueue {
 public:
  static constexpr std::size_t kCapacity = 128;

  // Adds a line, waiting while the queue is full. False (the line dropped)
  // once the queue is abandoned or `stop` is requested.
  bool Push(std::string line, std::stop_token stop);
  // No more lines will come; those queued are still read.
  void Close();
  // Nobody reads any more: queued lines are dropped and Push gives false.
  void Abandon();

  enum class Status { Line, Closed, TimedOut, Stopped };
  // The next line, or why there is none: the queue was closed (or abandoned)
  // and is empty, the deadline passed, or a stop was requested.
  Status Next(std::string& line, base::Deadline deadline, std::stop_token stop = {});

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  bool abandoned_ = false;
};

// A started agy child: its input, its output as trimmed non-empty lines in
// lines(), and its standard error (up to kStderrCap bytes). The destructor
// stops it. Thread rule: lines() may be read by one thread while another
// writes; Write and Stop need exclusive use.
class AgyChild {
 public:
  static constexpr std::size_t kStderrCap = 32768;

  // Starts the program in a process group of its own with piped standard
  // streams. Throws base::ProcessError.
  static std::unique_ptr<AgyChild> Start(const std::vector<std::string>& argv,
                                         std::vector<std::string> env);

  explicit AgyChild(base::Child child);
  ~AgyChild();
  AgyChild(const AgyChild&) = delete;
  AgyChild& operator=(const AgyChild&) = delete;

  LineQueue& lines() { return lines_; }

  enum class WriteStatus { Done, TimedOut, Failed };
  // Writes all of `data` to the child's input unless the deadline passes
  // first; a failure's reason goes to `error`.
  WriteStatus Write(std::string_view data, base::Deadline deadline, std::string& error);

  // Closes the input, abandons the line queue, kills the child's process
  // group and reaps the child, and ends both readers; the error stream is
  // read on for at most `drain` (something the child started may still hold
  // it). Returns the trimmed standard error. Later calls only return it.
  std::string Stop(std::chrono::milliseconds drain);

 private:
  base::Child child_;
  base::Fd input_;
  LineQueue lines_;
  SyncedBuffer stderr_{kStderrCap};
  std::future<void> stderr_done_;
  bool stopped_ = false;
  // Last, so that they are started after and joined before the rest.
  std::jthread out_reader_;
  std::jthread err_reader_;
};

}  // namespace orvi::ai
