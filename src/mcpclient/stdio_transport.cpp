#include "mcpclient/stdio_transport.h"

#include <algorithm>
#include <deque>
#include <errno.h>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "base/text.h"
#include "mcpclient/tool_launch.h"

namespace orvi::mcpclient {
namespace {

using base::Json;

constexpr std::size_t kErrorOutputKept = 65536;
constexpr std::size_t kMaxLineBytes = 32 * 1024 * 1024;
// Lines read ahead while a request is being written; the child waits beyond.
constexpr std::size_t kQueuedLines = 32;

enum class Op { Probe, Call };

std::string errnoText(int err) {
  const char* text = ::strerrordesc_np(err);
  return text != nullptr ? text : "error " + std::to_string(err);
}

void setNonBlocking(const base::Fd& fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

// Only the bare name counts: "npx.cmd" is not npx.
bool isNpx(const std::string& program) {
  std::size_t slash = program.rfind('/');
  std::string_view name = slash == std::string::npos ? std::string_view(program)
                                                     : std::string_view(program).substr(slash + 1);
  return base::EqualFoldAscii(name, "npx");
}

// Wakes the session's poll when the caller asks to stop.
struct Waker {
  int fd;
  void operator()() const noexcept { [[maybe_unused]] ssize_t n = ::write(fd, "x", 1); }
};

// A reply line and its JSON.
struct Reply {
  std::string text;
  Json value;
};

// One child and the JSON lines exchanged with it. A single poll loop on the
// caller's thread writes the child's input while it reads the child's output
// and error output, so that neither side can hold the other up.
class Session {
 public:
  // Starts the app's command. Throws MCPError.
  Session(const store::MCPApp& app, Op op, const CallContext& ctx, const StdioLimits& limits)
      : op_(op), grace_(limits.error_output_grace) {
    const std::string command = base::TrimSpace(app.Command);
    if (command.empty()) throw MCPError("Stdio MCP 缺少可执行命令路径（command）");
    program_ = ResolveBin(command);
    npx_ = isNpx(program_);
    deadline_ = std::min(ctx.deadline,
                         base::SteadyClock::now() + (npx_ ? limits.npx_session : limits.session));
    stop_ = ctx.stop;

    base::SpawnOptions spawn;
    spawn.argv.push_back(program_);
    spawn.argv.insert(spawn.argv.end(), app.Args.begin(), app.Args.end());
    std::vector<std::string> env = ExpandedEnv();
    for (const auto& [name, value] : app.Env) {
      std::string trimmed = base::TrimSpace(name);
      if (!trimmed.empty()) env.push_back(trimmed + "=" + value);
    }
    spawn.env = std::move(env);
    spawn.in = base::Stdio::Pipe;
    spawn.out = base::Stdio::Pipe;
    spawn.err = base::Stdio::Pipe;
    try {
      child_ = base::Child::Spawn(spawn);
    } catch (const base::ProcessError& e) {
      throw MCPError("启动 Stdio MCP 进程失败（" + program_ + "）：" + e.what());
    }
    in_ = std::move(child_.stdin_pipe());
    out_ = std::move(child_.stdout_pipe());
    err_ = std::move(child_.stderr_pipe());
    for (const base::Fd* fd : {&in_, &out_, &err_}) setNonBlocking(*fd);
    if (stop_.stop_possible()) {
      try {
        wake_ = base::MakePipe();
      } catch (const base::ProcessError& e) {
        throw MCPError("启动 Stdio MCP 进程失败（" + program_ + "）：" + e.what());
      }
      setNonBlocking(wake_.read);
      setNonBlocking(wake_.write);
      on_stop_.emplace(stop_, Waker{wake_.write.get()});
    }
  }

  // The end is the same however the operation went: input closed, the child
  // killed (not what it started), output closed, the child reaped.
  ~Session() {
    on_stop_.reset();
    in_.Reset();
    KillProcessGroup(&child_);
    out_.Reset();
    err_.Reset();
    child_.Wait();
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Writes one message line. Gives the write error, if any. Throws MCPError
  // when the time is over, or when the write failed because the child has
  // gone (its own error output then says why).
  [[nodiscard]] std::optional<std::string> Send(const Json& message) {
    if (!in_.is_open()) {
      write_error_ = errnoText(EPIPE);  // an earlier write found the input closed
    } else {
      pending_ = WireText(message) + "\n";
    }
    while (!pending_.empty() && !write_error_) {
      if (!pump(deadline_)) throw MCPError(timeoutText(), errorOutput());
    }
    if (!write_error_) return std::nullopt;
    std::optional<std::string> error = std::exchange(write_error_, std::nullopt);
    const base::Deadline until = std::min(deadline_, base::SteadyClock::now() + grace_);
    while (out_.is_open() && pump(until)) {
    }
    if (out_eof_) {
      awaitErrorOutput();
      throw MCPError(exitText(), errorOutput());
    }
    return error;
  }

  // The line that answers request `id`; other lines are skipped. Throws
  // MCPError.
  Reply Await(std::int64_t id) {
    for (;;) {
      while (!lines_.empty()) {
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        if (std::optional<Json> value = replyTo(line, id)) return Reply{line, std::move(*value)};
      }
      if (read_error_) throw MCPError(*read_error_);
      if (out_eof_) {
        awaitErrorOutput();
        throw MCPError(exitText(), errorOutput());
      }
      if (!pump(deadline_)) throw MCPError(timeoutText(), errorOutput());
    }
  }

 private:
  // The line's JSON when it is an object whose "id" is the integer `id`.
  static std::optional<Json> replyTo(const std::string& line, std::int64_t id) {
    if (line.empty()) return std::nullopt;
    std::optional<Json> value = base::TryParse(line);
    if (!value || !value->is_object()) return std::nullopt;
    const Json* got = base::FindMember(*value, "id");
    if (got == nullptr) return std::nullopt;
    if (got->is_number_unsigned()) {
      if (id < 0 || got->get<std::uint64_t>() != static_cast<std::uint64_t>(id))
        return std::nullopt;
    } else if (!got->is_number_integer() || got->get<std::int64_t>() != id) {
      return std::nullopt;
    }
    return value;
  }

  // One round: writes what is pending, reads what is there. False once the
  // time is over or a stop was requested.
  bool pump(base::Deadline until) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - base::SteadyClock::now());
    if (stop_.stop_requested() || left.count() <= 0) {
      takeWaitingErrorOutput();
      return false;
    }
    pollfd fds[4];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_.is_open() && lines_.size() < kQueuedLines) {
      out_i = static_cast<int>(n);
      fds[n++] = {out_.get(), POLLIN, 0};
    }
    if (err_.is_open()) {
      err_i = static_cast<int>(n);
      fds[n++] = {err_.get(), POLLIN, 0};
    }
    if (in_.is_open() && !pending_.empty()) {
      in_i = static_cast<int>(n);
      fds[n++] = {in_.get(), POLLOUT, 0};
    }
    if (wake_.read.is_open()) fds[n++] = {wake_.read.get(), POLLIN, 0};
    const int timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    int ready = ::poll(fds, n, timeout);
    if (ready < 0 && errno != EINTR) {
      read_error_ = "读取 Stdio MCP 输出失败：" + errnoText(errno);
      out_.Reset();
      return true;
    }
    if (ready <= 0) return true;
    if (in_i >= 0 && fds[in_i].revents != 0) writeSome();
    if (out_i >= 0 && fds[out_i].revents != 0) readOutput();
    if (err_i >= 0 && fds[err_i].revents != 0) readErrorOutput();
    if (wake_.read.is_open()) {
      char drain[64];
      while (::read(wake_.read.get(), drain, sizeof drain) > 0) {
      }
    }
    return true;
  }

  void writeSome() {
    ssize_t n = ::write(in_.get(), pending_.data(), pending_.size());
    if (n > 0) {
      pending_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      write_error_ = errnoText(errno);
      pending_.clear();
      in_.Reset();
    }
  }

  void readOutput() {
    char chunk[65536];
    ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      read_error_ = "读取 Stdio MCP 输出失败：" + errnoText(errno);
      out_.Reset();
      return;
    }
    if (n == 0) {
      if (!partial_.empty()) lines_.push_back(base::TrimSpace(partial_));
      partial_.clear();
      out_.Reset();
      out_eof_ = true;
      return;
    }
    partial_.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    bool too_long = false;
    for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxLineBytes) {
        too_long = true;
        break;
      }
      lines_.push_back(base::TrimSpace(std::string_view(partial_).substr(start, nl - start)));
    }
    partial_.erase(0, start);
    if (too_long || partial_.size() > kMaxLineBytes) {
      read_error_ = "读取 Stdio MCP 输出失败：一行超过 32 MiB";
      partial_.clear();
      out_.Reset();
    }
  }

  // Keeps the first bytes only and never holds the child up.
  void readErrorOutput() {
    char chunk[65536];
    ssize_t n = ::read(err_.get(), chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      err_.Reset();
      return;
    }
    const std::size_t room = kErrorOutputKept - std::min(kErrorOutputKept, error_output_.size());
    error_output_.append(chunk, std::min(room, static_cast<std::size_t>(n)));
  }

  // What the error output holds already, without waiting: the text that
  // ends the session tells it, though the last round may not have looked.
  void takeWaitingErrorOutput() {
    if (!err_.is_open()) return;
    pollfd p{err_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && p.revents != 0) readErrorOutput();
  }

  // Once the output has ended, the error output may still be on its way.
  void awaitErrorOutput() {
    const base::Deadline until = std::min(deadline_, base::SteadyClock::now() + grace_);
    while (err_.is_open() && pump(until)) {
    }
  }

  std::string errorOutput() const { return base::TrimSpace(error_output_); }

  std::string timeoutText() const {
    const std::string stderr_text = base::TrimSpace(error_output_);
    if (!stderr_text.empty()) {
      return "等待 Stdio MCP 响应超时（stderr: " + base::TruncateRunes(stderr_text, 200) + "）";
    }
    if (npx_) {
      return op_ == Op::Probe ? "等待 Stdio MCP 响应超时（首次 npx "
                                "下载依赖耗时较长，请再试一次；或终端执行 npm i "
                                "-g 预装后即可秒连）"
                              : "等待 Stdio MCP 响应超时（首次 npx "
                                "下载依赖耗时较长，请再试一次；或终端执行 npm i "
                                "-g imap-mcp-server 预装后秒连）";
    }
    return "等待 Stdio MCP 响应超时";
  }

  std::string exitText() const {
    const std::string stderr_text = base::TrimSpace(error_output_);
    if (stderr_text.empty()) return "Stdio MCP 进程在返回响应前退出";
    return "Stdio MCP 进程提前退出：" + base::TruncateRunes(stderr_text, 220);
  }

  const Op op_;
  const std::chrono::milliseconds grace_;
  std::string program_;
  bool npx_ = false;
  base::Deadline deadline_;
  std::stop_token stop_;
  base::Child child_;
  base::Fd in_, out_, err_;
  base::Pipe wake_;
  std::optional<std::stop_callback<Waker>> on_stop_;  // after wake_: goes first

  std::string pending_;  // input not written yet
  std::optional<std::string> write_error_;
  std::string partial_;  // output after the last line feed
  std::deque<std::string> lines_;
  bool out_eof_ = false;
  std::optional<std::string> read_error_;
  std::string error_output_;
};

// A probe, and the server's standard error when that is what it failed on.
struct StdioProbe {
  ProbeResult result;
  std::string tool_output;
};

StdioProbe probeStdioOnce(const CallContext& ctx, const store::MCPApp& app,
                          const StdioLimits& limits) {
  StdioProbe probe;
  ProbeResult& result = probe.result;
  try {
    Session session(app, Op::Probe, ctx, limits);
    if (auto error = session.Send(InitializeRequest(kStdioClientVersion))) {
      result.Error = "写入 initialize 失败：" + *error;
      return probe;
    }
    InitializeReply init;
    try {
      init = DecodeInitializeReply(session.Await(1).value);
    } catch (const base::JsonError& e) {
      result.Error = std::string("解析 Stdio initialize 响应失败：") + e.what();
      return probe;
    }
    if (init.error) {
      result.Error = RPCErrorText(*init.error);
      return probe;
    }
    result.ServerInfo = ServerInfoText(init);
    try {
      (void)session.Send(InitializedNotification());
    } catch (const MCPError&) {
      // What follows meets the same end and reports it.
    }

    std::vector<store::MCPTool> tools;
    std::optional<std::string> cursor;
    for (int page = 0; page < 5; ++page) {
      const std::int64_t id = page + 2;
      std::optional<std::string> write_error;
      try {
        write_error = session.Send(ToolsListRequest(id, cursor));
      } catch (const MCPError& e) {
        write_error = e.what();
        probe.tool_output = e.tool_output();
      }
      if (write_error) {
        result.Error = "发送 tools/list 失败：" + *write_error;
        return probe;
      }
      Reply reply;
      try {
        reply = session.Await(id);
      } catch (const MCPError& e) {
        result.Error = std::string("读取 tools/list 响应失败：") + e.what();
        probe.tool_output = e.tool_output();
        return probe;
      }
      ToolsListReply list;
      try {
        list = DecodeToolsListReply(reply.value);
      } catch (const base::JsonError& e) {
        result.Error = std::string("解析 tools/list 响应失败：") + e.what();
        return probe;
      }
      if (list.error) {
        result.Error =
            "tools/list 错误 (" + std::to_string(list.error->code) + "): " + list.error->message;
        return probe;
      }
      tools.insert(tools.end(), list.tools.begin(), list.tools.end());
      if (base::TrimSpace(list.next_cursor).empty()) break;
      cursor = list.next_cursor;
    }
    result.OK = true;
    result.Instructions = base::TrimSpace(init.instructions);
    result.Tools = std::move(tools);
  } catch (const MCPError& e) {
    result.Error = e.what();
    probe.tool_output = e.tool_output();
  }
  return probe;
}

std::string callToolStdioOnce(const CallContext& ctx, std::string_view tool,
                              const base::Json& arguments, const store::MCPApp& app,
                              const StdioLimits& limits) {
  Session session(app, Op::Call, ctx, limits);
  if (auto error = session.Send(InitializeRequest(kStdioClientVersion))) {
    throw MCPError("写入 initialize 失败：" + *error);
  }
  // The reply itself does not matter: even an error reply lets the call go on.
  session.Await(1);
  try {
    (void)session.Send(InitializedNotification());
  } catch (const MCPError&) {
    // The call that follows meets the same end and reports it.
  }
  if (auto error = session.Send(ToolsCallRequest(tool, arguments))) {
    throw MCPError("写入 tools/call 失败：" + *error);
  }
  return ToolResultText(session.Await(2).text);
}

}  // namespace

ProbeResult ProbeStdio(const CallContext& ctx, const store::MCPApp& app,
                       const StdioLimits& limits) {
  StdioProbe first = probeStdioOnce(ctx, app, limits);
  if (first.result.OK || !isNPMCacheError(first.tool_output)) return first.result;
  CleanIsolatedNPMCache();
  return probeStdioOnce(ctx, app, limits).result;
}

std::string CallToolStdio(const CallContext& ctx, std::string_view tool,
                          const base::Json& arguments, const store::MCPApp& app,
                          const StdioLimits& limits) {
  try {
    return callToolStdioOnce(ctx, tool, arguments, app, limits);
  } catch (const MCPError& e) {
    if (!isNPMCacheError(e.tool_output())) throw;
  }
  CleanIsolatedNPMCache();
  return callToolStdioOnce(ctx, tool, arguments, app, limits);
}

}  // namespace orvi::mcpclient
