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
#include "base/json.h"
#include "base/workers.h"
#include "channels/lifecycle.h"
#include "channels/slack/slack_config.h"
#include "channels/slack/web_api.h"
#include "channels/token_channel.h"
#include "channels/types.h"
#include "channels/websocket.h"

namespace orvi::channels::slack {

// The channel's time limits; tests shorten them.
struct SlackOptions {
  std::chrono::milliseconds verify_timeout = std::chrono::seconds(15);  // the token checks
  std::chrono::milliseconds http_timeout = std::chrono::seconds(25);    // every Web API call
  std::chrono::milliseconds open_timeout = std::chrono::seconds(15);    // apps.connections.open
  // Failed address fetches and dials wait first_retry, doubled after each
  // further failure while below double_below; a lost connection waits
  // reconnect_delay.
  std::chrono::milliseconds first_retry = std::chrono::seconds(2);
  std::chrono::milliseconds double_below = std::chrono::seconds(20);
  std::chrono::milliseconds reconnect_delay = std::chrono::seconds(2);
  // The WebSocket's handshake, idle (keep-alive pings at half of it) and
  // write limits.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds download_timeout = std::chrono::seconds(30);  // the files of one event
  std::chrono::milliseconds handler_timeout = std::chrono::seconds(180);  // one InboundHandler call
  std::chrono::milliseconds answer_timeout = std::chrono::seconds(20);    // posting its answer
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
struct SlackSettings {
  std::string bot_token;
  std::string app_token;
  std::string api_base;
  std::string allowed_user_ids;  // an id list as the owner typed it
  bool connect = true;
};

// One Slack app reached through Socket Mode: its files, the token checks,
// the socket loop with its acknowledgements and back-off, the allowlist with
// pairing, status and push; the lifecycle is TokenChannel's.
//
// Thread rule: as TokenChannel's. Locks: life_mu_ before mu_; seen_mu_
// alone.
class SlackChannel : public TokenChannel {
 public:
  // Keeps its files in the folder "slack" of `data_dir` (the channel data
  // folder, "bridge-data"), made here when missing (a failure is ignored),
  // and loads them.
  explicit SlackChannel(const std::string& data_dir, SlackOptions options = {});
  // Ends the socket loop and waits for it and for every event still being
  // handled (their calls are cancelled).
  ~SlackChannel() override;

  // Checks and stores new settings and, with `connect`, connects. Refused
  // tokens change nothing and come back as the outcome's error.
  ConfigureOutcome Configure(const SlackSettings& settings);

  ChannelSummary Summary() const;

  // Posts `text` to `channel_id`, or to the last direct-message conversation
  // when that is blank.
  SendResult SendText(std::string_view channel_id, std::string_view text);

 private:
  enum class Pairing { Allowed, Refused };

  std::optional<std::string> connectSerialized(std::optional<VerifiedTokens> verified);
  VerifiedTokens verifyTokens(const SlackConfig& config);
  void socketLoop(std::stop_token stop, std::uint64_t gen, std::string first_url);
  // Reads one connection's frames until it ends.
  void readFrames(WebSocket& ws, std::stop_token stop, std::uint64_t gen);
  bool markEventSeen(const std::string& key);
  bool isAuthorizedPeer(const std::string& conversation_type, const std::string& sender,
                        bool mentioned, Pairing pairing, std::uint64_t gen);
  void handleEventsAPI(std::stop_token stop, std::uint64_t gen, const base::Json& payload);
  void handleInteractive(std::uint64_t gen, const base::Json& payload);

  // The Web API calls with the bot token and base read at the moment of the
  // call. Throw SlackError.
  WebApiAuth botAuth() const;
  std::string postMessage(const CallContext& ctx, const std::string& channel,
                          const std::string& thread_ts, const std::string& text,
                          const base::Json& blocks = base::Json::array());
  void updateMessage(const CallContext& ctx, const std::string& channel, const std::string& ts,
                     const std::string& text, const base::Json& blocks = base::Json::array());

  bool wantsConnectionLocked() const override;
  std::optional<std::string> connectStored() override { return connectSerialized(std::nullopt); }
  void forgetLocked(Forget forget) override;
  ChannelStatus statusLocked() const override;
  void saveConfigLocked(SlackConfig config);
  void savePushStateLocked();
  bool isConfiguredLocked() const;
  std::string maskLocked(std::string text) const;

  const SlackOptions options_;
  const std::string dir_;
  const std::string config_path_;
  const std::string state_path_;

  // Guarded by mu_.
  SlackConfig cfg_;
  SlackPushState push_;

  const base::HttpClient http_;

  std::mutex seen_mu_;  // guards the de-duplication fields
  std::unordered_set<std::string> seen_ids_;
  std::deque<std::string> seen_list_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> actions_seen_;

  // The socket loops and the threads of received events; last, so that it
  // is joined before the fields they use go.
  base::Workers workers_;
};

}  // namespace orvi::channels::slack
