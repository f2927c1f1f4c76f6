#include "ai/agy_worker.h"

#include <algorithm>

#include "ai/agy_child.h"
#include "ai/agy_protocol.h"
#include "ai/reply_decode.h"
#include "base/log.h"
#include "base/text.h"

namespace orvi::ai {
namespace {

using base::SteadyClock;

constexpr std::string_view kQueued = "当前有另一条对话正在处理，排队等待常驻 agy 引擎…";
constexpr std::string_view kWarming = "正在预热常驻 agy 引擎（仅首次需要约 5-6s）…";
constexpr std::string_view kStarted = "常驻 agy 引擎已就绪，正在发送指令…";
constexpr std::string_view kReused = "复用常驻 agy 引擎（免冷启动），模型正在思考…";
constexpr std::string_view kContextLoaded = "上下文已载入，模型正在思考…";

// "%.240s" of a trimmed text, or `fallback` when it is empty.
std::string detailOr(const std::string& text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : base::TruncateRunes(text, 240);
}

// The answer of a turn: the envelope in the text, else the text itself as
// the reply.
CommandResponse decodeAnswer(std::string_view text) {
  try {
    return unwrapReply(text);
  } catch (const ReplyFormatError&) {
    CommandResponse response;
    response.Reply = base::TrimSpace(text);
    return response;
  }
}

}  // namespace

base::Json ToJson(const AgyWarmStatus& status) {
  base::Json j = {{"busy", status.Busy}, {"maxTurns", status.MaxTurns}, {"ready", status.Ready}};
  if (status.Turns) j["turns"] = *status.Turns;
  return j;
}

// ---- the turn slot ------------------------------------------------------------

bool AgyWorker::TurnSlot::Acquire(base::Deadline deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, stop, deadline, [this] { return !held_; });
  if (held_ || stop.stop_requested()) return false;
  held_ = true;
  return true;
}

bool AgyWorker::TurnSlot::TryAcquire() {
  std::lock_guard lock(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

void AgyWorker::TurnSlot::Release() {
  std::lock_guard lock(mu_);
  held_ = false;
  cv_.notify_all();
}

bool AgyWorker::TurnSlot::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

class AgyWorker::SlotGuard {
 public:
  explicit SlotGuard(TurnSlot& slot) : slot_(slot) {}
  ~SlotGuard() { slot_.Release(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  TurnSlot& slot_;
};

// Progress reports of one turn: none without a callback, none with a text
// that is blank.
class AgyWorker::Reporter {
 public:
  explicit Reporter(const StepCallback& on_step) : on_step_(on_step) {}
  void operator()(const std::string& kind, std::string_view text) const {
    if (!on_step_ || base::TrimSpace(text).empty()) return;
    on_step_(kind, std::string(text));
  }

 private:
  const StepCallback& on_step_;
};

// ---- life ---------------------------------------------------------------------

AgyWorker::AgyWorker(AgyWorkerOptions options) : options_(options) {}

AgyWorker::~AgyWorker() {
  Shutdown();
  std::jthread reaper;
  {
    std::lock_guard lock(mu_);
    reaper = std::move(reaper_);
  }
  // Joined outside the mutex, which the reaper's check takes.
}

void AgyWorker::spawnTask(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(tasks_mu_);
  // Finished tasks are joined here (at once, they have ended) so the list
  // stays short.
  tasks_.remove_if([](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([body = std::move(body), done](std::stop_token stop) {
                          try {
                            body(stop);
                          } catch (...) {
                            // No caller waits for a warm-up or a restart.
                            base::LogCaught("agy worker: background start");
                          }
                          done->store(true);
                        }),
                        done});
}

void AgyWorker::ensureReaperLocked() {
  if (reaper_.joinable()) return;
  reaper_ = std::jthread([this](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait_for(lock, stop, options_.reap_period, [] { return false; });
      if (stop.stop_requested()) return;
      lock.unlock();
      try {
        ReapIfIdle();
      } catch (...) {
        // The next look tries again.
        base::LogCaught("agy worker: idle check");
      }
      lock.lock();
    }
  });
}

// ---- starting and stopping a child ----------------------------------------------

void AgyWorker::startOnceLocked(const AgyWorkerConfig& config, const std::string& key,
                                const Reporter* report, std::stop_token stop) {
  stopLocked();
  ensureReaperLocked();
  if (report != nullptr) (*report)("thinking", kWarming);
  try {
    child_ = AgyChild::Start(agyWorkerArgs(config), expandedEnv());
  } catch (const base::ProcessError& e) {
    throw AgyError(std::string("无法启动常驻 agy 引擎: ") + e.what());
  }
  key_ = key;
  turns_ = 0;
  ready_ = false;
  last_used_ = SteadyClock::now();

  const base::Deadline deadline = SteadyClock::now() + options_.handshake;
  std::string line;
  for (;;) {
    switch (child_->lines().Next(line, deadline, stop)) {
      case LineQueue::Status::Line:
        break;
      case LineQueue::Status::Closed: {
        std::string err = stopLocked();
        throw AgyError("常驻 agy 初始化失败: " + detailOr(err, "进程提前退出"), err);
      }
      case LineQueue::Status::TimedOut:
      case LineQueue::Status::Stopped:
        stopLocked();
        throw AgyError("常驻 agy 引擎启动超时");
    }
    std::optional<AgyEvent> event = parseAgyLine(line);
    if (!event) continue;
    if (event->kind == AgyEvent::Kind::Init) {
      ready_ = true;
      last_used_ = SteadyClock::now();
      return;
    }
    // Only an exact "ERROR" fails the start; other results are not ours.
    if (event->kind == AgyEvent::Kind::Result && event->has_result && event->status == "ERROR") {
      stopLocked();
      const std::string said = base::TrimSpace(event->error);
      throw AgyError("agy 初始化错误: " + said, said);
    }
  }
}

void AgyWorker::startLocked(const AgyWorkerConfig& config, const Reporter* report,
                            std::stop_token stop) {
  const std::string key = config.Key();
  try {
    startOnceLocked(config, key, report, stop);
  } catch (const AgyError& e) {
    if (config.Effort.empty() || !isEffortUnsupportedError(e.tool_output())) throw;
    // The same key as asked for, so that these settings reuse this child
    // instead of trying the effort again at every turn.
    AgyWorkerConfig without = config;
    without.Effort.clear();
    startOnceLocked(without, key, report, stop);
  }
}

std::string AgyWorker::stopLocked() {
  std::string err;
  if (child_) {
    err = child_->Stop(options_.stderr_drain);
    child_.reset();
  }
  key_.clear();
  turns_ = 0;
  ready_ = false;
  return err;
}

// ---- turns -----------------------------------------------------------------------

std::optional<CommandResponse> AgyWorker::readTurnLocked(base::Deadline deadline,
                                                         const Reporter& report) {
  std::string answer;
  std::string last_delta;
  std::optional<SteadyClock::time_point> last_delta_at;
  std::string line;
  for (;;) {
    switch (child_->lines().Next(line, deadline)) {
      case LineQueue::Status::Line:
        break;
      case LineQueue::Status::Closed:
        return std::nullopt;
      case LineQueue::Status::TimedOut:
      case LineQueue::Status::Stopped:
        throw AgyError("agy 推理超时（>120s），可在设置中切换 DeepSeek/百炼 API 提速");
    }
    std::optional<AgyEvent> event = parseAgyLine(line);
    if (!event) continue;
    if (event->kind == AgyEvent::Kind::StepUpdate && event->has_step) {
      if (event->step_type == "user_input") {
        report("thinking", kContextLoaded);
      } else if (event->step_type == "agent_response") {
        if (event->text_delta.empty()) continue;
        answer += event->text_delta;
        const auto now = SteadyClock::now();
        if (event->state != "DONE" && last_delta_at &&
            now - *last_delta_at < options_.delta_interval) {
          continue;
        }
        std::string partial = extractPartialReplyJSON(answer);
        if (!partial.empty() && partial != last_delta) {
          report("delta", partial);
          last_delta = std::move(partial);
          last_delta_at = now;
        }
      } else if (!event->step_type.empty() && event->state == "ACTIVE") {
        report("thinking", friendlyAgyStepLabel(event->step_type));
      }
      continue;
    }
    if (event->kind != AgyEvent::Kind::Result) continue;
    if (event->has_result && base::EqualFoldAscii(event->status, "ERROR")) {
      const std::string error = base::TrimSpace(event->error);
      throw AgyError("agy 返回错误: " + (error.empty() ? std::string("未知错误") : error));
    }
    if (event->has_result && !base::TrimSpace(event->response).empty()) {
      return decodeAnswer(event->response);
    }
    if (base::TrimSpace(answer).empty()) throw AgyError("agy 返回内容为空");
    return decodeAnswer(answer);
  }
}

CommandResponse AgyWorker::RunTurn(std::string_view prompt, const store::Settings& settings,
                                   const std::vector<store::Mount>& mounts, bool has_enabled_mcp,
                                   const StepCallback& on_step) {
  const AgyWorkerConfig config = buildAgyWorkerConfig(settings, mounts, has_enabled_mcp);
  const base::Deadline deadline = SteadyClock::now() + options_.turn_deadline;
  const Reporter report(on_step);

  if (slot_.Held()) report("thinking", kQueued);
  if (!slot_.Acquire(deadline)) throw AgyError("等待常驻 agy 引擎排队超时，请稍后重试");
  SlotGuard slot(slot_);
  std::lock_guard lock(mu_);

  const std::string key = config.Key();
  const std::string line = agyTurnLine(prompt);
  for (int attempt = 1;; ++attempt) {
    if (!ready_ || key_ != key || turns_ >= kAgyMaxTurns) {
      startLocked(config, &report, {});
      report("thinking", kStarted);
    } else {
      report("thinking", kReused);
    }

    std::string write_error;
    switch (child_->Write(line, deadline, write_error)) {
      case AgyChild::WriteStatus::Done:
        break;
      case AgyChild::WriteStatus::TimedOut:
        stopLocked();
        throw AgyError("写入常驻 agy 引擎超时");
      case AgyChild::WriteStatus::Failed:
        stopLocked();
        if (attempt == 1) continue;
        throw AgyError("写入常驻 agy 引擎失败: " + write_error);
    }

    std::optional<CommandResponse> answer;
    try {
      answer = readTurnLocked(deadline, report);
    } catch (...) {
      // Also when the callback threw: the rest of this turn's lines must
      // not become the next turn's answer.
      stopLocked();
      throw;
    }
    if (!answer) {
      std::string err = stopLocked();
      if (attempt == 1) continue;  // a fresh child gets the same prompt
      throw AgyError("agy 连接中断: " + detailOr(err, "常驻 agy 进程意外断开"));
    }

    ++turns_;
    last_used_ = SteadyClock::now();
    if (turns_ >= kAgyMaxTurns) {
      stopLocked();
      spawnTask([this, config](std::stop_token stop) { rewarm(config, stop); });
    }
    return std::move(*answer);
  }
}

// ---- warm-ups, reaping, shutdown -------------------------------------------------

void AgyWorker::warmup(const store::Settings& settings, const std::vector<store::Mount>& mounts,
                       const std::vector<store::MCPApp>& apps, std::stop_token stop) {
  const std::string provider = store::TrimmedSetting(settings, "ai_provider");
  if (!provider.empty() && provider != "agy") return;
  const bool has_mcp =
      std::any_of(apps.begin(), apps.end(), [](const store::MCPApp& a) { return a.Enabled; });
  std::optional<AgyWorkerConfig> config;
  try {
    config = buildAgyWorkerConfig(settings, mounts, has_mcp);
  } catch (const orvi::Error&) {
    // Nothing lost: the next turn meets the same failure and reports it.
    return;
  }
  if (!slot_.Acquire(SteadyClock::now() + options_.slot_wait, stop)) return;
  SlotGuard slot(slot_);
  std::lock_guard lock(mu_);
  // A Shutdown that came while this waited has cancelled it.
  if (stop.stop_requested()) return;
  if (ready_ && key_ == config->Key() && turns_ < kAgyMaxTurns) return;
  try {
    startLocked(*config, nullptr, stop);
  } catch (const orvi::Error&) {
    // Nothing lost: the next turn tries again and reports why. (A missing
    // agy is an everyday case here, not one for the log.)
  }
}

void AgyWorker::rewarm(const AgyWorkerConfig& config, std::stop_token stop) {
  if (!slot_.Acquire(SteadyClock::now() + options_.slot_wait, stop)) return;
  SlotGuard slot(slot_);
  std::lock_guard lock(mu_);
  if (stop.stop_requested() || ready_) return;
  try {
    startLocked(config, nullptr, stop);
  } catch (const orvi::Error&) {
    // Nothing lost: the next turn starts a child itself and reports why.
  }
}

void AgyWorker::Warmup(const store::Settings& settings, const std::vector<store::Mount>& mounts,
                       const std::vector<store::MCPApp>& apps) {
  try {
    warmup(settings, mounts, apps, {});
  } catch (...) {
    // A warm-up has no caller to tell; its expected failures are handled
    // inside, so this is one nobody foresaw.
    base::LogCaught("agy worker: warm-up");
  }
}

void AgyWorker::WarmupAsync(const store::Settings& settings,
                            const std::vector<store::Mount>& mounts,
                            const std::vector<store::MCPApp>& apps) {
  spawnTask([this, settings, mounts, apps](std::stop_token stop) {
    warmup(settings, mounts, apps, stop);
  });
}

void AgyWorker::Shutdown() {
  // First ask pending tasks to give up, so that one in the middle of a start
  // lets go of the mutex; a task that gets the mutex later sees the request.
  {
    std::lock_guard lock(tasks_mu_);
    for (Task& t : tasks_) t.thread.request_stop();
  }
  std::list<Task> cancelled;
  {
    std::lock_guard lock(mu_);
    stopLocked();
    // Also what the turn we may have waited for started (its re-warm).
    std::lock_guard tasks_lock(tasks_mu_);
    for (Task& t : tasks_) t.thread.request_stop();
    cancelled.splice(cancelled.end(), tasks_);
  }
  // Joined here, outside the mutex they need to see their stop.
}

void AgyWorker::Reset(const store::Settings& settings, const std::vector<store::Mount>& mounts,
                      const std::vector<store::MCPApp>& apps) {
  Shutdown();
  WarmupAsync(settings, mounts, apps);
}

AgyWarmStatus AgyWorker::Status() const {
  AgyWarmStatus status;
  status.Busy = slot_.Held();
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    status.Ready = true;
    status.Busy = true;
    return status;
  }
  status.Ready = ready_;
  status.Turns = turns_;
  return status;
}

bool AgyWorker::ReapIfIdle() {
  if (!slot_.TryAcquire()) return false;
  SlotGuard slot(slot_);
  std::lock_guard lock(mu_);
  if (!ready_ || SteadyClock::now() - last_used_ <= options_.idle_limit) return false;
  stopLocked();
  return true;
}

// ---- the process's worker ---------------------------------------------------------

AgyWorker& ResidentAgyWorker() {
  // Intentionally never destroyed: a request thread, a warm-up or the
  // reaper may still be inside the worker while statics are destroyed.
  static AgyWorker* const worker = std::make_unique<AgyWorker>().release();
  return *worker;
}

void WarmupAgy(const store::Settings& settings, const std::vector<store::Mount>& mounts,
               const std::vector<store::MCPApp>& apps) {
  ResidentAgyWorker().WarmupAsync(settings, mounts, apps);
}

void ResetAgyConversation(const store::Settings& settings, const std::vector<store::Mount>& mounts,
                          const std::vector<store::MCPApp>& apps) {
  ResidentAgyWorker().Reset(settings, mounts, apps);
}

void ShutdownAgyWorker() {
  ResidentAgyWorker().Shutdown();
}

}  // namespace orvi::ai
