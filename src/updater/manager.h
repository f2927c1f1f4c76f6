#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/http_client.h"
#include "base/process.h"
#include "updater/status.h"

namespace orvi::updater {

struct Options {
  std::string version;         // the program's version text
  std::string manifest_url;    // "" when none is configured: checks then fail
  std::string install_target;  // shown in the status only
  // Where the download and installer folders are made; empty means the
  // system's temporary folder.
  std::filesystem::path temp_dir;
  std::chrono::milliseconds manifest_timeout{std::chrono::seconds(12)};  // per request
  std::chrono::milliseconds download_timeout{std::chrono::seconds(120)};
  // The periodic loop: the first check, the checks after it, and the time
  // each of its checks may take.
  std::chrono::milliseconds first_check{std::chrono::seconds(12)};
  std::chrono::milliseconds check_every{std::chrono::hours(12)};
  std::chrono::milliseconds periodic_check_limit{std::chrono::seconds(15)};
  // What the update routes allow a check and an apply.
  std::chrono::milliseconds check_limit{std::chrono::seconds(15)};
  std::chrono::milliseconds apply_limit{std::chrono::seconds(130)};
};

// The options of the running service for `version`: the manifest address
// from ORVI_UPDATE_URL and the install target from ORVI_APP_INSTALL_PATH
// (both trimmed; the target defaults to $XDG_DATA_HOME/orvi, by default
// ~/.local/share/orvi). The build has no manifest address of its own.
Options EnvironmentOptions(std::string version);

// How long a check or an apply may run, and a stop that ends it early.
struct Context {
  base::Deadline deadline = base::kNoDeadline;
  std::stop_token stop;
};

// The self-updater: reads the release manifest, compares its version with
// the running one and, when asked, downloads this platform's installer,
// verifies its SHA-256 and starts it. One per service process.
// Thread rule: every member may be called from any thread at once; one lock
// guards the status, and transfers, file work and the hook run outside it.
class Manager {
 public:
  // Called with the status after a check that found an update and after
  // each stage of an apply, on the thread of that check or apply.
  using NotifyHook = std::function<void(const Status&)>;

  explicit Manager(Options options);
  // Ends the periodic loop (a check under way is cancelled) and waits for it.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetNotifyHook(NotifyHook hook);
  Status GetStatus() const;

  // Reads the manifest and records what it says. Throws UpdateError: while
  // an update is being applied (nothing changes), or when the check failed
  // (then recorded as stage "error" with "lastError").
  Status CheckNow(const Context& context);

  // Checks first when no installer is known yet, then downloads the
  // installer into a private folder, verifies it, copies it into a private
  // folder of its own (kept for it), verifies the copy and starts it
  // detached. Gives the status with stage "restarting", which is final:
  // later checks and applies are refused. Throws UpdateError.
  Status ApplyUpdate(const Context& context);

  // Starts the periodic check on a thread of its own: after `first_check`,
  // then every `check_every`, each time only when `should_check` (may be
  // empty) says so. Harmless when repeated; the loop ends with the Manager.
  void StartPeriodicLoop(std::function<bool()> should_check);
  bool PeriodicLoopStarted() const { return loop_started_.load(); }

  const Options& options() const { return options_; }

 private:
  // A failed step: what the status records and what the caller is told.
  struct Failure {
    std::string recorded;
    std::string returned;
  };

  Status check(const Context& context, bool inside_apply);
  void install(const Context& context);
  Status recordCheckFailure(const Failure& failure);
  [[noreturn]] void failApply(const Failure& failure);
  void setStage(const char* stage);
  Status endApply();
  void periodicLoop(const std::stop_token& stop, const std::function<bool()>& should_check);
  std::filesystem::path tempDir() const;
  std::string userAgent() const;

  const Options options_;
  const base::HttpClient manifest_client_;
  const base::HttpClient download_client_;
  mutable std::mutex mu_;
  Status status_;
  NotifyHook hook_;

  std::mutex loop_mu_;
  std::atomic<bool> loop_started_{false};
  // Last: it is stopped and joined before the rest goes.
  std::jthread loop_;
};

}  // namespace orvi::updater
