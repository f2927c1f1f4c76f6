#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "channels/thread_set.h"
#include "channels/types.h"
#include "channels/wechat/wechat_account.h"

namespace orvi::channels {

struct WechatChannelOptions {
  // The iLink API of accounts that have none stored (a new login).
  std::string default_base_url = "https://ilinkai.weixin.qq.com";
  // Where the pictures, voice notes and files of messages are fetched.
  std::string cdn_base_url = "https://novac2c.cdn.weixin.qq.com";
  WechatTimings timings;
};

// The WeChat channel: local user ids each bind one WeChat bot by a QR scan
// and long-poll the iLink API. Keeps "accounts.json" (the registry) and one
// folder per local user id with "store.json" in its folder "wechat".
// Thread rule: any thread. The channel's lock may be held while an
// account's is taken, never the other way round.
class WechatChannel {
 public:
  // Makes the folder "wechat" in `channels_dir`; starts nothing.
  explicit WechatChannel(const std::string& channels_dir, WechatChannelOptions options = {});
  // Stops every account and waits for every thread the channel started.
  ~WechatChannel();
  WechatChannel(const WechatChannel&) = delete;
  WechatChannel& operator=(const WechatChannel&) = delete;

  void SetHandler(InboundHandler on_inbound);
  // Starts the registered accounts that hold a token.
  void Restore();
  void StopAll();

  // Registers `user_id` (blank: "ilvo") and starts its account: a QR login
  // without a token, else polling. {"ok", "user_id", "status"} or {"error"}.
  base::Json StartBind(std::string_view user_id);
  // The account's snapshot, {"user_id", "status": "idle"} for an unknown
  // one, or {"error": "bad user_id"}.
  base::Json Status(std::string_view user_id) const;
  // Stops the account and removes its folder and its registry entry;
  // {"ok", "user_id"} or {"error"}.
  base::Json Unbind(std::string_view user_id);

  // A push through the named account (any state), or with a blank id
  // through a connected one.
  SendResult SendText(std::string_view user_id, std::string_view text);
  ChannelSummary Summary() const;

 private:
  std::shared_ptr<WechatAccount> getOrCreateLocked(const std::string& id);
  std::vector<std::string> readRegistry() const;
  void writeRegistry(const std::vector<std::string>& ids) const;

  std::string dir_;
  std::string registry_path_;
  WechatAccountEnv env_;

  mutable std::mutex mu_;  // the map, the handler and the registry file
  std::map<std::string, std::shared_ptr<WechatAccount>> accounts_;
  InboundHandler on_inbound_;

  ThreadSet threads_;  // last: joined before the rest goes
};

}  // namespace orvi::channels
