/*
 * Puts one object in front of the chat channels: stored settings decide whether to start, push or
 * make a secret, and the hub does the channel work. Local API writes may pass through Start before
 * the hub's dispatch, while pushes go from PushToChannels through SendChannelMessage to the hub's
 * Send. Start and Stop hold op_mu_ for the whole operation but mu_ just for the flags, so Status
 * can read those while a start is blocked.
 */
#include "bridge/manager.h"

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <utility>

#include "base/error.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"
#include "store/settings.h"

namespace orvi::bridge {
namespace {

// Fixed words that only name the in-process channel runtime.
constexpr char kRuntime[] = "in-process";
constexpr char kBridgeURL[] = "inproc://orvi-channels";

// The error_code overload reports a failure in `ec` instead of throwing it, so the constructor
// goes on without the folder.
std::string makeDataDir(const config::Paths& paths) {
  const std::string dir = (std::filesystem::path(paths.Home) / "bridge-data").string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A failure is left to the channels, which make their own folders again.
  return dir;
}

// "" stands for "no secret could be made"; EnsureSecret returns it without storing it.
std::string newSecret() {
  try {
    return base::RandomHex(16);
  } catch (const std::exception& e) {
    // Without a secret the inbound route refuses every request, which is
    // the safe side.
    base::LogLine("bridge secret", e.what());
    return "";
  }
}

// Title "Done" and body "3 files" give "Done\n\n3 files"; with one of them blank the other stands
// alone, without the blank line. Both blank give "", which SendChannelMessage turns into a 400.
std::string pushText(const std::string& title, const std::string& body) {
  const std::string t = base::TrimSpace(title);
  const std::string b = base::TrimSpace(body);
  if (!t.empty() && !b.empty()) return t + "\n\n" + b;
  return t.empty() ? b : t;
}

// Disconnect and unbind are left out because ProxyJSON would otherwise start the channels just to
// take one down. The method is compared as written, so it has to arrive in upper case.
bool startsChannels(std::string_view method, std::string_view path) {
  const bool write = method == "POST" || method == "PUT" || method == "PATCH";
  return write && !base::EndsWith(path, "/disconnect") && !base::EndsWith(path, "/unbind");
}

}  // namespace

// The initialisers run in the order of the members in the class: options_ copies `options` before
// options.hub is moved from, and data_dir_ is set before the hub is built on it. Moving hub_ above
// either member in the class would break this.
Manager::Manager(store::Store& store, const config::Paths& paths, std::string host, int port,
                 ManagerOptions options)
    : store_(store),
      options_(options),
      bot_host_(std::move(host)),
      bot_port_(port),
      data_dir_(makeDataDir(paths)),
      hub_(std::make_unique<Hub>(data_dir_, std::move(options.hub))) {}

Manager::~Manager() = default;

void Manager::SetHandlers(channels::InboundHandler on_inbound,
                          channels::CardActionHandler on_card_action) {
  if (hub_ != nullptr) hub_->SetHandlers(std::move(on_inbound), std::move(on_card_action));
}

void Manager::ReleaseHandlers() {
  if (hub_ != nullptr) hub_->ReleaseHandlers();
}

// Reading and storing fail differently: after a failed read nothing is written, as that could
// overwrite a good secret, while after a failed write the new secret is still returned.
std::string Manager::EnsureSecret() {
  store::Settings settings;
  try {
    settings = store::GetSettings(store_);
  } catch (const std::exception& e) {
    // A stored secret that could not be read is kept: this run uses one of
    // its own, which the next start replaces by the stored one again.
    base::LogLine("bridge secret", e.what());
    return newSecret();
  }
  std::string secret = store::TrimmedSetting(settings, "bridge_secret");
  if (!secret.empty()) return secret;
  secret = newSecret();
  if (secret.empty()) return secret;
  try {
    store::UpdateSettings(store_, {{"bridge_secret", secret}});
  } catch (const std::exception& e) {
    // Used for this run all the same; the next start makes another.
    base::LogLine("bridge secret", e.what());
  }
  return secret;
}

void Manager::StartIfEnabled() {
  bool enabled = true;
  try {
    enabled = store::SwitchOn(store::GetSettings(store_), "bridge_auto_start");
  } catch (const std::exception& e) {
    // Unreadable settings start the channels, as the default does.
    base::LogLine("bridge start", e.what());
  }
  if (enabled) Start();
}

// running_ is set before the hub starts and stays set if that throws, so it says that a start was
// asked for, not that a channel is connected. A second caller waits on op_mu_ and then returns at
// the running_ check.
void Manager::Start() {
  std::lock_guard op(op_mu_);
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
    last_error_.clear();
  }
  try {
    hub_->Start();
  } catch (const std::exception& e) {
    // The channels show their own failures in their status.
    base::LogLine("bridge start", e.what());
  }
}

// Waits on op_mu_ for a Start under way, so the hub is never started and stopped at the same time
// from here. There is no check of running_: the hub is told to stop in either case.
void Manager::Stop() {
  std::lock_guard op(op_mu_);
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  try {
    hub_->Stop();
  } catch (const std::exception& e) {
    // Each channel ends its own loops; a failure to say so changes nothing.
    base::LogLine("bridge stop", e.what());
  }
}

// op_mu_ is free during the pause, so another thread's Start can come first; the Start here then
// finds running_ set and does nothing.
void Manager::Restart() {
  Stop();
  std::this_thread::sleep_for(options_.restart_pause);
  Start();
}

void Manager::StartWatchdog(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    if (watchdog_active_) return;
    watchdog_active_ = true;
    last_watchdog_at_ = base::LocalDateTime(base::Now());
  }
  // The mutex is local and guards no data; the condition variable merely needs a lock to wait on.
  // mu_ must not serve here, as it is taken again after the wait.
  std::mutex wait_mu;
  std::condition_variable_any wake;
  std::unique_lock wait_lock(wait_mu);
  while (!stop.stop_requested()) {
    // The predicate is always false, so the wait ends when the interval is over or when `stop` is
    // requested, which wakes it at once. The check that follows keeps a stop from being stamped as
    // a tick.
    wake.wait_for(wait_lock, stop, options_.watchdog_interval, [] { return false; });
    if (stop.stop_requested()) break;
    std::lock_guard lock(mu_);
    last_watchdog_at_ = base::LocalDateTime(base::Now());
  }
  std::lock_guard lock(mu_);
  watchdog_active_ = false;
}

// The flags are copied under mu_ and the lock is dropped before the hub is asked, which keeps the
// rule that mu_ is not held while the hub works. Flags and channel summaries are thus taken at
// slightly different moments.
base::Json Manager::Status() const {
  bool running = false;
  bool watchdog = false;
  std::string last_error;
  std::string last_watchdog_at;
  {
    std::lock_guard lock(mu_);
    running = running_;
    watchdog = watchdog_active_;
    last_error = last_error_;
    last_watchdog_at = last_watchdog_at_;
  }
  const HealthSummaryResult health = hub_->HealthSummary();
  base::Json status = base::Json::object();
  status["managedRunning"] = running;
  status["reachable"] = running;
  status["runtime"] = kRuntime;
  status["pid"] = static_cast<int>(::getpid());
  status["bridgeDir"] = data_dir_;
  status["bridgeUrl"] = kBridgeURL;
  if (!last_error.empty()) status["error"] = last_error;
  status["channels"] = health.summaries;
  status["accountsCount"] = health.accounts;
  status["connectedCount"] = health.connected;
  status["watchdogActive"] = watchdog;
  status["autoRestarts"] = 0;
  if (!last_watchdog_at.empty()) status["lastWatchdogAt"] = last_watchdog_at;
  return status;
}

LocalReply Manager::ProxyJSON(std::string_view method, std::string_view path,
                              const base::Json& body) {
  // Start returns quickly when the channels already run; otherwise this request waits until the
  // hub has started them.
  if (startsChannels(method, path)) Start();
  // Anything but an object forwards no body.
  const base::Json object = body.is_object() ? body : base::Json(nullptr);
  return hub_->DispatchLocal(method, path, object);
}

SendOutcome Manager::SendChannelMessage(std::string_view channel, std::string_view text) {
  const std::string message = base::TrimSpace(text);
  if (message.empty()) return {400, nullptr, kEmptyPush};
  LocalReply reply = hub_->Send(channel, message, "", "", "");
  // The body is moved into the outcome, so the error text below has to be looked up in
  // outcome.body, not in `reply`.
  SendOutcome outcome{reply.status, std::move(reply.body), std::nullopt};
  // A status of 400 or more always yields an error text: the body's "error" when that is a string,
  // else kNoConnectedChannel. PushToChannels relies on this, since it looks at `error` alone.
  if (outcome.status >= 400) {
    const base::Json* error =
        outcome.body.is_object() ? base::FindMember(outcome.body, "error") : nullptr;
    outcome.error = error != nullptr && error->is_string() ? error->get<std::string>()
                                                           : std::string(kNoConnectedChannel);
  }
  return outcome;
}

void Manager::PushToChannels(const std::string& title, const std::string& body) {
  // Settings are read anew for each push, so a changed switch or target counts from the next one.
  // A blank target means "all".
  const store::Settings settings = store::GetSettings(store_);
  if (!store::SwitchOn(settings, "channel_push_enabled")) return;
  std::string target = store::TrimmedSetting(settings, "channel_push_target");
  if (target.empty()) target = "all";
  const SendOutcome outcome = SendChannelMessage(target, pushText(title, body));
  if (outcome.error) throw orvi::Error(*outcome.error);
}

channels::FeishuCredentials Manager::FeishuCredentials() const {
  if (hub_ == nullptr) return {"", "", "feishu"};
  return hub_->feishu().Credentials();
}

}  // namespace orvi::bridge
