#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/channel_files.h"
#include "channels/recorders.h"
#include "channels/telegram/telegram_channel.h"
#include "fakes/fake_telegram_server.h"
#include "support/temp_home.h"

namespace orvi::channels::telegram {

inline constexpr char kToken[] = "123456:AAbbCCddEEffGGhhIIjj";
inline constexpr char kTokenMasked[] = "123456***IIjj";
inline constexpr char kOtherToken[] = "654321:ZZyyXXwwVVuuTTss";

// A Telegram channel in a scratch data folder, talking to a fake Bot API
// that knows kToken (bot 4242, "Orvi_Bot"), with recording handlers and a
// back-off that is recorded instead of waited out.
class TelegramChannelTest : public ::testing::Test {
 protected:
  using Call = orvi::testing::FakeTelegramServer::Call;

  orvi::testing::TempDir dir_;
  orvi::testing::ScopedEnv token_env_{"TELEGRAM_BOT_TOKEN", std::nullopt};
  orvi::testing::ScopedEnv allowed_env_{"TELEGRAM_ALLOWED_USER_IDS", std::nullopt};
  orvi::testing::ScopedEnv base_env_{"TELEGRAM_API_BASE", std::nullopt};
  orvi::testing::FakeTelegramServer bot_{{kToken, 4242, "Orvi_Bot"}};
  testing::PauseRecorder pauses_;
  testing::Inbox inbox_;
  // Received messages and presses dealt with, taken or refused.
  testing::Counter handled_;
  std::unique_ptr<TelegramChannel> channel_;

  // The channel's status at each back-off pause, in order.
  std::vector<ChannelStatus> AtPauses() {
    std::lock_guard lock(mu_);
    return at_pauses_;
  }

  void SetUp() override { open(); }

  // A channel as the service makes one at start, over the same folder.
  void open() {
    TelegramOptions options;
    options.pause = pauses_.Hook([this] {
      std::lock_guard lock(mu_);
      at_pauses_.push_back(live_->Status());
    });
    options.on_handled = handled_.Hook();
    channel_ = std::make_unique<TelegramChannel>(dir_.path(), options);
    live_ = channel_.get();
    channel_->SetHandlers(inbox_.Handler(), inbox_.ActionHandler());
    recorded_ = inbox_.Handler();
  }

  // Handlers that record as inbox_ does, the inbound one answering with
  // what `answer` makes of the event (it may throw).
  void answerWith(std::function<InboundReply(const InboundEvent&)> answer) {
    channel_->SetHandlers(
        [this, answer](const CallContext& ctx, const InboundEvent& event) {
          (void)recorded_(ctx, event);
          return std::optional<InboundReply>(answer(event));
        },
        inbox_.ActionHandler());
  }

  // Ends the channel, waiting for every message it was still handling.
  void close() { channel_.reset(); }

  ConfigureOutcome configure(const std::string& token = kToken, const std::string& allowed = "",
                             bool connect = true) {
    return channel_->Configure({token, bot_.Url(), allowed, connect});
  }

  base::Json file(const std::string& name) const {
    return ReadChannelFile(dir_.Sub("telegram/" + name)).value_or(nullptr);
  }

  // Waits for a getUpdates call that asks for `offset`: every update below
  // it has then been handed to a thread of its own. The call.
  Call waitForPollFrom(std::int64_t offset) {
    for (std::size_t n = 1;; ++n) {
      const Call call = bot_.WaitForCalls("getUpdates", n).back();
      if (call.params.value("offset", std::int64_t{0}) == offset) return call;
    }
  }

 private:
  InboundHandler recorded_;
  std::mutex mu_;
  std::vector<ChannelStatus> at_pauses_;
  // Read by the poll loop's pauses; set before any loop starts.
  TelegramChannel* live_ = nullptr;
};

}  // namespace orvi::channels::telegram
