#include "ai/agy_child.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "ai/tool_stream.h"
#include "base/log.h"
#include "base/text.h"

namespace orvi::ai {
namespace {

std::string errnoText(int err) {
  const char* text = ::strerrordesc_np(err);
  return text != nullptr ? text : "error " + std::to_string(err);
}

}  // namespace

void SyncedBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (max_ > 0 && buf_.size() > max_) return;
  buf_.append(data);
}

std::string SyncedBuffer::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

bool LineQueue::Push(std::string line, std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [this] { return abandoned_ || lines_.size() < kCapacity; });
  if (abandoned_ || stop.stop_requested()) return false;
  lines_.push_back(std::move(line));
  cv_.notify_all();
  return true;
}

void LineQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void LineQueue::Abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  lines_.clear();
  cv_.notify_all();
}

LineQueue::Status LineQueue::Next(std::string& line, base::Deadline deadline,
                                  std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, stop, deadline, [this] { return !lines_.empty() || closed_ || abandoned_; });
  if (stop.stop_requested()) return Status::Stopped;
  if (!lines_.empty()) {
    line = std::move(lines_.front());
    lines_.pop_front();
    cv_.notify_all();
    return Status::Line;
  }
  if (closed_ || abandoned_) return Status::Closed;
  return Status::TimedOut;
}

std::unique_ptr<AgyChild> AgyChild::Start(const std::vector<std::string>& argv,
                                          std::vector<std::string> env) {
  base::SpawnOptions spawn;
  spawn.argv = argv;
  spawn.env = std::move(env);
  spawn.in = base::Stdio::Pipe;
  spawn.out = base::Stdio::Pipe;
  spawn.err = base::Stdio::Pipe;
  // A group of its own, so that stopping it also ends what it started (MCP
  // servers), which would otherwise hold its output open.
  spawn.group = base::ProcessGroup::New;
  return std::make_unique<AgyChild>(base::Child::Spawn(spawn));
}

AgyChild::AgyChild(base::Child child) : child_(std::move(child)) {
  input_ = std::move(child_.stdin_pipe());
  if (input_.is_open()) {
    // Writes wait in poll() with the turn's deadline, never in write() itself.
    int flags = ::fcntl(input_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(input_.get(), F_SETFL, flags | O_NONBLOCK);
  }
  std::promise<void> stderr_done;
  stderr_done_ = stderr_done.get_future();

  // Neither reader lets an exception out of its thread: a read error ends
  // the stream like its end does.
  out_reader_ =
      std::jthread([this, reader = base::LineReader(std::move(child_.stdout_pipe()), kMaxToolLine)](
                       std::stop_token stop) mutable {
        try {
          std::string line;
          base::LineReader::Status status = base::LineReader::Status::Line;
          while ((status = reader.Next(line, base::kNoDeadline, stop)) ==
                 base::LineReader::Status::Line) {
            std::string trimmed = base::TrimSpace(line);
            if (trimmed.empty()) continue;
            // Abandoned: nobody reads this child any more, so its lines go.
            if (!lines_.Push(std::move(trimmed), stop)) break;
          }
          // The turn waiting for lines sees their end, as for a worker that died.
          if (status == base::LineReader::Status::TooLong) {
            base::LogLine("agy worker", "an output line is longer than 32 MiB; reading stopped");
          }
        } catch (...) {
          // The turn waiting for lines sees their end and reports it.
          base::LogCaught("agy worker: reading its output");
        }
        lines_.Close();
      });
  err_reader_ = std::jthread([this, reader = base::LineReader(std::move(child_.stderr_pipe())),
                              done = std::move(stderr_done)](std::stop_token stop) mutable {
    try {
      std::string line;
      while (reader.Next(line, base::kNoDeadline, stop) == base::LineReader::Status::Line) {
        stderr_.Write(line + "\n");
      }
    } catch (...) {
      // Standard error stays as read so far.
      base::LogCaught("agy worker: reading its standard error");
    }
    done.set_value();
  });
}

AgyChild::~AgyChild() {
  Stop(std::chrono::milliseconds(0));
}

AgyChild::WriteStatus AgyChild::Write(std::string_view data, base::Deadline deadline,
                                      std::string& error) {
  if (!input_.is_open()) {
    error = errnoText(EPIPE);
    return WriteStatus::Failed;
  }
  while (!data.empty()) {
    ssize_t n = ::write(input_.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const auto now = base::SteadyClock::now();
      if (now >= deadline) return WriteStatus::TimedOut;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd p{input_.get(), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30))) < 0 &&
          errno != EINTR) {
        error = errnoText(errno);
        return WriteStatus::Failed;
      }
      continue;
    }
    error = errnoText(n < 0 ? errno : EIO);
    return WriteStatus::Failed;
  }
  return WriteStatus::Done;
}

std::string AgyChild::Stop(std::chrono::milliseconds drain) {
  if (!stopped_) {
    stopped_ = true;
    input_.Reset();
    lines_.Abandon();
    // The group first, while the child (at worst a zombie) still holds its id.
    child_.KillGroup(SIGKILL);
    try {
      child_.Wait();
    } catch (...) {
      // poll() itself failed; the Child's destructor reaps it in the end.
    }
    // Both readers end at a stop request even while something the child
    // started still holds the pipes open.
    if (out_reader_.joinable()) {
      out_reader_.request_stop();
      out_reader_.join();
    }
    if (stderr_done_.valid()) stderr_done_.wait_for(drain);
    if (err_reader_.joinable()) {
      err_reader_.request_stop();
      err_reader_.join();
    }
  }
  return base::TrimSpace(stderr_.String());
}

}  // namespace orvi::ai
