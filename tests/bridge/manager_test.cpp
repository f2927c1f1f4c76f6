#include "bridge/manager.h"

#include <set>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "bridge_fixture.h"
#include "re2/re2.h"
#include "store/settings.h"

namespace orvi::bridge {
namespace {

using namespace std::chrono_literals;

TEST_F(BridgeTest, StartsAndStopsAllFourChannels) {
  ASSERT_NO_FATAL_FAILURE(connectAll());
  EXPECT_EQ(manager_->Status()["managedRunning"], true);

  manager_->Stop();
  const Json stopped = manager_->Status();
  EXPECT_EQ(stopped["managedRunning"], false);
  EXPECT_EQ(stopped["connectedCount"], 0) << stopped.dump();
  EXPECT_TRUE(slack_.WaitAllClosed());
  EXPECT_TRUE(feishu_.WaitAllClosed());
  const std::size_t polls = ilink_.Polls();

  // The channels come back from their files.
  manager_->Start();
  EXPECT_TRUE(waitConnected(4));
  EXPECT_TRUE(ilink_.WaitPolls(polls + 1));
  EXPECT_EQ(manager_->Status()["accountsCount"], 4);
}

TEST_F(BridgeTest, StatusRecordListsTheFourChannelsAndLeavesOutEmptyTexts) {
  ASSERT_EQ(configureTelegram().status, 200);
  const Json status = manager_->Status();

  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"managedRunning", "reachable", "runtime", "pid",
                                            "bridgeDir", "bridgeUrl", "channels", "accountsCount",
                                            "connectedCount", "watchdogActive", "autoRestarts"}));
  EXPECT_EQ(status["bridgeDir"], home_.home() + "/bridge-data");
  std::vector<std::string> ids;
  for (const Json& summary : status["channels"]) ids.push_back(summary["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"wechat", "feishu", "telegram", "slack"}));
  EXPECT_EQ(status["accountsCount"], 1);
  EXPECT_EQ(status["connectedCount"], 1);
  EXPECT_EQ(status["autoRestarts"], 0);
}

TEST_F(BridgeTest, WatchdogStampsUntilTheContextEnds) {
  std::stop_source context;
  std::jthread watchdog([&] { manager_->StartWatchdog(context.get_token()); });
  ASSERT_TRUE(waitStatus([](const Json& s) { return s["watchdogActive"] == true; }));
  const std::string first = manager_->Status()["lastWatchdogAt"];
  EXPECT_TRUE(RE2::FullMatch(first, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")) << first;

  // A second watchdog while one runs returns at once.
  std::stop_source unused;
  manager_->StartWatchdog(unused.get_token());

  context.request_stop();
  watchdog.join();
  const Json status = manager_->Status();
  EXPECT_EQ(status["watchdogActive"], false);
  EXPECT_TRUE(status.contains("lastWatchdogAt"));
}

TEST_F(BridgeTest, PushesToAllChannelsAndToOne) {
  ASSERT_EQ(configureTelegram().status, 200);
  ASSERT_NO_FATAL_FAILURE(telegramOwnerWrites());

  // A push returns once the platform has taken it.
  const SendOutcome all = manager_->SendChannelMessage("", "全体通知");
  EXPECT_FALSE(all.error);
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body["results"].size(), 4u);
  EXPECT_EQ(all.body["sentCount"], 1);

  const SendOutcome one = manager_->SendChannelMessage(" Telegram ", "单独通知");
  EXPECT_EQ(one.status, 200);
  ASSERT_EQ(one.body["results"].size(), 1u);
  EXPECT_EQ(one.body["results"][0]["channel"], "telegram");

  EXPECT_EQ(sentToOwner("全体通知"), 1);
  EXPECT_EQ(sentToOwner("单独通知"), 1);
}

TEST_F(BridgeTest, SendWithoutAConnectedChannelGivesTheHubsError) {
  const struct {
    const char* channel;
    const char* error;
    bool results_null;
  } cases[] = {
      {"all", nullptr, false},
      {"email", kNoConnectedChannel, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    const SendOutcome outcome = manager_->SendChannelMessage(c.channel, "你好");
    EXPECT_EQ(outcome.status, 503);
    ASSERT_TRUE(outcome.error);
    if (c.error != nullptr) {
      EXPECT_EQ(*outcome.error, c.error);
    }
    EXPECT_EQ(outcome.body["results"].is_null(), c.results_null);
    EXPECT_EQ(outcome.body["error"], *outcome.error);
  }
  const SendOutcome blank = manager_->SendChannelMessage("all", " \u3000");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.error, std::optional<std::string>(kEmptyPush));
}

TEST_F(BridgeTest, PushToChannelsFollowsThePushSettings) {
  ASSERT_EQ(configureTelegram().status, 200);
  ASSERT_NO_FATAL_FAILURE(telegramOwnerWrites());

  setSetting("channel_push_target", " ");
  manager_->PushToChannels(" 提醒 ", " ");
  manager_->PushToChannels("标题", "正文");
  EXPECT_EQ(sentToOwner("提醒"), 1);
  EXPECT_EQ(sentToOwner("标题\n\n正文"), 1);

  setSetting("channel_push_target", "slack");
  EXPECT_THROW(manager_->PushToChannels("标题", "正文"), orvi::Error);
  EXPECT_THROW(manager_->PushToChannels(" ", ""), orvi::Error);

  setSetting("channel_push_enabled", "false");
  EXPECT_NO_THROW(manager_->PushToChannels("标题", "正文"));
  EXPECT_EQ(sentToOwner("标题\n\n正文"), 1);
}

TEST_F(BridgeTest, ProxyStartsTheChannelsOnlyForWrites) {
  const struct {
    const char* method;
    const char* path;
    bool starts;
  } cases[] = {
      {"POST", "/channels/feishu/disconnect", false},
      {"POST", "/channels/wechat/bind/unbind", false},
      {"GET", "/channels/telegram/status", false},
      {"GET", "/channels/wechat/bind/status", false},
      {"POST", "/channels/send", true},
      {"PATCH", "/channels/nowhere", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    manager_->Stop();
    manager_->ProxyJSON(c.method, c.path, Json::object());
    EXPECT_EQ(manager_->Status()["managedRunning"], c.starts);
  }
}

TEST_F(BridgeTest, StartIfEnabledStartsUnlessSwitchedOffExactly) {
  const struct {
    const char* value;
    bool starts;
  } cases[] = {{"false", false}, {"False", true}, {"0", true}, {"true", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    manager_->Stop();
    setSetting("bridge_auto_start", c.value);
    manager_->StartIfEnabled();
    EXPECT_EQ(manager_->Status()["managedRunning"], c.starts);
  }
}

TEST_F(BridgeTest, StartTwiceStartsOnceAndStopWhileStoppedStillStops) {
  ASSERT_EQ(configureTelegram().status, 200);  // a write: the channels run
  const std::size_t checks = telegram_.Calls("getMe").size();
  manager_->Start();
  EXPECT_EQ(telegram_.Calls("getMe").size(), checks);

  manager_->Stop();
  manager_->Stop();
  EXPECT_EQ(manager_->Status()["managedRunning"], false);
  EXPECT_EQ(manager_->ProxyJSON("GET", "/channels/telegram/status", nullptr).body["status"],
            "idle");
}

TEST_F(BridgeTest, EnsureSecretKeepsAStoredSecretAndReplacesABlankOne) {
  setSetting("bridge_secret", "  stored-secret  ");
  EXPECT_EQ(manager_->EnsureSecret(), "stored-secret");

  setSetting("bridge_secret", " \u3000 ");
  const std::string made = manager_->EnsureSecret();
  EXPECT_TRUE(RE2::FullMatch(made, "[0-9a-f]{32}")) << made;
  EXPECT_EQ(setting("bridge_secret"), made);
  EXPECT_EQ(manager_->EnsureSecret(), made);
}

TEST_F(BridgeTest, EnsureSecretWritesNothingWhenTheSettingsCannotBeRead) {
  setSetting("bridge_secret", "stored-secret");
  {
    SQLite::Database db(home_.home() + "/data/orvi.db", SQLite::OPEN_READWRITE);
    db.exec("ALTER TABLE settings RENAME TO settings_away");
  }
  const std::string for_this_run = manager_->EnsureSecret();
  EXPECT_TRUE(RE2::FullMatch(for_this_run, "[0-9a-f]{32}")) << for_this_run;
  {
    SQLite::Database db(home_.home() + "/data/orvi.db", SQLite::OPEN_READWRITE);
    db.exec("ALTER TABLE settings_away RENAME TO settings");
  }
  EXPECT_EQ(setting("bridge_secret"), "stored-secret");
}

TEST_F(BridgeTest, LendsTheFeishuChannelsCredentials) {
  const channels::FeishuCredentials none = manager_->FeishuCredentials();
  EXPECT_EQ(none.app_id, "");
  EXPECT_EQ(none.domain, "feishu");
  ASSERT_EQ(manager_
                ->ProxyJSON("POST", "/channels/feishu/config",
                            {{"app_id", "cli_a1b2c3d4e5f60718"},
                             {"app_secret", "fake-app-secret"},
                             {"connect", false}})
                .status,
            200);
  const channels::FeishuCredentials lent = manager_->FeishuCredentials();
  EXPECT_EQ(lent.app_id, "cli_a1b2c3d4e5f60718");
  EXPECT_EQ(lent.app_secret, "fake-app-secret");
}

}  // namespace
}  // namespace orvi::bridge
