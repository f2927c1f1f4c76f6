#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai/envelope.h"
#include "ai/on_step.h"
#include "base/json.h"
#include "base/process.h"
#include "store/records.h"
#include "store/settings.h"

namespace orvi::ai {

class AgyChild;
struct AgyWorkerConfig;

// A child serves this many turns; after the last one a fresh child (a new
// conversation) is started in the background.
inline constexpr int kAgyMaxTurns = 12;

// The time limits of the worker; tests shorten them.
struct AgyWorkerOptions {
  // A turn's limit from its call: the wait for the turn slot, the write and
  // the answer (a start inside the turn has its own handshake limit).
  std::chrono::milliseconds turn_deadline{std::chrono::seconds(120)};
  // From the start of a child to its "init" line.
  std::chrono::milliseconds handshake{std::chrono::seconds(40)};
  // How long a warm-up or a re-warm waits for the turn slot.
  std::chrono::milliseconds slot_wait{std::chrono::seconds(45)};
  // How often the idle reaper looks, and how long a ready child may go unused.
  std::chrono::milliseconds reap_period{std::chrono::seconds(120)};
  std::chrono::milliseconds idle_limit{std::chrono::minutes(20)};
  // "delta" reports come at most this often (the last piece is never held).
  std::chrono::milliseconds delta_interval{35};
  // How long a stopped child's standard error is still read.
  std::chrono::milliseconds stderr_drain{500};
};

// What the engine status shows of the worker. While a turn or a start holds
// the worker, only Ready and Busy (both true) are known.
struct AgyWarmStatus {
  bool Ready = false;
  bool Busy = false;  // the turn slot is held
  std::optional<int> Turns;
  int MaxTurns = kAgyMaxTurns;

  bool operator==(const AgyWarmStatus&) const = default;
};

// {"busy", "maxTurns", "ready", "turns"?}: a map, so its keys are sorted.
base::Json ToJson(const AgyWarmStatus& status);

// The resident agy worker: one long-lived agy child driven turn by turn over
// JSON lines, so that the conversation lives in the child and only the first
// turn pays the tool's start. Turns, warm-ups, re-warms and idle checks take
// the turn slot one at a time, then the worker's mutex; Shutdown takes only
// the mutex (it waits for a running turn) and Status neither (it never
// waits). Thread-safe; the destructor needs that no other thread uses it.
class AgyWorker {
 public:
  explicit AgyWorker(AgyWorkerOptions options = {});
  // Cancels background warm-ups and stops the child.
  ~AgyWorker();
  AgyWorker(const AgyWorker&) = delete;
  AgyWorker& operator=(const AgyWorker&) = delete;

  // One turn of the conversation with the full prompt. The child is
  // (re)started when none is ready, its configuration differs, or it has
  // served kAgyMaxTurns turns; a write that fails or output that ends is
  // tried once more on a fresh child. `on_step` is called only on this
  // thread. Engine stays empty. Throws AgyError, or SchemaFileError.
  CommandResponse RunTurn(std::string_view prompt, const store::Settings& settings,
                          const std::vector<store::Mount>& mounts, bool has_enabled_mcp,
                          const StepCallback& on_step = {});

  // Starts a child unless a fitting one is ready, on the calling thread;
  // only when `ai_provider`, trimmed, is empty or exactly "agy". Reports
  // nothing and never throws.
  void Warmup(const store::Settings& settings, const std::vector<store::Mount>& mounts,
              const std::vector<store::MCPApp>& apps);
  // The same on a thread of its own; returns at once.
  void WarmupAsync(const store::Settings& settings, const std::vector<store::Mount>& mounts,
                   const std::vector<store::MCPApp>& apps);

  // Stops the child (waiting for a running turn or start to end) and
  // cancels warm-ups and re-warms still pending. Any number of times.
  void Shutdown();

  // Shutdown, then WarmupAsync: the next turn starts a new conversation.
  void Reset(const store::Settings& settings, const std::vector<store::Mount>& mounts,
             const std::vector<store::MCPApp>& apps);

  // At once, never waiting for a turn.
  AgyWarmStatus Status() const;

  // The idle check of the reaper: when the turn slot is free, stops a ready
  // child unused for longer than the idle limit. True when it stopped one.
  bool ReapIfIdle();

 private:
  // The turn slot: whoever holds it holds the worker for one operation.
  class TurnSlot {
   public:
    bool Acquire(base::Deadline deadline, std::stop_token stop = {});
    bool TryAcquire();
    void Release();
    bool Held() const;

   private:
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    bool held_ = false;
  };
  class SlotGuard;
  class Reporter;

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void warmup(const store::Settings& settings, const std::vector<store::Mount>& mounts,
              const std::vector<store::MCPApp>& apps, std::stop_token stop);
  void rewarm(const AgyWorkerConfig& config, std::stop_token stop);
  void spawnTask(std::function<void(std::stop_token)> body);

  // With mu_ held.
  void startLocked(const AgyWorkerConfig& config, const Reporter* report, std::stop_token stop);
  void startOnceLocked(const AgyWorkerConfig& config, const std::string& key,
                       const Reporter* report, std::stop_token stop);
  std::string stopLocked();
  std::optional<CommandResponse> readTurnLocked(base::Deadline deadline, const Reporter& report);
  void ensureReaperLocked();

  const AgyWorkerOptions options_;
  TurnSlot slot_;

  mutable std::mutex mu_;
  std::unique_ptr<AgyChild> child_;
  std::string key_;
  int turns_ = 0;
  bool ready_ = false;
  base::SteadyClock::time_point last_used_{};
  std::jthread reaper_;

  std::mutex tasks_mu_;  // taken after mu_ when both are held
  std::list<Task> tasks_;
};

// The worker of this process. It is never destroyed, so that nothing touches
// it while the program's statics are destroyed at exit; the hosts call
// ShutdownAgyWorker before they exit.
AgyWorker& ResidentAgyWorker();

// ResidentAgyWorker().WarmupAsync(...): returns at once.
void WarmupAgy(const store::Settings& settings, const std::vector<store::Mount>& mounts,
               const std::vector<store::MCPApp>& apps);

// ResidentAgyWorker().Reset(...): waits for a running turn, stops the child
// and warms a new one in the background; the conversation so far is gone.
void ResetAgyConversation(const store::Settings& settings, const std::vector<store::Mount>& mounts,
                          const std::vector<store::MCPApp>& apps);

// ResidentAgyWorker().Shutdown(): after the settings chose another back end,
// and at exit.
void ShutdownAgyWorker();

}  // namespace orvi::ai
