#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "bridge/handler_gate.h"
#include "channels/feishu/feishu_channel.h"
#include "channels/slack/slack_channel.h"
#include "channels/telegram/telegram_channel.h"
#include "channels/types.h"
#include "channels/wechat/wechat_channel.h"

namespace orvi::bridge {

// Each channel's options; the defaults are the real platforms and waits,
// tests point them at fakes and shorten them.
struct HubOptions {
  channels::WechatChannelOptions wechat;
  channels::FeishuChannelOptions feishu;
  channels::telegram::TelegramOptions telegram;
  channels::slack::SlackOptions slack;
};

// An HTTP-like answer of the hub: a status and a JSON object.
struct LocalReply {
  int status = 200;
  base::Json body;
};

// The health summaries of the four channels and their sums.
struct HealthSummaryResult {
  int accounts = 0;
  int connected = 0;
  std::vector<channels::ChannelSummary> summaries;  // wechat, feishu, telegram, slack
};

// The four chat channels together: the service's handlers installed on
// them, started and stopped together, their summaries, pushes to one or
// all, and the local channel API over their configuration operations.
// Thread rule: any thread; the hub keeps no state of its own after
// construction (each channel guards its own), except the handler gate.
class Hub {
 public:
  // Makes the WeChat, Feishu/Lark, Telegram and Slack channels, in this
  // order, each in its folder under `data_dir`, which load their files.
  // Starts nothing.
  explicit Hub(std::string data_dir, HubOptions options = {});
  // The channels stop and wait for their threads, in reverse order.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Installs the handlers (WeChat takes only the inbound one). Called once,
  // before Start.
  void SetHandlers(channels::InboundHandler on_inbound, channels::CardActionHandler on_card_action);
  // Refuses further handler calls (a message then gets no answer, a press
  // fails) and waits for those under way, so that what the handlers use can
  // go afterwards. Harmless when repeated.
  void ReleaseHandlers();

  // WeChat's stored accounts, then Feishu/Lark, Telegram and Slack when
  // configured; may block while Telegram and Slack check their tokens.
  void Start();
  // Every connection and loop ends; the files stay.
  void Stop();

  HealthSummaryResult HealthSummary() const;

  // One push to "wechat", "feishu" (or "lark"), "telegram", "slack" or
  // "all" (also when blank); 200 when at least one channel sent it, 400 for
  // a blank text, 503 otherwise.
  LocalReply Send(std::string_view channel, std::string_view text, std::string_view user_id,
                  std::string_view chat_id, std::string_view open_id);

  // The local channel API: a method, a path beginning "/channels/" with an
  // optional query, and a body object (null when none). Never throws.
  LocalReply DispatchLocal(std::string_view method, std::string_view path, const base::Json& body);

  const std::string& DataDir() const { return data_dir_; }
  channels::FeishuChannel& feishu() { return feishu_; }
  const channels::FeishuChannel& feishu() const { return feishu_; }

 private:
  const std::string data_dir_;
  // Before the channels, so that it outlives their threads.
  HandlerGate gate_;
  channels::WechatChannel wechat_;
  channels::FeishuChannel feishu_;
  channels::telegram::TelegramChannel telegram_;
  channels::slack::SlackChannel slack_;
};

// The text the hub answers when no channel sent a push.
inline constexpr char kNoConnectedChannel[] = "暂无可用的已连接通道";
// The text of a blank push.
inline constexpr char kEmptyPush[] = "推送内容不能为空";

}  // namespace orvi::bridge
