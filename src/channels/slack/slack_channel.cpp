/*
 * Keeps the Slack channel's settings and push target, checks its tokens, starts the socket loop
 * and reports the status. Configure holds life_mu_ from start to end, while mu_ guards the fields
 * and is released during token checks, which use the network. The Locked helpers defined here take
 * no lock themselves, so their caller must hold mu_. Because the state can change while mu_ is
 * free, a connection attempt remembers its generation number and compares it with gen_ before it
 * stores what it learned.
 */
#include "channels/slack/slack_channel.h"

#include <filesystem>
#include <sys/stat.h>
#include <utility>

#include "base/text.h"
#include "base/time.h"
#include "channels/channel_files.h"
#include "channels/config_text.h"

namespace orvi::channels::slack {

// The paths are built from dir_ and http_ from options_. Members are initialised in the order of
// their declaration, so dir_ and options_ must be declared before them.
SlackChannel::SlackChannel(const std::string& data_dir, SlackOptions options)
    : options_(std::move(options)),
      dir_((std::filesystem::path(data_dir) / "slack").string()),
      config_path_(dir_ + "/config.json"),
      state_path_(dir_ + "/state.json"),
      http_(options_.http_timeout) {
  std::error_code ignored;
  std::filesystem::create_directories(data_dir, ignored);
  // A folder that cannot be made shows later as files that cannot be
  // written, which the channel survives with its values in memory.
  ::mkdir(dir_.c_str(), 0755);
  cfg_ = LoadConfig(config_path_);
  push_ = LoadPushState(state_path_);
}

// The socket loop runs on workers_ and captures `this`, so it must be over before the members go
// away: it is told to stop first, then the workers are closed.
SlackChannel::~SlackChannel() {
  stopLoop();
  workers_.Close();
}

// The copy in memory changes before the file is written, so it holds the new values even if the
// write fails.
void SlackChannel::saveConfigLocked(SlackConfig config) {
  cfg_ = std::move(config);
  SaveChannelFile(config_path_, EncodeConfig(cfg_));
}

void SlackChannel::savePushStateLocked() {
  SaveChannelFile(state_path_, EncodePushState(push_));
}

bool SlackChannel::wantsConnectionLocked() const {
  return cfg_.enabled && isConfiguredLocked();
}

bool SlackChannel::isConfiguredLocked() const {
  return !base::TrimSpace(cfg_.bot_token).empty() && !base::TrimSpace(cfg_.app_token).empty();
}

std::string SlackChannel::maskLocked(std::string text) const {
  return MaskSecrets(std::move(text), {cfg_.bot_token, cfg_.app_token});
}

// Works on the settings passed in, not on cfg_, so new tokens can be tried before they are stored
// and no lock is needed during the requests.
VerifiedTokens SlackChannel::verifyTokens(const SlackConfig& config) {
  return VerifyTokens(http_, {config.bot_token, config.api_base},
                      {config.app_token, config.api_base},
                      {DeadlineAfter(options_.verify_timeout), {}});
}

// Needs life_mu_ held, as Configure does, and mu_ free, since it takes mu_ itself. Returns the
// reason for a failure, or nothing once the loop is handed to the workers, which does not yet mean
// that a socket is open.
std::optional<std::string> SlackChannel::connectSerialized(std::optional<VerifiedTokens> verified) {
  std::uint64_t gen = 0;
  std::optional<std::stop_source> previous;
  SlackConfig config;
  {
    std::lock_guard lock(mu_);
    if (!isConfiguredLocked()) {
      state_ = "idle";
      return "Slack Token 未配置";
    }
    gen = beginAttemptLocked(previous);
    config = cfg_;
  }
  // Done after mu_ is released: request_stop runs registered stop callbacks on this thread, and
  // one that wanted mu_ would deadlock.
  if (previous) previous->request_stop();

  // A check just made by Configure is reused along with its socket address; without an address the
  // tokens are verified again.
  if (!verified || base::TrimSpace(verified->socket_url).empty()) {
    try {
      verified = verifyTokens(config);
    } catch (const SlackError& e) {
      failAttempt(gen, e.what());
      return e.what();
    }
    std::lock_guard lock(mu_);
    // Another attempt may have begun during the request, and then these names are dropped. The
    // update starts from cfg_ instead of the earlier copy, so that it does not undo changes made
    // meanwhile.
    if (gen_ == gen) {
      SlackConfig updated = cfg_;
      updated.team_name = verified->auth.team;
      updated.bot_user_id = verified->auth.user_id;
      updated.bot_name = verified->auth.user;
      saveConfigLocked(std::move(updated));
    }
  }

  std::optional<std::stop_source> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = adoptLoopLocked(gen);
    if (!cancel) return "Slack 连接已取消";
  }
  // "connecting" until the loop's first socket opens.
  workers_.Run("slack: socket loop",
               [this, stop = cancel->get_token(), gen,
                url = base::TrimSpace(verified->socket_url)] { socketLoop(stop, gen, url); });
  return std::nullopt;
}

ConfigureOutcome SlackChannel::Configure(const SlackSettings& settings) {
  std::lock_guard life(life_mu_);
  std::string current;
  SlackConfig next;
  {
    std::lock_guard lock(mu_);
    current = cfg_.bot_token;
    // A blank token in the settings means keep the stored one. `next` starts out blank, so a field
    // not carried over here is lost on saving.
    next.bot_token = base::TrimSpace(settings.bot_token);
    if (next.bot_token.empty()) next.bot_token = current;
    next.app_token = base::TrimSpace(settings.app_token);
    if (next.app_token.empty()) next.app_token = cfg_.app_token;
    if (base::TrimSpace(next.bot_token).empty() || base::TrimSpace(next.app_token).empty()) {
      return {statusLocked(), "请填写 Slack Bot Token（xoxb-…）和 App-Level Token（xapp-…）"};
    }
    next.api_base = NormalizeSlackAPIBase(settings.api_base);
    if (base::TrimSpace(settings.api_base).empty() && !cfg_.api_base.empty()) {
      next.api_base = cfg_.api_base;
    }
    // A blank allowlist keeps the stored one only while the bot token is unchanged; with another
    // bot the old list is not carried over.
    if (!base::TrimSpace(settings.allowed_user_ids).empty()) {
      next.allowed_user_ids = ParseCSVStrings(settings.allowed_user_ids);
    } else if (next.bot_token == current) {
      next.allowed_user_ids = cfg_.allowed_user_ids;
    }
  }

  VerifiedTokens verified;
  try {
    verified = verifyTokens(next);
  } catch (const SlackError& e) {
    // Nothing has been stored yet, so a refusal changes only last_error_ and leaves the previous
    // settings in place.
    std::lock_guard lock(mu_);
    last_error_ = e.what();
    return {statusLocked(), e.what()};
  }

  {
    std::lock_guard lock(mu_);
    next.team_name = verified.auth.team;
    next.bot_user_id = verified.auth.user_id;
    next.bot_name = verified.auth.user;
    next.enabled = settings.connect;
    // `next` is moved from here, so the comparison below has to read the new token from cfg_.
    saveConfigLocked(std::move(next));
    // Another bot: its conversations are not this one's. A new app token
    // alone keeps them.
    if (!current.empty() && current != cfg_.bot_token) {
      push_ = {};
      savePushStateLocked();
    }
    stopped_ = false;
    last_error_.clear();
  }

  if (settings.connect) {
    // The settings are already saved, so a failure here is reported without taking them back.
    if (std::optional<std::string> failed = connectSerialized(verified)) {
      return {Status(), failed};
    }
  }
  return {Status(), std::nullopt};
}

// Changes only the stored data; ending a running loop is up to the caller.
void SlackChannel::forgetLocked(Forget forget) {
  if (forget == Forget::Credentials) {
    SlackConfig cleared;
    cleared.api_base = std::string(kPublicAPIBase);
    saveConfigLocked(std::move(cleared));
    push_ = {};
    savePushStateLocked();
  } else {
    SlackConfig config = cfg_;
    config.enabled = false;
    saveConfigLocked(std::move(config));
  }
}

// Tokens appear only in masked form, and the "set" flags use the same trimmed test as
// isConfiguredLocked, so a token of spaces counts as unset.
ChannelStatus SlackChannel::statusLocked() const {
  // Keys in byte order, as every map the service shows.
  return {
      {"allowed_user_ids",
       cfg_.allowed_user_ids.empty() ? base::Json::array() : base::Json(cfg_.allowed_user_ids)},
      {"api_base", cfg_.api_base},
      {"app_token_masked", MaskToken(cfg_.app_token)},
      {"app_token_set", !base::TrimSpace(cfg_.app_token).empty()},
      {"bot_name", cfg_.bot_name},
      {"bot_token_masked", MaskToken(cfg_.bot_token)},
      {"bot_token_set", !base::TrimSpace(cfg_.bot_token).empty()},
      {"bot_user_id", cfg_.bot_user_id},
      {"channel", "slack"},
      {"configured", isConfiguredLocked()},
      {"connected_at", connected_at_},
      {"enabled", cfg_.enabled},
      {"has_push_target", !base::TrimSpace(push_.last_channel_id).empty()},
      {"last_channel_id", push_.last_channel_id},
      {"last_error", last_error_},
      {"last_message_at", last_message_at_},
      {"status", state_},
      {"team_name", cfg_.team_name},
  };
}

ChannelSummary SlackChannel::Summary() const {
  return summaryOf({"slack", "Slack（Socket Mode）", "socket_mode",
                    "使用官方 Socket Mode 长连接，无需任何公网回调地址，支持私聊、频道 @ 提及与 "
                    "Block Kit 按钮。"},
                   {{"team_name", "team_name"}, {"user_id", "bot_name"}});
}

}  // namespace orvi::channels::slack
