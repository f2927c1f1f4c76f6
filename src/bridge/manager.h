#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.h"
#include "bridge/hub.h"
#include "channels/feishu/feishu_channel.h"
#include "channels/types.h"

namespace orvi::config {
struct Paths;
}
namespace orvi::store {
class Store;
}

namespace orvi::bridge {

// The waits of the Manager and its hub's options; tests shorten them.
struct ManagerOptions {
  HubOptions hub;
  std::chrono::milliseconds watchdog_interval{std::chrono::seconds(45)};
  std::chrono::milliseconds restart_pause{150};
};

// What one push gave: the hub's status and answer (null when none), and
// the error text when nothing was sent.
struct SendOutcome {
  int status = 200;
  base::Json body;
  std::optional<std::string> error;
};

// The one way the rest of the service reaches the chat channels: it owns
// the channel hub, starts and stops it, reports the bridge status, forwards
// the local channel API and sends pushes. Runs no child and opens no port.
// Thread rule: any thread. Locks: op_mu_ (held across a whole Start or
// Stop) before mu_ (held briefly, never while the hub works).
// `store` must outlive the Manager.
class Manager {
 public:
  // Makes the folder "bridge-data" under the home folder (a failure is
  // ignored: the channels make theirs) and the hub on it. Starts nothing.
  Manager(store::Store& store, const config::Paths& paths, std::string host, int port,
          ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Installs the service's handlers on the channels; once, before Start.
  void SetHandlers(channels::InboundHandler on_inbound, channels::CardActionHandler on_card_action);
  // Refuses further handler calls and waits for those under way; the
  // service that answers them may go afterwards.
  void ReleaseHandlers();

  // The stored bridge secret, trimmed; a blank one is replaced by 32 new
  // hexadecimal digits, stored (a failure to store is ignored). When the
  // settings cannot be read, a new secret for this run only, stored nowhere,
  // so that a stored one is never lost. Never throws.
  std::string EnsureSecret();

  // Start, unless the setting bridge_auto_start is exactly "false".
  void StartIfEnabled();
  // Starts the channels unless running; may block while Telegram and Slack
  // check their tokens. Never throws.
  void Start();
  // Stops every channel, also when not running. Never throws.
  void Stop();
  // Stop, a short pause, Start.
  void Restart();
  // Stamps the watchdog time now and then until `stop`; blocks. A second
  // call while one runs returns at once.
  void StartWatchdog(std::stop_token stop);

  // The bridge status record.
  base::Json Status() const;

  // The local channel API; a write (POST, PUT, PATCH) other than a
  // disconnect or unbind starts the channels first. Never throws.
  LocalReply ProxyJSON(std::string_view method, std::string_view path, const base::Json& body);

  // A push of `text` (trimmed) to `channel`'s default targets.
  SendOutcome SendChannelMessage(std::string_view channel, std::string_view text);

  // A push of a title and a body to the target the settings name, unless
  // pushes are switched off. Throws orvi::Error when the settings cannot be
  // read or nothing was sent.
  void PushToChannels(const std::string& title, const std::string& body);

  // The Feishu/Lark channel's app credentials, which the built-in Feishu MCP
  // app borrows.
  channels::FeishuCredentials FeishuCredentials() const;

  Hub& hub() { return *hub_; }

 private:
  store::Store& store_;
  const ManagerOptions options_;
  const std::string bot_host_;
  const int bot_port_;
  const std::string data_dir_;

  std::mutex op_mu_;
  mutable std::mutex mu_;  // the four below
  bool running_ = false;
  bool watchdog_active_ = false;
  std::string last_watchdog_at_;
  std::string last_error_;

  std::unique_ptr<Hub> hub_;
};

}  // namespace orvi::bridge
