#include "bridge_fixture.h"

#include "store/settings.h"

namespace orvi::bridge {

using namespace std::chrono_literals;

ManagerOptions BridgeTest::fastOptions() {
  ManagerOptions options;
  options.watchdog_interval = 20ms;
  options.restart_pause = 1ms;
  HubOptions& hub = options.hub;
  hub.wechat.default_base_url = ilink_.Url();
  channels::WechatTimings& t = hub.wechat.timings;
  t.after_wait_status = t.after_failed_status = t.after_bad_status = t.after_other_status = 10ms;
  t.after_failure = t.after_failures = t.after_bad_reply = 10ms;
  t.first_poll_hint = 100ms;
  t.poll_extra = 400ms;
  hub.telegram.long_poll_seconds = 1;
  hub.telegram.on_handled = [this] {
    {
      std::lock_guard lock(mu_);
      ++telegram_handled_;
    }
    changed_.notify_all();
  };
  hub.telegram.first_retry = 20ms;
  hub.telegram.double_below = 40ms;
  hub.slack.first_retry = 20ms;
  hub.slack.double_below = 40ms;
  hub.slack.reconnect_delay = 20ms;
  return options;
}

void BridgeTest::SetUp() {
  ilink_.SetPollWait(100ms);
  paths_.Home = home_.home();
  store_ = store::Store::Open(home_.home() + "/data/orvi.db", home_.home() + "/mounts", "");
  manager_ = std::make_unique<Manager>(*store_, paths_, "127.0.0.1", 3789, fastOptions());
  manager_->SetHandlers(
      [this](const channels::CallContext&,
             const channels::InboundEvent& e) -> std::optional<channels::InboundReply> {
        {
          std::lock_guard lock(mu_);
          inbound_.push_back(e);
        }
        changed_.notify_all();
        channels::InboundReply reply;
        reply.Reply = "收到：" + e.Text;
        return reply;
      },
      [](const channels::CallContext&, const std::string&, std::int64_t, int) { return 1; });
}

void BridgeTest::TearDown() {
  manager_.reset();
  store_.reset();
}

void BridgeTest::setSetting(const std::string& key, const std::string& value) {
  store::UpdateSettings(*store_, {{key, value}});
}

std::string BridgeTest::setting(const std::string& key) {
  return store::Setting(store::GetSettings(*store_), key);
}

LocalReply BridgeTest::configureTelegram(const std::string& allowed) {
  return manager_->ProxyJSON("POST", "/channels/telegram/config",
                             {{"bot_token", kTelegramToken},
                              {"api_base", telegram_.Url()},
                              {"allowed_user_ids", allowed}});
}

LocalReply BridgeTest::configureSlack() {
  return manager_->ProxyJSON(
      "POST", "/channels/slack/config",
      {{"bot_token", kSlackBot}, {"app_token", kSlackApp}, {"api_base", slack_.ApiBase()}});
}

LocalReply BridgeTest::configureFeishu() {
  return manager_->ProxyJSON(
      "POST", "/channels/feishu/config",
      {{"app_id", "cli_a1b2c3d4e5f60718"}, {"app_secret", "fake-app-secret"}});
}

void BridgeTest::bindWechat() {
  ilink_.SetToken("tok-1");
  ilink_.QueueLoginStatus(ilink_.Confirmed("tok-1", "wx-owner"));
  const LocalReply bind = manager_->ProxyJSON("POST", "/channels/wechat/bind/start", nullptr);
  ASSERT_EQ(bind.status, 200) << bind.body.dump();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const LocalReply status =
        manager_->ProxyJSON("GET", "/channels/wechat/bind/status?user_id=ilvo", nullptr);
    if (status.body["status"] == "connected") return;
    std::this_thread::sleep_for(10ms);
  }
  FAIL() << "the WeChat account did not connect";
}

void BridgeTest::connectAll() {
  ASSERT_EQ(configureTelegram().status, 200);
  ASSERT_EQ(configureSlack().status, 200);
  ASSERT_EQ(configureFeishu().status, 200);
  ASSERT_NO_FATAL_FAILURE(bindWechat());
  ASSERT_TRUE(waitConnected(4));
}

void BridgeTest::telegramOwnerWrites() {
  int handled = 0;
  {
    std::lock_guard lock(mu_);
    handled = telegram_handled_;
  }
  telegram_.PushText(kOwner, kOwner, "你好");
  // Answered in full, so that nothing of it comes between the pushes.
  std::unique_lock lock(mu_);
  ASSERT_TRUE(changed_.wait_for(lock, 20s, [&] { return telegram_handled_ > handled; }));
}

}  // namespace orvi::bridge
