/*
 * Keeps the channel's configuration, push state and connection status, and drives set-up from a
 * token check to a running poll loop. Configure holds life_mu_ throughout, so set-ups do not
 * overlap, while mu_ guards the fields and is released around network calls. Because of those gaps
 * each connection attempt carries a generation number, and its results are stored only while that
 * number is current. Methods ending in Locked expect mu_ to be held. Changes go to memory first
 * and then to the two files in the channel's folder, which are read back at construction.
 */
#include "channels/telegram/telegram_channel.h"

#include <filesystem>
#include <sys/stat.h>
#include <utility>

#include "base/text.h"
#include "base/time.h"
#include "channels/channel_files.h"
#include "channels/config_text.h"

namespace orvi::channels::telegram {

TelegramChannel::TelegramChannel(const std::string& data_dir, TelegramOptions options)
    : options_(std::move(options)),
      dir_((std::filesystem::path(data_dir) / "telegram").string()),
      config_path_(dir_ + "/config.json"),
      state_path_(dir_ + "/state.json"),
      http_(options_.http_timeout),
      poll_http_(options_.poll_http_timeout) {
  std::error_code ignored;
  // The parent comes first because mkdir below makes a single level only.
  std::filesystem::create_directories(data_dir, ignored);
  // A folder that cannot be made shows later as files that cannot be
  // written, which the channel survives with its values in memory.
  ::mkdir(dir_.c_str(), 0755);
  cfg_ = LoadConfig(config_path_);
  push_ = LoadPushState(state_path_);
}

TelegramChannel::~TelegramChannel() {
  // The poll loop runs on workers_ and captures `this`, so it is stopped before the workers are
  // closed.
  stopLoop();
  workers_.Close();
}

BotEndpoint TelegramChannel::endpointLocked() const {
  return {NormalizeTelegramAPIBase(cfg_.api_base), cfg_.bot_token};
}

void TelegramChannel::saveConfigLocked(TelegramConfig config) {
  // Memory is updated before the file, so the new values hold even if the write fails.
  cfg_ = std::move(config);
  SaveChannelFile(config_path_, EncodeConfig(cfg_));
}

void TelegramChannel::savePushStateLocked() {
  SaveChannelFile(state_path_, EncodePushState(push_));
}

bool TelegramChannel::wantsConnectionLocked() const {
  return cfg_.enabled && isConfiguredLocked();
}

bool TelegramChannel::isConfiguredLocked() const {
  // A token of blanks only counts as not configured.
  return !base::TrimSpace(cfg_.bot_token).empty();
}

BotIdentity TelegramChannel::verifyToken(const BotEndpoint& bot) {
  // The stop is left empty, so only the deadline bounds this call.
  return VerifyToken(http_, bot, {DeadlineAfter(options_.verify_timeout), {}});
}

// Returns std::nullopt on success, otherwise the text to show. A caller that has just checked the
// token passes the identity in, which skips a second getMe.
std::optional<std::string> TelegramChannel::connectSerialized(std::optional<BotIdentity> verified) {
  std::uint64_t gen = 0;
  std::optional<std::stop_source> previous;
  BotEndpoint bot;
  {
    std::lock_guard lock(mu_);
    if (!isConfiguredLocked()) {
      state_ = "idle";
      return "Telegram Bot Token 未配置";
    }
    // The number and the endpoint are taken under one lock, so the attempt works with the settings
    // it started from.
    gen = beginAttemptLocked(previous);
    bot = endpointLocked();
  }
  // Done after mu_ is released: request_stop runs registered stop callbacks on this thread, and
  // one that needed mu_ would deadlock.
  if (previous) previous->request_stop();

  if (!verified) {
    try {
      verified = verifyToken(bot);
    } catch (const TelegramError& e) {
      failAttempt(gen, e.what());
      return e.what();
    }
    std::lock_guard lock(mu_);
    // The check ran unlocked, so a newer attempt may have begun; its settings must not receive
    // this bot's name and id. The copy is taken from the present cfg_ to keep other changes made
    // meanwhile.
    if (gen_ == gen) {
      TelegramConfig config = cfg_;
      config.bot_username = verified->username;
      config.bot_id = verified->id;
      saveConfigLocked(std::move(config));
    }
  }

  std::optional<std::stop_source> cancel;
  {
    std::lock_guard lock(mu_);
    // An empty result means this attempt was overtaken or stopped, so no loop may be started for
    // it.
    cancel = adoptLoopLocked(gen);
    if (!cancel) return "Telegram 连接已取消";
    state_ = "connected";
    connected_at_ = base::NowISO();
    last_error_.clear();
  }
  workers_.Run("telegram: poll loop",
               [this, stop = cancel->get_token(), gen] { pollLoop(stop, gen); });
  return std::nullopt;
}

ConfigureOutcome TelegramChannel::Configure(const TelegramSettings& settings) {
  std::lock_guard life(life_mu_);
  std::string current;
  BotEndpoint bot;
  std::vector<std::string> allowed;
  {
    std::lock_guard lock(mu_);
    current = cfg_.bot_token;
    bot.token = base::TrimSpace(settings.bot_token);
    // A blank field keeps the stored value, so settings can be changed without typing the token
    // again; the base below works likewise.
    if (bot.token.empty()) bot.token = current;
    if (base::TrimSpace(bot.token).empty()) {
      return {statusLocked(), "请填写 Telegram Bot Token（在 @BotFather 创建）"};
    }
    bot.base = NormalizeTelegramAPIBase(settings.api_base);
    if (base::TrimSpace(settings.api_base).empty() && !cfg_.api_base.empty()) {
      bot.base = cfg_.api_base;
    }
    // A given list wins. A blank one keeps the stored list only for the same token; with a new
    // token `allowed` stays empty, as the old list belonged to another bot.
    if (!base::TrimSpace(settings.allowed_user_ids).empty()) {
      allowed = ParseCSVStrings(settings.allowed_user_ids);
    } else if (bot.token == current) {
      allowed = cfg_.allowed_user_ids;
    }
  }

  // Checked before anything is saved: a refused token changes only last_error_ and leaves the
  // stored settings as they were.
  BotIdentity me;
  try {
    me = verifyToken(bot);
  } catch (const TelegramError& e) {
    std::lock_guard lock(mu_);
    last_error_ = e.what();
    return {statusLocked(), e.what()};
  }

  {
    std::lock_guard lock(mu_);
    saveConfigLocked({bot.token, bot.base, allowed, me.username, me.id, settings.connect});
    // Another bot: its chats are not this one's, and neither are its
    // updates.
    if (!current.empty() && current != bot.token) {
      push_ = {};
      savePushStateLocked();
    }
    stopped_ = false;
    last_error_.clear();
  }

  if (settings.connect) {
    // The settings are already saved, so a failed connection does not undo them.
    if (std::optional<std::string> failed = connectSerialized(me)) return {Status(), failed};
  }
  return {Status(), std::nullopt};
}

// Forgetting credentials also clears the push state, which belongs to that bot; the other case
// only switches the channel off and keeps the token for later.
void TelegramChannel::forgetLocked(Forget forget) {
  if (forget == Forget::Credentials) {
    saveConfigLocked({"", std::string(kPublicAPIBase), {}, "", 0, false});
    push_ = {};
    savePushStateLocked();
  } else {
    TelegramConfig config = cfg_;
    config.enabled = false;
    saveConfigLocked(std::move(config));
  }
}

// Shows the token only through MaskToken. A push target is any chat id other than 0, since group
// ids are negative.
ChannelStatus TelegramChannel::statusLocked() const {
  // Keys in byte order, as every map the service shows.
  const bool configured = isConfiguredLocked();
  return {
      {"allowed_user_ids",
       cfg_.allowed_user_ids.empty() ? base::Json::array() : base::Json(cfg_.allowed_user_ids)},
      {"api_base", cfg_.api_base},
      {"bot_id", cfg_.bot_id},
      {"bot_username", cfg_.bot_username},
      {"channel", "telegram"},
      {"configured", configured},
      {"connected_at", connected_at_},
      {"enabled", cfg_.enabled},
      {"has_push_target", push_.last_chat_id != 0},
      {"last_chat_id", push_.last_chat_id},
      {"last_error", last_error_},
      {"last_message_at", last_message_at_},
      {"status", state_},
      {"token_masked", MaskToken(cfg_.bot_token)},
      {"token_set", configured},
  };
}

ChannelSummary TelegramChannel::Summary() const {
  return summaryOf(
      {"telegram", "Telegram（Bot Long Polling）", "long_polling",
       "使用官方 Bot API 长轮询接入，无需公网域名，支持语音条、图片、文件与内联确认按钮。"},
      {{"bot_username", "bot_username"}, {"user_id", "bot_username"}});
}

}  // namespace orvi::channels::telegram
