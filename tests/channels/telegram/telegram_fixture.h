#pragma once

#include <cstdint>
#include <string>

#include "channels/telegram/telegram_channel.h"
#include "channels/token_channel_fixture.h"
#include "fakes/fake_telegram_server.h"

namespace orvi::channels::telegram {

inline constexpr char kToken[] = "123456:AAbbCCddEEffGGhhIIjj";
inline constexpr char kTokenMasked[] = "123456***IIjj";
inline constexpr char kOtherToken[] = "654321:ZZyyXXwwVVuuTTss";

// A Telegram channel in a scratch data folder, talking to a fake Bot API
// that knows kToken (bot 4242, "Orvi_Bot"), with recording handlers and a
// back-off that is recorded instead of waited out.
class TelegramChannelTest : public testing::TokenChannelTest<TelegramChannel, TelegramOptions> {
 protected:
  using Call = orvi::testing::FakeTelegramServer::Call;

  TelegramChannelTest() : TokenChannelTest("telegram") {}

  orvi::testing::ScopedEnv token_env_{"TELEGRAM_BOT_TOKEN", std::nullopt};
  orvi::testing::ScopedEnv allowed_env_{"TELEGRAM_ALLOWED_USER_IDS", std::nullopt};
  orvi::testing::ScopedEnv base_env_{"TELEGRAM_API_BASE", std::nullopt};
  orvi::testing::FakeTelegramServer bot_{{kToken, 4242, "Orvi_Bot"}};

  ConfigureOutcome configure(const std::string& token = kToken, const std::string& allowed = "",
                             bool connect = true) {
    return channel_->Configure({token, bot_.Url(), allowed, connect});
  }

  // Waits for a getUpdates call that asks for `offset`: every update below
  // it has then been handed to a thread of its own. The call.
  Call waitForPollFrom(std::int64_t offset) {
    for (std::size_t n = 1;; ++n) {
      const Call call = bot_.WaitForCalls("getUpdates", n).back();
      if (call.params.value("offset", std::int64_t{0}) == offset) return call;
    }
  }
};

}  // namespace orvi::channels::telegram
