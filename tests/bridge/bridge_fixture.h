#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "bridge/manager.h"
#include "config/paths.h"
#include "fakes/fake_feishu_server.h"
#include "fakes/fake_ilink_server.h"
#include "fakes/fake_slack_server.h"
#include "fakes/fake_telegram_server.h"
#include "store/store.h"
#include "support/temp_home.h"

namespace orvi::bridge {

inline constexpr char kTelegramToken[] = "123456:fake-telegram-token";
inline constexpr char kSlackBot[] = "xoxb-fake-bot-token";
inline constexpr char kSlackApp[] = "xapp-fake-app-token";
inline constexpr std::int64_t kOwner = 1001;

// The bridge Manager over a real store in a home of the test's own, its
// four channels pointed at fakes of their platforms with short waits, and an
// inbound handler that records what reaches it.
class BridgeTest : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;

  testing::TestHome home_;
  // No channel configuration from the caller's environment.
  testing::ScopedEnv feishu_env_[5] = {{"FEISHU_APP_ID", std::nullopt},
                                       {"FEISHU_APP_SECRET", std::nullopt},
                                       {"FEISHU_DOMAIN", std::nullopt},
                                       {"FEISHU_USER_ID", std::nullopt},
                                       {"FEISHU_ALLOWED_OPEN_IDS", std::nullopt}};
  testing::ScopedEnv token_env_[7] = {
      {"TELEGRAM_BOT_TOKEN", std::nullopt}, {"TELEGRAM_ALLOWED_USER_IDS", std::nullopt},
      {"TELEGRAM_API_BASE", std::nullopt},  {"SLACK_BOT_TOKEN", std::nullopt},
      {"SLACK_APP_TOKEN", std::nullopt},    {"SLACK_ALLOWED_USER_IDS", std::nullopt},
      {"SLACK_API_BASE", std::nullopt}};
  testing::FakeFeishuServer feishu_;
  testing::ScopedEnv feishu_base_{"FEISHU_BASE_URL", feishu_.Url()};
  testing::FakeILinkServer ilink_;
  testing::FakeTelegramServer telegram_{{kTelegramToken, 4242, "Orvi_Bot"}};
  testing::FakeSlackServer slack_{{kSlackBot, kSlackApp}};

  config::Paths paths_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Manager> manager_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<channels::InboundEvent> inbound_;
  int telegram_handled_ = 0;  // messages the Telegram channel has dealt with

  void SetUp() override;
  void TearDown() override;

  // The Manager's options: the fakes' addresses and short waits.
  ManagerOptions fastOptions();

  void setSetting(const std::string& key, const std::string& value);
  std::string setting(const std::string& key);

  // Configures a channel through the local channel API; the answer.
  LocalReply configureTelegram(const std::string& allowed = "");
  LocalReply configureSlack();
  LocalReply configureFeishu();
  // Binds the WeChat account "ilvo" through a confirmed QR login.
  void bindWechat();
  // All four configured and connected.
  void connectAll();

  // Waits until the bridge status satisfies `pred`.
  template <typename P>
  bool waitStatus(P pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(manager_->Status())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "last status: " << manager_->Status().dump();
    return false;
  }
  bool waitConnected(int n) {
    return waitStatus([n](const Json& s) { return s["connectedCount"] == n; });
  }

  // How many times the Telegram fake was asked to send `text` to the owner.
  int sentToOwner(const std::string& text) {
    int n = 0;
    for (const auto& call : telegram_.Calls("sendMessage")) {
      if (call.params["text"] == text && call.params["chat_id"] == kOwner) ++n;
    }
    return n;
  }

  // A private message of the owner to the Telegram bot, which pairs with
  // him; his chat then is the channel's push target.
  void telegramOwnerWrites();
};

}  // namespace orvi::bridge
