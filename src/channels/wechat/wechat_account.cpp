/*
 * Keeps one local user's account: its stored values, the start and end of its loop, and the state
 * shown to callers. Start and Stop both raise gen_, and a loop keeps the number it was started
 * with, so one that finishes late can tell that it is no longer the current one. Stop only asks
 * the loop to end and does not wait for it; the loop's thread holds a shared pointer to the
 * account meanwhile. Methods whose names end in Locked need mu_ held by the caller.
 */
#include "channels/wechat/wechat_account.h"

#include <condition_variable>
#include <filesystem>
#include <sys/stat.h>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "channels/channel_files.h"
#include "channels/thread_set.h"
#include "channels/web_address.h"

namespace orvi::channels {
namespace {

std::string textOf(const base::Json& object, std::string_view key) {
  const base::Json* v = base::FindMember(object, key);
  // A value of the wrong type counts as missing, so a damaged entry does not throw.
  return v && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace

WechatAccount::WechatAccount(std::string local_user, std::string dir, const WechatAccountEnv& env)
    : local_user_(std::move(local_user)),
      dir_(std::move(dir)),
      store_path_(dir_ + "/store.json"),
      env_(env) {
  std::error_code ignored;  // a missing folder shows when the store is written
  std::filesystem::create_directories(dir_, ignored);
  ::chmod(dir_.c_str(), 0755);
  loadStore();
}

void WechatAccount::loadStore() {
  std::optional<base::Json> file = ReadChannelFile(store_path_);
  // Without a usable file the store stays at its defaults: no token, so the next Start begins with
  // a QR login.
  if (!file || !file->is_object()) return;
  Store s;
  s.bot_token = textOf(*file, "botToken");
  s.account_id = textOf(*file, "accountId");
  s.user_id = textOf(*file, "userId");
  if (const base::Json* peers = base::FindMember(*file, "allowedPeers")) {
    s.allowed_peers = base::StringList(*peers).value_or(std::vector<std::string>{});
  }
  s.base_url = textOf(*file, "baseUrl");
  s.updates_buf = textOf(*file, "updatesBuf");
  if (const base::Json* at = base::FindMember(*file, "lastEventAt"); at && at->is_number()) {
    s.last_event_at = at->get<long long>();
  }
  s.context_token = textOf(*file, "contextToken");
  std::lock_guard lock(mu_);
  store_ = std::move(s);
}

void WechatAccount::saveStoreLocked() const {
  // After an unbind the folder is gone; writing would bring it back.
  if (unbound_) return;
  base::Json j = base::Json::object();
  auto put = [&](const char* key, const std::string& v) {
    // Empty values are left out; loadStore reads a missing key as empty, so nothing is lost.
    if (!v.empty()) j[key] = v;
  };
  put("botToken", store_.bot_token);
  put("accountId", store_.account_id);
  put("userId", store_.user_id);
  if (!store_.allowed_peers.empty()) j["allowedPeers"] = store_.allowed_peers;
  put("baseUrl", store_.base_url);
  put("updatesBuf", store_.updates_buf);
  if (store_.last_event_at != 0) j["lastEventAt"] = store_.last_event_at;
  put("contextToken", store_.context_token);
  SaveChannelFile(store_path_, j);  // a failure is logged; the values stay in memory
}

std::string WechatAccount::baseURLLocked() const {
  const std::string stored = WithoutTrailingSlashes(base::TrimSpace(store_.base_url));
  // The stored address is used only if it passes the check after trimming; a blank or unusable one
  // falls back to the default, and the store itself is not changed.
  return IsWebAddress(stored) ? stored : env_.default_base_url;
}

void WechatAccount::Start() {
  std::lock_guard lock(mu_);
  // A set cancel_ means that a loop is running, so a second Start changes nothing. An unbound
  // account cannot be started again.
  if (cancel_ || unbound_) return;
  const std::uint64_t gen = ++gen_;
  last_error_.clear();
  const bool had_token = !base::TrimSpace(store_.bot_token).empty();
  std::stop_source source;
  cancel_ = source;
  // The loop gets its own stop source (not the thread's), so that Stop ends
  // just this loop while the channel can still end every thread at exit.
  env_.threads->Start([self = shared_from_this(), source, gen, had_token](std::stop_token own) {
    std::stop_source both;
    // Either source must end the loop, so both feed one whose token run gets. A callback made
    // after the stop was requested fires at once, so an early Stop is not missed.
    std::stop_callback a(own, [&] { both.request_stop(); });
    std::stop_callback b(source.get_token(), [&] { both.request_stop(); });
    try {
      self->run(both.get_token(), gen, had_token);
    } catch (...) {
      base::LogCaught("wechat loop");
    }
    // Reached after an exception too; otherwise cancel_ would stay set and block the next Start.
    std::lock_guard l(self->mu_);
    self->endLoopLocked(gen);
  });
}

void WechatAccount::endLoopLocked(std::uint64_t gen) {
  // A stopped or restarted account keeps the newer loop's stop source.
  if (gen_ == gen) cancel_.reset();
}

void WechatAccount::Stop() {
  std::optional<std::stop_source> cancel;
  {
    std::lock_guard lock(mu_);
    ++gen_;
    cancel = std::exchange(cancel_, std::nullopt);
    status_ = "idle";
    qr_ = nullptr;
  }
  // request_stop runs the registered callbacks on this thread, so it is called with mu_ released.
  if (cancel) cancel->request_stop();
}

void WechatAccount::Unbind() {
  {
    std::lock_guard lock(mu_);
    // Set before Stop, so that no Start can slip in between. Stop takes mu_ itself, hence the
    // inner block.
    unbound_ = true;
  }
  Stop();
}

base::Json WechatAccount::Snapshot() const {
  std::lock_guard lock(mu_);
  return {{"user_id", local_user_},
          {"account_id", store_.account_id},
          {"status", status_},
          {"qr", qr_},
          {"last_error", last_error_},
          {"connected_at", connected_at_},
          {"last_poll_at", last_poll_at_}};
}

std::string WechatAccount::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

bool WechatAccount::HasToken() const {
  std::lock_guard lock(mu_);
  return !base::TrimSpace(store_.bot_token).empty();
}

bool WechatAccount::wait(std::stop_token stop, std::chrono::milliseconds d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is never true, so only the time or the stop token ends the wait. The result is
  // true when no stop was requested.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void WechatAccount::SendText(std::string_view text) {
  std::string context;
  std::string to;
  {
    std::lock_guard lock(mu_);
    context = store_.context_token;
    to = store_.user_id;
  }
  // Sent from copies, because mu_ must not be held during a network call.
  sendTextWithContext(text, context, to);
}

}  // namespace orvi::channels
