#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "channels/types.h"

namespace orvi::channels {

class ThreadSet;

// The waits and time limits of the WeChat login and poll loop; tests
// shorten them.
struct WechatTimings {
  std::chrono::milliseconds qr_fetch_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds qr_status_timeout{std::chrono::seconds(35)};
  std::chrono::milliseconds after_wait_status{800};     // "wait", "scaned"
  std::chrono::milliseconds after_failed_status{1500};  // the request failed
  std::chrono::milliseconds after_bad_status{1200};     // the reply was not JSON
  std::chrono::milliseconds after_other_status{1000};
  std::chrono::milliseconds first_poll_hint{std::chrono::seconds(35)};
  std::chrono::milliseconds poll_extra{std::chrono::seconds(5)};
  std::chrono::milliseconds after_failure{2500};
  std::chrono::milliseconds after_failures{std::chrono::seconds(15)};  // the third in a row
  std::chrono::milliseconds after_bad_reply{std::chrono::seconds(2)};
  std::chrono::milliseconds general_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds send_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds handler_timeout{std::chrono::seconds(180)};
  // Called once each received message has been dealt with, dropped or
  // answered; tests wait on it.
  std::function<void()> on_handled;
};

// What the accounts of a channel share: where the platform is by default,
// the waits, the channel's threads and its handler.
struct WechatAccountEnv {
  std::string default_base_url;
  // The media CDN, before "/c2c/download".
  std::string cdn_base_url;
  WechatTimings timings;
  ThreadSet* threads = nullptr;  // the channel's; outlives every account's use
  // The channel's current handler; empty when none is installed.
  std::function<InboundHandler()> handler;
};

// A sending failed; what() says why.
class WechatSendError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// One local user's bound WeChat bot: its "store.json", the QR login, the
// poll loop, and sending text. Shared (std::shared_ptr) between the channel's
// map and the threads that run for it. Thread rule: any thread; `mu_`
// guards every field and is never held during a network call.
class WechatAccount : public std::enable_shared_from_this<WechatAccount> {
 public:
  // Makes the account's folder `dir` (0755) and loads its store.
  WechatAccount(std::string local_user, std::string dir, const WechatAccountEnv& env);

  // Starts the loop (a QR login first when no token is stored) unless one
  // runs.
  void Start();
  // Ends the loop; status "idle".
  void Stop();
  // Stop, and no write of the store from now on (its folder is going).
  void Unbind();
  // {user_id, account_id, status, qr, last_error, connected_at, last_poll_at}.
  base::Json Snapshot() const;
  std::string status() const;
  bool HasToken() const;
  const std::string& local_user() const { return local_user_; }

  // Sends `text` to the bound user in the last conversation. Throws
  // WechatSendError.
  void SendText(std::string_view text);

 private:
  struct Store {
    std::string bot_token;
    std::string account_id;
    std::string user_id;
    std::vector<std::string> allowed_peers;
    std::string base_url;
    std::string updates_buf;
    long long last_event_at = 0;
    std::string context_token;
  };

  void loadStore();
  void saveStoreLocked() const;
  std::string baseURLLocked() const;

  // The loop (wechat_login.cpp, wechat_poll.cpp).
  void run(std::stop_token stop, std::uint64_t gen, bool had_token);
  bool loginWithQR(std::stop_token stop, std::uint64_t gen);
  std::optional<base::Json> fetchQRCode(std::stop_token stop, std::uint64_t gen);
  void setQRContent(const std::string& content);
  void poll(std::stop_token stop, std::uint64_t gen);
  // With the loop's final state set: the loop of `gen` no longer counts as
  // running, so that a Start right after sees none. Caller holds `mu_`.
  void endLoopLocked(std::uint64_t gen);
  void acceptMessages(const base::Json& msgs, std::stop_token stop);
  bool wait(std::stop_token stop, std::chrono::milliseconds d) const;

  // iLink requests (wechat_ilink.cpp).
  std::string postAuthed(std::stop_token stop, std::string_view path, const base::Json& body,
                         std::chrono::milliseconds timeout);

  // A received message (wechat_inbound.cpp).
  bool isAuthorizedSender(const std::string& sender);
  void handleInboundMessage(const base::Json& msg, std::stop_token stop);
  // The plain bytes of one blob: from `full_url`, else the CDN's blob named
  // by `query_param`; decrypted when `key` (Base64) is given. Throws
  // WechatMediaError or base::HttpError.
  std::string downloadCDNMedia(const CallContext& call, std::string_view full_url,
                               std::string_view query_param, std::string_view key);
  void sendTextWithContext(std::string_view text, std::string_view context_token,
                           std::string_view to);

  const std::string local_user_;
  const std::string dir_;
  const std::string store_path_;
  const WechatAccountEnv& env_;

  mutable std::mutex mu_;
  Store store_;
  std::string status_ = "idle";
  base::Json qr_;  // null when none is shown
  std::string last_error_;
  long long connected_at_ = 0;
  long long last_poll_at_ = 0;
  std::uint64_t gen_ = 0;
  std::optional<std::stop_source> cancel_;
  bool unbound_ = false;
};

}  // namespace orvi::channels
