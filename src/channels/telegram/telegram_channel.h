#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/http_client.h"
#include "base/workers.h"
#include "channels/lifecycle.h"
#include "channels/telegram/bot_api.h"
#include "channels/telegram/telegram_config.h"
#include "channels/token_channel.h"
#include "channels/types.h"

namespace orvi::channels::telegram {

// The channel's time limits; tests shorten them.
struct TelegramOptions {
  std::chrono::milliseconds verify_timeout = std::chrono::seconds(15);  // the getMe token check
  std::chrono::milliseconds http_timeout =
      std::chrono::seconds(25);  // every other call and download
  std::chrono::milliseconds poll_http_timeout = std::chrono::seconds(45);  // one getUpdates
  int long_poll_seconds = 25;  // how long the server may hold it
  // A failed getUpdates waits first_retry, doubled after each further
  // transport failure while below double_below.
  std::chrono::milliseconds first_retry = std::chrono::seconds(2);
  std::chrono::milliseconds double_below = std::chrono::seconds(15);
  std::chrono::milliseconds download_timeout =
      std::chrono::seconds(30);  // the files of one message
  std::chrono::milliseconds handler_timeout = std::chrono::seconds(180);  // one InboundHandler call
  std::chrono::milliseconds answer_timeout = std::chrono::seconds(20);    // sending its answer
  std::chrono::milliseconds button_timeout =
      std::chrono::seconds(25);  // one CardActionHandler call
  std::chrono::milliseconds button_repeat_window = std::chrono::seconds(120);
  std::chrono::milliseconds send_timeout = std::chrono::seconds(20);  // one push
  Pause pause = PauseFor;
  // Called once each received message or button press has been dealt with,
  // taken or refused; tests wait on it.
  std::function<void()> on_handled;
};

// What Configure is given: blank texts keep the stored values.
struct TelegramSettings {
  std::string bot_token;
  std::string api_base;
  std::string allowed_user_ids;  // an id list as the owner typed it
  bool connect = true;
};

// One Telegram bot reached through the Bot API by long polling: its files,
// the token check, the poll loop, the allowlist with pairing, status and
// push; the lifecycle is TokenChannel's.
//
// Thread rule: as TokenChannel's. Locks: life_mu_ before mu_; seen_mu_
// alone.
class TelegramChannel : public TokenChannel {
 public:
  // Keeps its files in the folder "telegram" of `data_dir` (the channel data
  // folder, "bridge-data"), made here when missing (a failure is ignored),
  // and loads them.
  explicit TelegramChannel(const std::string& data_dir, TelegramOptions options = {});
  // Ends the poll loop and waits for it and for every message still being
  // handled (their calls are cancelled).
  ~TelegramChannel() override;

  // Checks and stores new settings and, with `connect`, connects. A refused
  // token changes nothing and comes back as the outcome's error.
  ConfigureOutcome Configure(const TelegramSettings& settings);

  ChannelSummary Summary() const;

  // Sends `text` to `chat_id` (decimal), or to the last private chat when
  // that is blank or no number.
  SendResult SendText(std::string_view chat_id, std::string_view text);

 private:
  enum class Pairing { Allowed, Refused };

  std::optional<std::string> connectSerialized(std::optional<BotIdentity> verified);
  BotIdentity verifyToken(const BotEndpoint& bot);
  void pollLoop(std::stop_token stop, std::uint64_t gen);
  bool markUpdateSeen(std::int64_t update_id);
  bool isAuthorizedPeer(const std::string& chat_type, std::int64_t sender, bool direct,
                        Pairing pairing, std::uint64_t gen);
  void handleMessage(std::stop_token stop, std::uint64_t gen, const TgMessage& message);
  // Downloads the message's voice note, audio, picture and document into
  // `event`; false when the voice note could not be had (the sender has been
  // told).
  bool downloadInto(std::stop_token stop, const TgMessage& message, InboundEvent& event);
  void answerMessage(const TgMessage& message, std::int64_t placeholder,
                     const std::optional<InboundReply>& reply, const std::string& failure);
  void handleCallback(std::stop_token stop, std::uint64_t gen, const TgCallbackQuery& query);

  // The Bot API calls at the configured base with the token, both read at
  // the moment of the call. Throw TelegramError.
  BotEndpoint endpoint() const;
  std::int64_t sendMessage(const CallContext& ctx, std::int64_t chat_id, const std::string& text,
                           const std::optional<base::Json>& keyboard = std::nullopt);
  void editMessage(const CallContext& ctx, std::int64_t chat_id, std::int64_t message_id,
                   const std::string& text,
                   const std::optional<base::Json>& keyboard = std::nullopt);
  // Its outcome is of no consequence: a failure is logged.
  void answerCallbackQuery(const CallContext& ctx, const std::string& query_id,
                           const std::string& text);

  BotEndpoint endpointLocked() const;
  bool wantsConnectionLocked() const override;
  std::optional<std::string> connectStored() override { return connectSerialized(std::nullopt); }
  void forgetLocked(Forget forget) override;
  ChannelStatus statusLocked() const override;
  void saveConfigLocked(TelegramConfig config);
  void savePushStateLocked();
  bool isConfiguredLocked() const;

  const TelegramOptions options_;
  const std::string dir_;
  const std::string config_path_;
  const std::string state_path_;

  // Guarded by mu_.
  TelegramConfig cfg_;
  TelegramPushState push_;

  const base::HttpClient http_;
  const base::HttpClient poll_http_;

  std::mutex seen_mu_;  // guards the de-duplication fields
  std::unordered_set<std::int64_t> seen_ids_;
  std::deque<std::int64_t> seen_list_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> callbacks_seen_;

  // The poll loops and the threads of received messages; last, so that it
  // is joined before the fields they use go.
  base::Workers workers_;
};

}  // namespace orvi::channels::telegram
