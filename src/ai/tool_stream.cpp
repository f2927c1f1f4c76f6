#include "ai/tool_stream.h"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <utility>

#include "base/log.h"
#include "mcpclient/tool_launch.h"

namespace orvi::ai {
namespace {

void setNonBlocking(const base::Fd& fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

// A pipe that a stop request writes to, so that a thread waiting in poll()
// for a child's pipe wakes up when it is asked to end.
class StopWake {
 public:
  explicit StopWake(std::stop_token stop)
      : pipe_(base::MakePipe()), on_stop_(stop, [fd = pipe_.write.get()] {
          [[maybe_unused]] ssize_t n = ::write(fd, "x", 1);
        }) {
    setNonBlocking(pipe_.read);
    setNonBlocking(pipe_.write);
  }
  int fd() const { return pipe_.read.get(); }

 private:
  base::Pipe pipe_;
  std::stop_callback<std::function<void()>> on_stop_;
};

// Waits until `fd` is ready for `events` or a stop is requested; false when
// waiting failed for good.
bool waitReady(int fd, short events, const StopWake& wake) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Writes the input and closes the pipe after it. A child that has gone (or
// closed its input) ends the writing quietly; a stop request abandons it.
void writeInput(std::stop_token stop, base::Fd fd, std::string_view data) {
  try {
    setNonBlocking(fd);
    StopWake wake(stop);
    while (!data.empty()) {
      ssize_t n = ::write(fd.get(), data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (stop.stop_requested() || !waitReady(fd.get(), POLLOUT, wake)) return;
        continue;
      }
      return;  // EPIPE and the like: the child reads no more
    }
  } catch (...) {
    // The input is given up; the tool's answer says what it made of it.
    base::LogCaught("tool run: writing the prompt");
  }
}

// Reads standard error until its end, keeping the first `cap` bytes. A stop
// request (made once the child is reaped) takes what is left in the pipe and
// ends, even while something the child started still holds the pipe open.
void drainCapped(std::stop_token stop, base::Fd fd, std::string* out, std::size_t cap) {
  try {
    setNonBlocking(fd);
    StopWake wake(stop);
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        std::size_t room = cap > out->size() ? cap - out->size() : 0;
        out->append(buf, std::min(room, static_cast<std::size_t>(n)));
        continue;
      }
      if (n == 0) return;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return;
      if (stop.stop_requested() || !waitReady(fd.get(), POLLIN, wake)) return;
    }
  } catch (...) {
    // Standard error stays as read so far.
    base::LogCaught("tool run: reading standard error");
  }
}

// Waits for the child to exit, then for the grace (cut short by a stop
// request), and then ends the reading through `grace_over`. Gives up at the
// deadline, where the reader stops by itself. The child always ends before
// the run does (it exits, or the run kills it), so this never outlives it.
void watchExit(std::stop_token stop, base::Child* child, base::Deadline deadline,
               std::chrono::milliseconds grace, std::stop_source grace_over) {
  try {
    if (!child->WaitUntil(deadline)) return;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, grace, [] { return false; });
  } catch (...) {
    // Without the wait the output is read to its end or the deadline.
    base::LogCaught("tool run: waiting for the tool to exit");
    return;
  }
  grace_over.request_stop();
}

// "32 MiB", or the bytes when the size is no whole number of MiB.
std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

bool isPipeFailure(const base::ProcessError& e) {
  return e.code() == EMFILE || e.code() == ENFILE;
}

ToolStreamEnd RunToolStream(const ToolStreamRequest& request,
                            const std::function<void(const std::string& line)>& on_line) {
  base::SpawnOptions options;
  options.argv = request.argv;
  options.env = request.env;
  options.in = request.input ? base::Stdio::Pipe : base::Stdio::Null;
  options.out = base::Stdio::Pipe;
  options.err = base::Stdio::Pipe;
  // Declared before the threads: they are stopped and joined first, then the
  // child (if an exception is on its way) is killed and reaped by its owner.
  base::Child child = base::Child::Spawn(options);

  ToolStreamEnd end;
  std::string err_text;
  {
    std::jthread err_thread(drainCapped, std::move(child.stderr_pipe()), &err_text, kMaxToolStderr);
    std::jthread in_thread;
    if (request.input) {
      in_thread =
          std::jthread(writeInput, std::move(child.stdin_pipe()), std::string_view(*request.input));
    }
    // Once the child has exited, reading goes on for the grace and then
    // stops: something it started may hold its output open for good.
    std::stop_source grace_over;
    std::jthread exit_watch(watchExit, &child, request.deadline, request.output_grace, grace_over);
    base::LineReader reader(std::move(child.stdout_pipe()), request.max_line);
    std::size_t total = 0;
    try {
      std::string line;
      for (;;) {
        base::LineReader::Status status =
            reader.Next(line, request.deadline, grace_over.get_token());
        if (status == base::LineReader::Status::Line) {
          total += line.size() + 1;
          if (total > request.max_output) {
            end.read_error = "the output is larger than " + sizeText(request.max_output);
            mcpclient::KillProcessGroup(&child);
            break;
          }
          on_line(line);
          continue;
        }
        if (status == base::LineReader::Status::TooLong) {
          end.read_error = "an output line is longer than " + sizeText(request.max_line);
          mcpclient::KillProcessGroup(&child);
          break;
        }
        if (status == base::LineReader::Status::Stopped) {
          // What the child wrote before it exited is in the pipe already.
          while (reader.Next(line, base::Deadline::min()) == base::LineReader::Status::Line) {
            on_line(line);
          }
        }
        if (status == base::LineReader::Status::TimedOut && !child.TryWait()) {
          end.timed_out = true;
          mcpclient::KillProcessGroup(&child);
        }
        break;
      }
    } catch (const base::ProcessError& e) {
      end.read_error = e.what();
      mcpclient::KillProcessGroup(&child);
    } catch (...) {
      mcpclient::KillProcessGroup(&child);
      throw;
    }

    std::optional<base::ExitStatus> status = child.WaitUntil(request.deadline);
    if (!status) {
      end.timed_out = true;
      mcpclient::KillProcessGroup(&child);
      status = child.Wait();
    }
    end.status = *status;
  }  // the input and error threads are stopped and joined here
  end.stderr_text = std::move(err_text);
  return end;
}

}  // namespace orvi::ai
