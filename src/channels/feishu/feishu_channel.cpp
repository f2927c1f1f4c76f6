/*
 * Takes the channel from stored or environment credentials through a credential check to a worker
 * thread that runs the long connection. Whole transitions are serialised by life_mu_, taken first;
 * mu_ guards the fields and is released before the platform is contacted. Connecting and stopping
 * both raise gen_, and a worker keeps the number it began with, so an outdated one cannot
 * overwrite newer state. Stop sources are moved out of the members under mu_ and fired after its
 * release. Configure checks new credentials before storing them, then passes the checked client on
 * so that the check is not repeated.
 */
#include "channels/feishu/feishu_channel.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "channels/channel_files.h"
#include "channels/feishu/feishu_address.h"

namespace orvi::channels {
namespace {

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? base::TrimSpace(v) : "";
}

// A missing key and a value that is not a string both give "", so a malformed field counts as
// blank.
std::string textOf(const base::Json& object, std::string_view key) {
  const base::Json* v = base::FindMember(object, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

std::string domainOf(std::string_view given) {
  return given == "lark" ? "lark" : "feishu";
}

// request_stop runs registered stop callbacks on the calling thread, so callers release mu_ first:
// a callback that locked mu_ would deadlock.
void cancel(std::optional<std::stop_source>& source) {
  if (source) source->request_stop();
}

}  // namespace

FeishuChannel::FeishuChannel(const std::string& channels_dir, FeishuChannelOptions options)
    : options_(std::move(options)),
      dir_(channels_dir + "/feishu"),
      config_path_(dir_ + "/config.json"),
      state_path_(dir_ + "/state.json") {
  std::error_code ignored;  // a missing folder shows when a file is written
  std::filesystem::create_directories(dir_, ignored);
  ::chmod(dir_.c_str(), 0755);
  load();
}

FeishuChannel::~FeishuChannel() {
  // The threads use this object, so they must end before its members go. Stopping comes first, or
  // JoinAll would wait on a connection nobody has told to end.
  Stop();
  threads_.JoinAll();
}

void FeishuChannel::load() {
  std::optional<base::Json> file = ReadChannelFile(config_path_);
  // Once the file holds an object, the environment is not consulted, even for fields that are
  // blank in it.
  if (file && file->is_object()) {
    cfg_.app_id = textOf(*file, "app_id");
    cfg_.app_secret = textOf(*file, "app_secret");
    cfg_.domain = domainOf(textOf(*file, "domain"));
    cfg_.user_id = textOf(*file, "user_id");
    if (base::TrimSpace(cfg_.user_id).empty()) cfg_.user_id = "ilvo";
    if (const base::Json* ids = base::FindMember(*file, "allowed_open_ids")) {
      cfg_.allowed_open_ids = base::StringList(*ids).value_or(std::vector<std::string>{});
    }
    const base::Json* enabled = base::FindMember(*file, "enabled");
    // Just a JSON true enables the channel; 1 or "true" loads as disabled.
    cfg_.enabled = enabled && enabled->is_boolean() && enabled->get<bool>();
  } else {
    cfg_.app_id = envTrimmed("FEISHU_APP_ID");
    cfg_.app_secret = envTrimmed("FEISHU_APP_SECRET");
    const char* domain = std::getenv("FEISHU_DOMAIN");
    cfg_.domain = domainOf(domain ? domain : "");
    cfg_.user_id = envTrimmed("FEISHU_USER_ID");
    if (cfg_.user_id.empty()) cfg_.user_id = "ilvo";
    // The environment has no switch of its own here: having both credentials counts as enabled.
    cfg_.enabled = !cfg_.app_id.empty() && !cfg_.app_secret.empty();
  }
  if (std::optional<base::Json> state = ReadChannelFile(state_path_); state && state->is_object()) {
    push_.last_chat_id = textOf(*state, "last_chat_id");
    push_.last_open_id = textOf(*state, "last_open_id");
    push_.updated_at = textOf(*state, "updated_at");
  }
}

void FeishuChannel::saveConfigLocked() const {
  base::Json j = {{"app_id", cfg_.app_id},
                  {"app_secret", cfg_.app_secret},
                  {"domain", cfg_.domain},
                  {"user_id", cfg_.user_id}};
  // An empty list is left out; load then keeps the default empty list, so the round trip changes
  // nothing.
  if (!cfg_.allowed_open_ids.empty()) j["allowed_open_ids"] = cfg_.allowed_open_ids;
  j["enabled"] = cfg_.enabled;
  SaveChannelFile(config_path_, j);  // a failure is logged; the values stay in memory
}

void FeishuChannel::savePushTargetLocked() const {
  SaveChannelFile(state_path_, {{"last_chat_id", push_.last_chat_id},
                                {"last_open_id", push_.last_open_id},
                                {"updated_at", push_.updated_at}});
}

void FeishuChannel::SetHandlers(InboundHandler on_inbound, CardActionHandler on_card_action) {
  std::lock_guard lock(mu_);
  on_inbound_ = std::move(on_inbound);
  on_card_action_ = std::move(on_card_action);
}

FeishuCredentials FeishuChannel::Credentials() const {
  std::lock_guard lock(mu_);
  return {base::TrimSpace(cfg_.app_id), base::TrimSpace(cfg_.app_secret),
          cfg_.domain == "lark" ? "lark" : "feishu"};
}

void FeishuChannel::StartIfConfigured() {
  {
    std::lock_guard lock(mu_);
    if (!cfg_.enabled || cfg_.app_id.empty() || cfg_.app_secret.empty()) return;
  }
  // Connect waits for the credential check, by default up to 12 seconds, so it must not run on the
  // caller's thread.
  threads_.Start([this](std::stop_token) {
    try {
      Connect();
    } catch (const orvi::Error&) {
      // The failure is the channel's last error, which its status shows.
    } catch (...) {
      base::LogCaught("feishu start");
    }
  });
}

void FeishuChannel::Connect() {
  std::lock_guard life(life_mu_);
  connectSerialized(nullptr);
}

// Transport failures and refusals both leave as FeishuChannelError, so callers catch one type. The
// token fetched by the check stays cached in the returned client, and later calls can reuse it.
std::shared_ptr<FeishuClient> FeishuChannel::verify(const Config& cfg, std::stop_token stop) const {
  auto client = std::make_shared<FeishuClient>(FeishuClientOptions{
      .base_url = FeishuBaseURL(cfg.domain), .app_id = cfg.app_id, .app_secret = cfg.app_secret});
  FeishuAnswer answer;
  try {
    answer = client->Authorize({base::SteadyClock::now() + options_.verify_timeout, stop});
  } catch (const FeishuTransportError& e) {
    throw FeishuChannelError(std::string("飞书凭据校验失败：") + e.what());
  }
  if (!answer.ok()) {
    throw FeishuChannelError("飞书鉴权失败 (code=" + std::to_string(answer.code) +
                             " msg=" + answer.msg + ")");
  }
  return client;
}

void FeishuChannel::connectSerialized(std::shared_ptr<FeishuClient> checked) {
  std::optional<std::stop_source> old_verify;
  std::optional<std::stop_source> old_ws;
  Config cfg;
  std::uint64_t gen = 0;
  std::stop_source check;
  {
    // A unique_lock, because the path for blank credentials has to unlock before it cancels and
    // throws.
    std::unique_lock lock(mu_);
    cfg = cfg_;
    old_verify = std::exchange(verify_stop_, std::nullopt);
    old_ws = std::exchange(ws_stop_, std::nullopt);
    // From here older workers are outdated: if gen_ goes from 4 to 5, a connection started with 4
    // no longer matches and leaves state_ and last_error_ alone.
    gen = ++gen_;
    stopped_ = false;
    if (cfg.app_id.empty() || cfg.app_secret.empty()) {
      state_ = "idle";
      last_error_ = "请先填写飞书 App ID 与 App Secret";
      const std::string why = last_error_;
      lock.unlock();
      cancel(old_verify);
      cancel(old_ws);
      throw FeishuChannelError(why);
    }
    // Copies of a stop_source share one stop state, so cancelling the member also stops the check
    // that runs on this local's token.
    verify_stop_ = check;
    state_ = "connecting";
    last_error_.clear();
  }
  cancel(old_verify);
  cancel(old_ws);  // ends an earlier connection

  std::shared_ptr<FeishuClient> client = std::move(checked);
  if (client) {
    check.request_stop();
  } else {
    try {
      client = verify(cfg, check.get_token());
    } catch (const FeishuChannelError& e) {
      std::lock_guard lock(mu_);
      // A failed check is recorded only while this attempt is still the current one; the caller
      // gets the exception either way.
      if (gen_ == gen && !stopped_) {
        verify_stop_.reset();
        state_ = "error";
        last_error_ = e.what();
      }
      throw;
    }
    check.request_stop();
  }

  FeishuLongConnectionOptions conn = options_.connection;
  conn.base_url = client->base_url();
  conn.app_id = cfg.app_id;
  conn.app_secret = cfg.app_secret;
  conn.on_event = [this, gen](const FeishuEvent& event) { return onEvent(event, gen); };

  std::lock_guard lock(mu_);
  if (gen_ != gen || stopped_) throw FeishuChannelError("飞书连接已取消");
  verify_stop_.reset();
  client_ = client;
  // Started with mu_ held on purpose: if the connection fails at once, its handler waits for the
  // lock and writes "error" after "connected" is set below. Without the lock the error could be
  // overwritten.
  ws_stop_ = threads_.Start([this, conn = std::move(conn), gen](std::stop_token stop) {
    try {
      RunFeishuLongConnection(conn, stop);
    } catch (const std::exception& e) {
      std::lock_guard l(mu_);
      if (gen_ == gen && !stopped_) {
        state_ = "error";
        last_error_ = std::string("飞书长连接断开：") + e.what();
      }
    }
  });
  state_ = "connected";
  connected_at_ = base::NowISO();
  last_error_.clear();
}

void FeishuChannel::stopLocked(std::optional<std::stop_source>& verify_stop,
                               std::optional<std::stop_source>& ws_stop) {
  // Both marks make a running worker's later failure count as expected, so it is not reported.
  // last_error_ is left alone; Disconnect clears it when asked to.
  stopped_ = true;
  ++gen_;
  verify_stop = std::exchange(verify_stop_, std::nullopt);
  ws_stop = std::exchange(ws_stop_, std::nullopt);
  client_.reset();
  state_ = "idle";
}

void FeishuChannel::Stop() {
  std::lock_guard life(life_mu_);
  std::optional<std::stop_source> verify_stop;
  std::optional<std::stop_source> ws_stop;
  {
    std::lock_guard lock(mu_);
    stopLocked(verify_stop, ws_stop);
  }
  cancel(verify_stop);
  cancel(ws_stop);
}

ChannelStatus FeishuChannel::Disconnect(bool clear) {
  std::lock_guard life(life_mu_);
  std::optional<std::stop_source> verify_stop;
  std::optional<std::stop_source> ws_stop;
  {
    std::lock_guard lock(mu_);
    stopLocked(verify_stop, ws_stop);
    connected_at_.clear();
    if (clear) {
      last_error_.clear();
      // The defaults are written out rather than the file removed, so a later load finds an object
      // there and does not fall back to the environment credentials.
      cfg_ = Config{};
      saveConfigLocked();
      push_ = PushTarget{};
      savePushTargetLocked();
    } else if (!cfg_.app_id.empty()) {
      // Without this a restart would connect again through StartIfConfigured. With no app id there
      // is nothing to switch off, and no file is written.
      cfg_.enabled = false;
      saveConfigLocked();
    }
  }
  cancel(verify_stop);
  cancel(ws_stop);
  return Status();
}

ChannelStatus FeishuChannel::Configure(const FeishuConfigureRequest& request) {
  std::lock_guard life(life_mu_);
  Config next;
  bool replaced = false;
  {
    std::lock_guard lock(mu_);
    // The changes are made on a copy, so a refused configuration leaves cfg_ and the file as they
    // were.
    next = cfg_;
    const std::string id = base::TrimSpace(request.app_id);
    const std::string secret = base::TrimSpace(request.app_secret);
    const std::string user = base::TrimSpace(request.user_id);
    if (!id.empty()) next.app_id = id;
    if (!secret.empty()) next.app_secret = secret;
    next.domain = domainOf(base::TrimSpace(request.domain));
    if (!user.empty()) next.user_id = user;
    if (base::TrimSpace(next.user_id).empty()) next.user_id = "ilvo";
    // Open ids and the push target belong to one app, so a different app id drops both. Going from
    // "a" to "b" counts as a replacement; a first id after an empty one, or a new secret for "a",
    // does not.
    replaced = !cfg_.app_id.empty() && cfg_.app_id != next.app_id;
    if (replaced) next.allowed_open_ids.clear();
  }
  if (next.app_id.empty() || next.app_secret.empty()) {
    throw FeishuConfigureError("App ID 和 App Secret 不能为空", nullptr);
  }
  std::shared_ptr<FeishuClient> checked;
  if (request.connect) {
    try {
      // The empty stop token means that only the time limit ends this check. A connection already
      // running is untouched if it fails; just last_error_ changes.
      checked = verify(next, {});
    } catch (const FeishuChannelError& e) {
      std::lock_guard lock(mu_);
      last_error_ = e.what();
      throw FeishuConfigureError(e.what(), statusLocked());
    }
  }
  {
    std::lock_guard lock(mu_);
    // Set even when not connecting now, so that a later StartIfConfigured will connect.
    next.enabled = true;
    cfg_ = next;
    saveConfigLocked();
    if (replaced) {
      push_ = PushTarget{};
      savePushTargetLocked();
    }
  }
  if (!request.connect) return Status();
  try {
    connectSerialized(std::move(checked));
  } catch (const FeishuChannelError& e) {
    // The credentials are already saved at this point and stay saved, unlike after a failed check
    // above.
    throw FeishuConfigureError(e.what(), Status());
  }
  return Status();
}

}  // namespace orvi::channels
