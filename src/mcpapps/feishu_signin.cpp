/*
 * Runs a browser sign-in as a child process in the background and publishes its progress as one
 * state. Start ends the previous run and gives the new one a generation number; its worker spawns
 * the login command, a second thread reads the output for the sign-in address, and the exit status
 * leads to an error or to succeed. A run changes the state only through ifCurrent, which refuses
 * once Start, Cancel or the destructor has moved the generation on. The state, the worker list and
 * a run's kept lines each have their own lock, and these are taken one at a time.
 */
#include "mcpapps/feishu_signin.h"

#include <atomic>
#include <deque>
#include <future>
#include <utility>

#include <re2/re2.h>

#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "mcpapps/secrets.h"
#include "mcpclient/tool_launch.h"
#include "store/settings.h"

namespace orvi::mcpapps {
namespace {

constexpr std::string_view kWhere = "feishu sign-in";

// The last `n` bytes of `s` at most, beginning on a character.
std::string tailBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  // The cut may fall inside a UTF-8 character, whose later bytes have the form 10xxxxxx, so the
  // start moves forward past them. With two characters of 3 bytes and n = 4, start goes from 2 to
  // 3 and only the last character is returned.
  std::size_t start = s.size() - n;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return std::string(s.substr(start));
}

bool holds(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> LoginArgs(const SignInRequest& request) {
  std::vector<std::string> args = request.Command.Args;
  args.insert(args.end(), {"login", "-a", request.Creds.AppID, "-s", request.Creds.AppSecret, "-p",
                           std::to_string(request.Port)});
  if (request.Creds.Domain == "lark") args.insert(args.end(), {"-d", std::string(kLarkBaseURL)});
  return args;
}

std::optional<std::string> FindSignInURL(std::string_view line) {
  // Static, so the pattern is compiled once; matching a const RE2 from several threads is allowed.
  // The address ends at white space, a quote or an angle bracket, so a quoted one comes out
  // without its closing quote.
  static const RE2 kPattern(
      R"re((https://(?:open|accounts)\.(?:feishu\.cn|larksuite\.com)/(?:open-apis/authen|authen|oauth)[^\s"'<>]*))re");
  std::string url;
  if (!RE2::PartialMatch(line, kPattern, &url)) return std::nullopt;
  return url;
}

std::string CallbackURL(int port) {
  return "http://localhost:" + std::to_string(port) + "/callback";
}

std::string SignInFailureText(const SignInFailure& f) {
  // Tested first, because a child killed at the deadline may have left output that would match a
  // case below.
  if (f.TimedOut) return "等待浏览器授权超时（3 分钟），请重新点击「在浏览器中授权登录飞书」";
  if (holds(f.Output, "EADDRINUSE")) {
    return "本地回调端口 " + std::to_string(f.Port) + " 已被占用，请修改端口（如 3001）并将 " +
           CallbackURL(3001) + " 添加到飞书开放平台安全设置";
  }
  if (holds(f.Output, "EEXIST") || holds(f.Output, "_cacache") ||
      holds(f.Output, "Invalid response body")) {
    // A side effect in a function that otherwise only picks a text: call it for a real failure of
    // the current sign-in, not just to preview the wording.
    mcpclient::CleanIsolatedNPMCache();
    return "npm 临时缓存冲突，Orvi 已自动清理隔离缓存（~/.orvi/cache/npm），"
           "请再点一次「在浏览器中授权登录飞书」即可";
  }
  // The limit counts bytes, so a Chinese character uses three of the 260. With no output at all,
  // the exit status is the only thing left to report.
  if (!f.Output.empty()) return "飞书授权失败：" + tailBytes(f.Output, 260);
  return "飞书授权未完成：" + f.ChildError;
}

void RunFeishuLogout(const ServerCommand& command,
                     const std::optional<FeishuAppCredentials>& channel,
                     std::chrono::milliseconds limit) {
  base::RunOptions run;
  run.argv = {command.Command};
  run.argv.insert(run.argv.end(), command.Args.begin(), command.Args.end());
  run.argv.push_back("logout");
  if (channel && !channel->AppID.empty() && !channel->AppSecret.empty()) {
    run.argv.insert(run.argv.end(), {"-a", channel->AppID});
  }
  run.env = mcpclient::ExpandedEnv();
  run.group = base::ProcessGroup::New;
  run.capture_stderr = false;
  run.timeout = limit;
  run.max_output = 64 * 1024;
  // The sign-out is best effort: the settings are cleared whatever it says.
  (void)base::RunProcess(run);
}

// One sign-in: what its threads share. The kept lines have a lock of their
// own, taken by the reader to add and by the worker to join.
struct FeishuSignIn::Run {
  // The value of state_.Gen when this run started; ifCurrent compares the two.
  std::uint64_t gen = 0;
  SignInRequest request;
  // Not owned. The store must outlive the workers, which write to it after the child has ended.
  store::Store* store = nullptr;
  std::function<void()> on_authorized;
  // Counted from Start, so the time to spawn the child is part of it.
  base::Deadline deadline{};
  std::stop_source stop;  // a cancel, a newer sign-in or our destruction

  std::mutex lines_mu;
  std::deque<std::string> lines;

  std::string joinedLines() {
    std::lock_guard lock(lines_mu);
    std::string out;
    for (const std::string& line : lines) {
      if (!out.empty()) out += " | ";
      out += line;
    }
    return out;
  }
};

// A source without a stop state ignores request_stop, so Start and Cancel need no test for a first
// run.
FeishuSignIn::FeishuSignIn(SignInLimits limits) : limits_(limits), cancel_(std::nostopstate) {}

FeishuSignIn::~FeishuSignIn() {
  {
    std::lock_guard lock(mu_);
    // Moving the generation on makes ifCurrent refuse anything the workers still try to write
    // while they are being joined.
    ++state_.Gen;
    cancel_.request_stop();
  }
  // Declared outside the locked block, so the joins happen after workers_mu_ is released.
  std::list<Worker> all;
  {
    std::lock_guard lock(workers_mu_);
    all.swap(workers_);
  }
  // Joined here: each has been told to stop and kills its child's group.
}

void FeishuSignIn::Start(store::Store& store, SignInRequest request,
                         std::function<void()> on_authorized) {
  auto run = std::make_shared<Run>();
  run->request = std::move(request);
  run->store = &store;
  run->on_authorized = std::move(on_authorized);
  run->deadline = base::SteadyClock::now() + limits_.total;
  {
    std::lock_guard lock(mu_);
    // Ending the old run, taking a new generation and resetting the state happen under one lock,
    // so State never shows a mix of two runs.
    cancel_.request_stop();
    run->gen = ++state_.Gen;
    // Copies of a stop_source share one stop state, so a later request through cancel_ reaches
    // this run.
    cancel_ = run->stop;
    state_.Running = true;
    state_.Status = "starting";
    state_.AuthURL.clear();
    state_.Port = run->request.Port;
    state_.LastError.clear();
  }
  std::lock_guard lock(workers_mu_);
  // Finished workers are joined here (at once: they have ended).
  workers_.remove_if([](const Worker& w) { return w.done->load(); });
  // Tells whether a worker has ended without joining it. It is set as the thread's last step,
  // which keeps the join in a later Start short.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread has a stop token of its own, which its destructor triggers; the callback passes
  // that on to the run's source, the one that work listens to. Exceptions are caught because one
  // leaving a thread function ends the process.
  workers_.push_back({std::jthread([this, run, done](std::stop_token own) {
                        std::stop_callback link(own, [run] { run->stop.request_stop(); });
                        try {
                          work(run, run->stop.get_token());
                        } catch (...) {
                          base::LogCaught(kWhere);
                        }
                        done->store(true);
                      }),
                      done});
}

// Does not wait for the worker. request_stop runs the registered callback on this thread, which
// kills the child's group; the worker then finds its generation outdated and leaves the idle state
// alone.
void FeishuSignIn::Cancel() {
  std::lock_guard lock(mu_);
  ++state_.Gen;
  cancel_.request_stop();
  cancel_ = std::stop_source(std::nostopstate);
  state_.Running = false;
  state_.Status = "idle";
  state_.AuthURL.clear();
  state_.LastError.clear();
}

// Resets only what is shown: unlike Cancel, it neither moves the generation on nor stops a run.
void FeishuSignIn::SignedOut() {
  std::lock_guard lock(mu_);
  state_.Running = false;
  state_.Status = "idle";
  state_.AuthURL.clear();
  state_.LastError.clear();
}

SignInState FeishuSignIn::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

// The test and the change share one lock, so no Cancel can slip between them. `change` runs with
// mu_ held and must not call anything that takes it, such as State. With an empty change this only
// asks whether the run is current, and the answer may be outdated right after.
bool FeishuSignIn::ifCurrent(const Run& run, const std::function<void(SignInState&)>& change) {
  std::lock_guard lock(mu_);
  if (state_.Gen != run.gen) return false;
  change(state_);
  return true;
}

void FeishuSignIn::work(const std::shared_ptr<Run>& run, std::stop_token stop) {
  // A run cancelled before its thread got going must not spawn a child.
  if (stop.stop_requested()) return;
  base::Child child;
  try {
    std::vector<std::string> argv = {run->request.Command.Command};
    const std::vector<std::string> args = LoginArgs(run->request);
    argv.insert(argv.end(), args.begin(), args.end());
    // A group of its own: npx starts a shell and node, and node holds the
    // callback port, so an end of the sign-in must reach them all.
    child = base::Child::Spawn({.argv = std::move(argv),
                                .env = mcpclient::ExpandedEnv(),
                                .out = base::Stdio::Pipe,
                                .err = base::Stdio::Stdout,
                                .group = base::ProcessGroup::New});
  } catch (const base::ProcessError& e) {
    const std::string text = std::string("启动飞书 OAuth 授权进程失败：") + e.what();
    ifCurrent(*run, [&](SignInState& s) {
      s.Running = false;
      s.Status = "error";
      s.LastError = text;
    });
    return;
  }

  // A thread cannot be joined with a time limit, so the reader signals its end through this
  // promise and the worker waits on the future instead.
  std::promise<void> read_end;
  std::future<void> read_ended = read_end.get_future();
  std::jthread reader([this, run, end = std::move(read_end),
                       lines = base::LineReader(std::move(child.stdout_pipe()), kMaxSignInLine,
                                                base::LineReader::OverLimit::Drop)](
                          std::stop_token reader_stop) mutable {
    try {
      readOutput(run, lines, reader_stop);
    } catch (...) {
      base::LogCaught(kWhere);
    }
    // Set after the catch, so the worker is released even when reading failed.
    end.set_value();
  });

  std::optional<base::ExitStatus> status;
  bool timed_out = false;
  {
    // If the stop was requested between the spawn and this line, the constructor runs the callback
    // at once, so the cancel is not lost. The destructor waits for a callback still running on
    // another thread, so `child` is not used by it after this block.
    std::stop_callback on_cancel(stop, [&child] { child.KillGroup(); });
    status = child.WaitUntil(run->deadline);
    if (!status) {
      timed_out = true;
      child.KillGroup();
      // The killed child is waited for as well, so that `status` holds a value for the code below.
      status = child.Wait();
    }
  }
  // What the child started may still run and hold the output open.
  child.KillGroup();
  // The last lines, often the reason for a failure, may still be in the pipe, so the reader gets a
  // short while to finish before it is told to stop. The join comes before joinedLines, so the
  // failure text sees everything that was read.
  if (read_ended.wait_for(limits_.drain) != std::future_status::ready) reader.request_stop();
  reader.join();

  // A cancel also ends the child without success. Leaving here keeps that from being treated as a
  // failure, with an error text and perhaps a cleared npm cache.
  if (!ifCurrent(*run, [](SignInState&) {})) return;
  if (!status->Success()) {
    const std::string text = SignInFailureText({.TimedOut = timed_out,
                                                .Output = run->joinedLines(),
                                                .ChildError = status->Describe(),
                                                .Port = run->request.Port});
    ifCurrent(*run, [&](SignInState& s) {
      s.Running = false;
      s.Status = "error";
      s.LastError = text;
    });
    return;
  }
  succeed(run, stop);
}

void FeishuSignIn::readOutput(const std::shared_ptr<Run>& run, base::LineReader& lines,
                              std::stop_token stop) {
  const std::vector<std::string> secrets = {run->request.Creds.AppSecret};
  std::string line;
  // End of output and a requested stop both give a status other than Line and end the loop.
  while (lines.Next(line, base::kNoDeadline, stop) == base::LineReader::Status::Line) {
    const std::string trimmed = base::TrimSpace(line);
    if (trimmed.empty()) continue;
    const std::string masked = MaskSecrets(trimmed, secrets);
    {
      std::lock_guard lock(run->lines_mu);
      // Masked before it is kept, because these lines can end up in the error the owner sees.
      run->lines.push_back(masked);
      if (run->lines.size() > kKeptSignInLines) run->lines.pop_front();
    }
    // The address is looked for in the line as printed, so that hiding the
    // secret cannot break it; what is shown is hidden all the same.
    if (std::optional<std::string> url = FindSignInURL(trimmed)) {
      const std::string shown = MaskSecrets(*url, secrets);
      ifCurrent(*run, [&](SignInState& s) {
        s.AuthURL = shown;
        s.Status = "waiting_browser";
      });
      continue;
    }
    const std::string lower = base::ToLower(masked);
    if (holds(lower, "listening") || holds(lower, "callback") || holds(lower, "browser") ||
        holds(lower, "authorize")) {
      // These words suggest that the command is waiting for the browser even if no address was
      // recognised. Only "starting" is replaced, so the hint cannot undo a later status.
      ifCurrent(*run, [](SignInState& s) {
        if (s.Status == "starting") s.Status = "waiting_browser";
      });
    }
  }
}

void FeishuSignIn::succeed(const std::shared_ptr<Run>& run, std::stop_token stop) {
  // A sign-in cancelled after the child ended must not be recorded.
  if (!ifCurrent(*run, [](SignInState&) {})) return;
  const SignInRequest& r = run->request;
  // The sign-in is recorded before the state says so: a status that reads
  // "authorized" then always finds it stored.
  try {
    store::UpdateSettings(*run->store, {{"feishu_mcp_oauth_at", base::LocalDateTime(base::Now())},
                                        {"feishu_mcp_oauth_app_id", MaskFeishuAppID(r.Creds.AppID)},
                                        {"feishu_mcp_oauth_port", std::to_string(r.Port)}});
  } catch (...) {
    base::LogCaught(kWhere);
  }
  const bool current = ifCurrent(*run, [](SignInState& s) {
    s.Running = false;
    s.Status = "authorized";
    s.LastError.clear();
  });
  // A cancel or a newer sign-in since the first check skips both the new save of the app and the
  // callback.
  if (!current) return;
  try {
    // The save has a time limit of its own, since the sign-in may have used up nearly all of the
    // run's deadline.
    const mcpclient::CallContext ctx{base::SteadyClock::now() + limits_.resave, stop};
    // OAuth puts "--oauth" into the saved arguments; Enabled and Probe keep their defaults, so the
    // app is switched on and probed.
    UpsertAndSyncFeishuMCP(*run->store, ctx, r.Command,
                           {.Creds = r.Creds, .Permission = r.Permission, .OAuth = true});
  } catch (...) {
    base::LogCaught(kWhere);
  }
  // Runs on the worker thread without mu_, even if the save above failed. It may call State, but
  // must not destroy this object, whose destructor joins this very thread.
  if (!run->on_authorized) return;
  try {
    run->on_authorized();
  } catch (...) {
    base::LogCaught(kWhere);
  }
}

}  // namespace orvi::mcpapps
