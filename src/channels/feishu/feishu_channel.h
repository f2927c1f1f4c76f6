#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "channels/feishu/feishu_client.h"
#include "channels/feishu/feishu_long_connection.h"
#include "channels/thread_set.h"
#include "channels/types.h"

namespace orvi::channels {

// The app credentials of the channel, as the built-in Feishu/Lark MCP app
// borrows them: the trimmed id and secret, and "lark" or "feishu".
struct FeishuCredentials {
  std::string app_id;
  std::string app_secret;
  std::string domain;
};

// What Configure is given; a blank text keeps the stored value (the domain
// excepted: blank is "feishu").
struct FeishuConfigureRequest {
  std::string app_id;
  std::string app_secret;
  std::string domain;
  std::string user_id;
  bool connect = true;
};

// A connection, a configuration or a credential check failed; what() is the
// text the channel also keeps as its last error.
class FeishuChannelError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// Configure refused: what() says why; status() is the channel's status
// record at that moment, or null when nothing was checked.
class FeishuConfigureError : public FeishuChannelError {
 public:
  FeishuConfigureError(const std::string& message, ChannelStatus status)
      : FeishuChannelError(message), status_(std::move(status)) {}
  const ChannelStatus& status() const { return status_; }

 private:
  ChannelStatus status_;
};

// The time limits of the channel and the long connection's defaults; tests
// shorten them.
struct FeishuChannelOptions {
  std::chrono::milliseconds verify_timeout{std::chrono::seconds(12)};
  std::chrono::milliseconds push_timeout{std::chrono::seconds(15)};
  // For each accepted message: the handler, then sending the answer.
  std::chrono::milliseconds handler_timeout{std::chrono::seconds(180)};
  std::chrono::milliseconds answer_timeout{std::chrono::seconds(20)};
  // How long a button press that went through refuses the same press again.
  std::chrono::milliseconds press_window{std::chrono::seconds(300)};
  // Called once each received message has been dealt with, dropped or
  // answered; tests wait on it.
  std::function<void()> on_handled;
  // Ping and reconnection defaults and the socket's options; the address,
  // credentials and event routes are the channel's own.
  FeishuLongConnectionOptions connection;
};

// Who sent a message or pressed a button, for the allowlist check.
struct FeishuPeer {
  std::string chat_type;  // "p2p" or "group"
  std::string open_id;
  std::string user_id;
  bool mentioned = false;        // the message mentions anyone
  bool pairing_allowed = false;  // a fresh channel may take this sender as its owner
};

// The Feishu/Lark channel: one internal app over the platform's long
// connection. Keeps "config.json" (credentials, owner id, allowlist,
// enabled) and "state.json" (the push target) in its folder.
// Thread rule: every operation from any thread. Locks: the lifecycle lock
// is taken before the state lock and held across a whole connect, stop,
// disconnect or configure; the state lock is never held while talking to
// the platform.
class FeishuChannel {
 public:
  // Makes the folder "feishu" in `channels_dir` and loads the two files (or,
  // without a readable "config.json", the FEISHU_* environment variables).
  explicit FeishuChannel(const std::string& channels_dir, FeishuChannelOptions options = {});
  // Stops the channel and waits for every thread it started.
  ~FeishuChannel();
  FeishuChannel(const FeishuChannel&) = delete;
  FeishuChannel& operator=(const FeishuChannel&) = delete;

  void SetHandlers(InboundHandler on_inbound, CardActionHandler on_card_action);
  FeishuCredentials Credentials() const;

  // Connects on a thread of its own when enabled with id and secret.
  void StartIfConfigured();
  // Checks the credentials and launches the long connection. Throws
  // FeishuChannelError.
  void Connect();
  // Ends any connection or check; files and the last error stay.
  void Stop();
  // Stop, and saves the configuration as not enabled; with `clear`, empties
  // it and the push target instead.
  ChannelStatus Disconnect(bool clear);
  // Saves new credentials (checked first when connecting) and, with
  // `connect`, reconnects with them. Throws FeishuConfigureError.
  ChannelStatus Configure(const FeishuConfigureRequest& request);
  // Replaces the allowlist with the ids in `text`; with `reset`, empties it
  // and the push target so that the next private sender pairs.
  ChannelStatus SetAllowedOpenIDs(std::string_view text, bool reset);

  ChannelStatus Status() const;
  ChannelSummary Summary() const;
  // A proactive message, as a card or else as text, to the given open id or
  // chat id, else to the stored push target.
  SendResult SendText(std::string_view chat_id, std::string_view open_id, std::string_view text);

  // ---- for the inbound road ----

  // Whether the peer may talk to the assistant; records a refusal (but not
  // of a sender without ids or of a group message without a mention).
  bool IsAuthorizedPeer(const FeishuPeer& peer);
  // Stores the chat and its sender as the push target when either changed.
  void SavePushTarget(std::string_view chat_id, std::string_view open_id);

 private:
  struct Config {
    std::string app_id;
    std::string app_secret;
    std::string domain = "feishu";
    std::string user_id = "ilvo";
    std::vector<std::string> allowed_open_ids;
    bool enabled = false;
  };
  struct PushTarget {
    std::string last_chat_id;
    std::string last_open_id;
    std::string updated_at;
  };

  void load();
  void saveConfigLocked() const;
  void savePushTargetLocked() const;
  ChannelStatus statusLocked() const;
  // The credential check; a ready client, or FeishuChannelError.
  std::shared_ptr<FeishuClient> verify(const Config& cfg, std::stop_token stop) const;
  // The connection procedure, with the lifecycle lock held.
  void connectSerialized(std::shared_ptr<FeishuClient> checked);
  // Stop's and Disconnect's common part, with both locks held; the cancels
  // are handed back to be called after the state lock is released.
  void stopLocked(std::optional<std::stop_source>& verify_stop,
                  std::optional<std::stop_source>& ws_stop);
  base::Json onEvent(const FeishuEvent& event, std::uint64_t gen);

  // An accepted message as its thread gets it: the event starts with the
  // sender and the owner; the rest comes from the content.
  struct ReceivedMessage {
    std::string message_id;
    std::string chat_id;
    std::string message_type;
    std::string content;
    InboundEvent event;
  };

  // Events (feishu_events.cpp).
  // Whether a thread took the message; it calls on_handled when done.
  bool onMessageReceive(const base::Json& event);
  base::Json onCardActionTrigger(const base::Json& event, std::stop_token stop);
  bool rememberMessageID(const std::string& message_id);

  // One message's thread (feishu_inbound.cpp).
  std::shared_ptr<FeishuClient> currentClient() const;
  void handleMessage(const CallContext& call, const InboundHandler& handler,
                     const ReceivedMessage& msg);
  // The bytes of a message resource ("file" or "image"), at most 15 MiB.
  // Throws orvi::Error with the text the failure card shows.
  std::string downloadResource(const CallContext& call, const std::string& message_id,
                               const std::string& key, const std::string& type);
  // Replies with the grey "processing" card; its message id, or "" when it
  // was not sent.
  std::string sendThinkingCard(const CallContext& call, const std::string& message_id,
                               const std::string& text);
  // The first way that goes through: the placeholder patched, a reply card,
  // a new card in the chat, a reply in plain text.
  void replyCardOrText(const CallContext& call, const ReceivedMessage& msg,
                       const std::string& placeholder_id, const FeishuCardSpec& card,
                       const std::string& fallback);

  const FeishuChannelOptions options_;
  std::string dir_;
  std::string config_path_;
  std::string state_path_;

  std::mutex life_mu_;
  mutable std::mutex mu_;  // everything below up to seen_mu_
  std::uint64_t gen_ = 0;
  bool stopped_ = false;
  Config cfg_;
  PushTarget push_;
  std::shared_ptr<FeishuClient> client_;
  std::optional<std::stop_source> ws_stop_;
  std::optional<std::stop_source> verify_stop_;
  std::string state_ = "idle";
  std::string last_error_;
  std::string connected_at_;
  std::string last_message_at_;
  std::string last_rejected_open_id_;
  std::string last_rejected_at_;
  InboundHandler on_inbound_;
  CardActionHandler on_card_action_;

  std::mutex seen_mu_;  // the two de-duplication records; never with mu_
  std::set<std::string> seen_ids_;
  std::deque<std::string> seen_list_;
  std::map<std::string, std::chrono::steady_clock::time_point> card_seen_;

  ThreadSet threads_;  // last: joined before the rest goes
};

// The text of a "text" message without its mention placeholders, or the
// text elements of a "post" message joined by blanks; empty for other types
// and for content that does not decode.
std::string ExtractFeishuText(std::string_view type, std::string_view content);

}  // namespace orvi::channels
