#include "channels/telegram/telegram_channel.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "channels/telegram/telegram_fixture.h"

namespace orvi::channels::telegram {
namespace {

using Fault = orvi::testing::FakeTelegramServer::PollFault;

TEST_F(TelegramChannelTest, ConfigureChecksTheTokenConnectsAndPolls) {
  const ConfigureOutcome out = configure();

  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.status["status"], "connected");
  EXPECT_EQ(out.status["bot_username"], "Orvi_Bot");
  EXPECT_EQ(out.status["bot_id"], 4242);
  EXPECT_EQ(out.status["token_masked"], kTokenMasked);
  const Call poll = bot_.WaitForCalls("getUpdates", 1)[0];
  EXPECT_EQ(poll.token, kToken);
  EXPECT_EQ(poll.params["timeout"], 25);
  EXPECT_FALSE(poll.params.contains("offset"));
  EXPECT_EQ(file("config.json"), base::Json({{"bot_token", kToken},
                                             {"api_base", bot_.Url()},
                                             {"bot_username", "Orvi_Bot"},
                                             {"bot_id", 4242},
                                             {"enabled", true}}));

  channel_->Stop();
  EXPECT_EQ(channel_->Status()["status"], "idle");
  EXPECT_EQ(file("config.json")["enabled"], true);
}

TEST_F(TelegramChannelTest, ARefusedTokenIsReportedAndChangesNothing) {
  const struct {
    const char* label;
    TelegramSettings settings;
    std::string error;
  } cases[] = {
      {"unknown token",
       {"999:unknown-token", "", "", true},
       "Telegram Bot Token 校验失败：Unauthorized"},
      {"no token at all", {"  ", "", "", true}, "请填写 Telegram Bot Token（在 @BotFather 创建）"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.label);
    c.settings.api_base = bot_.Url();
    const ConfigureOutcome out = channel_->Configure(c.settings);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.status["configured"], false);
    EXPECT_EQ(out.status["status"], "idle");
    EXPECT_FALSE(std::filesystem::exists(dir_.Sub("telegram/config.json")));
  }
}

TEST_F(TelegramChannelTest, AnUnreachableApiIsNamedAsSuch) {
  // Port 1 on loopback: nothing listens there.
  const ConfigureOutcome out = channel_->Configure({kToken, "http://127.0.0.1:1", "", true});

  ASSERT_TRUE(out.error);
  EXPECT_TRUE(
      out.error->starts_with("Telegram API 网络不可达（国内网络可能需要代理或自定义 API Base）："))
      << *out.error;
  EXPECT_EQ(out.error->find(kToken), std::string::npos);
}

TEST_F(TelegramChannelTest, TransportFailuresBackOffWithoutLeavingConnected) {
  bot_.FailPolls(Fault::Drop, 5);
  configure();

  using std::chrono::seconds;
  EXPECT_EQ(pauses_.WaitFor(5), (std::vector<std::chrono::milliseconds>{
                                    seconds(2), seconds(4), seconds(8), seconds(16), seconds(16)}));
  for (const ChannelStatus& status : AtPauses()) {
    EXPECT_EQ(status["status"], "connected");
    EXPECT_TRUE(status["last_error"].get<std::string>().starts_with("Telegram 轮询重试中："))
        << status["last_error"];
  }

  // The sixth poll gets through and delivers.
  bot_.PushText(111, 111, "back again");
  inbox_.WaitEvents(1);
  EXPECT_EQ(channel_->Status()["last_error"], "");
  EXPECT_EQ(channel_->Status()["status"], "connected");
}

TEST_F(TelegramChannelTest, RefusedPollsShowAnErrorAndRetryAtTheSameDelay) {
  bot_.FailPolls(Fault::NotOk, 1, "Conflict: terminated by other getUpdates request");
  bot_.FailPolls(Fault::NotJson, 1);
  configure();

  using std::chrono::seconds;
  EXPECT_EQ(pauses_.WaitFor(2), (std::vector<std::chrono::milliseconds>{seconds(2), seconds(2)}));
  const std::vector<ChannelStatus> seen = AtPauses();
  EXPECT_EQ(seen[0]["status"], "error");
  EXPECT_EQ(seen[0]["last_error"],
            "Telegram getUpdates 失败：Conflict: terminated by other getUpdates request");
  EXPECT_EQ(seen[1]["last_error"], "Telegram getUpdates 失败：HTTP 502");

  bot_.PushText(111, 111, "hello");
  inbox_.WaitEvents(1);
  EXPECT_EQ(channel_->Status()["status"], "connected");
}

TEST_F(TelegramChannelTest, ANewTokenTakesEffectAndForgetsTheOldBotsChats) {
  bot_.AddBot({kOtherToken, 777, "Other_Bot"});
  configure();
  const std::int64_t first = bot_.PushText(111, 111, "hi");
  inbox_.WaitEvents(1);
  waitForPollFrom(first + 1);

  const ConfigureOutcome out = configure(kOtherToken);

  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.status["bot_username"], "Other_Bot");
  EXPECT_EQ(out.status["allowed_user_ids"], base::Json::array());
  EXPECT_EQ(out.status["has_push_target"], false);
  EXPECT_EQ(file("state.json"), EncodePushState({}));
  // The new bot polls from its own beginning, and its first private sender
  // pairs.
  std::vector<Call> polls;
  for (std::size_t n = 1; polls.empty(); ++n) {
    for (const Call& call : bot_.WaitForCalls("getUpdates", n)) {
      if (call.token == kOtherToken) polls.push_back(call);
    }
  }
  EXPECT_FALSE(polls[0].params.contains("offset"));
  bot_.PushText(333, 333, "new owner");
  EXPECT_EQ(inbox_.WaitEvents(2)[1].UserID, "333");
  EXPECT_EQ(file("config.json")["allowed_user_ids"], base::Json::array({"333"}));
}

TEST_F(TelegramChannelTest, TheSameTokenKeepsAllowlistAndTarget) {
  configure(kToken, "111");
  bot_.PushText(111, 111, "bind");
  inbox_.WaitEvents(1);

  // Without connecting: stored as disabled, and the running loop goes on.
  const ConfigureOutcome out = configure(kToken, "", false);

  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.status["allowed_user_ids"], base::Json::array({"111"}));
  EXPECT_EQ(out.status["last_chat_id"], 111);
  EXPECT_EQ(file("config.json")["enabled"], false);
  bot_.PushText(111, 111, "still here");
  EXPECT_EQ(inbox_.WaitEvents(2)[1].Text, "still here");
}

TEST_F(TelegramChannelTest, ARestartResumesPollingAtTheSavedOffset) {
  configure();
  const std::int64_t id = bot_.PushText(111, 111, "hi");
  inbox_.WaitEvents(1);
  waitForPollFrom(id + 1);
  EXPECT_EQ(file("state.json")["last_offset"], id + 1);
  close();

  open();
  EXPECT_EQ(channel_->Status()["status"], "idle");
  channel_->StartIfConfigured();

  EXPECT_EQ(channel_->Status()["status"], "connected");
  EXPECT_EQ(bot_.Calls("getMe").size(), 2u);  // checked again at start
  waitForPollFrom(id + 1);
}

TEST_F(TelegramChannelTest, ADisabledChannelDoesNotStart) {
  configure(kToken, "", false);
  close();
  open();

  channel_->StartIfConfigured();

  EXPECT_EQ(channel_->Status()["status"], "idle");
  EXPECT_EQ(channel_->Status()["configured"], true);
  EXPECT_EQ(channel_->Status()["enabled"], false);
  EXPECT_TRUE(bot_.Calls("getUpdates").empty());
}

TEST_F(TelegramChannelTest, DisconnectDisablesAndMayForgetEverything) {
  configure(kToken, "111");
  bot_.PushText(111, 111, "bind");
  inbox_.WaitEvents(1);

  ChannelStatus status = channel_->Disconnect(Forget::Nothing);
  EXPECT_EQ(status["status"], "idle");
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["token_set"], true);
  EXPECT_EQ(file("config.json")["allowed_user_ids"], base::Json::array({"111"}));
  EXPECT_EQ(file("state.json")["last_chat_id"], 111);

  status = channel_->Disconnect(Forget::Credentials);
  EXPECT_EQ(status["configured"], false);
  EXPECT_EQ(file("config.json"), base::Json({{"bot_token", ""},
                                             {"api_base", std::string(kPublicAPIBase)},
                                             {"enabled", false}}));
  EXPECT_EQ(file("state.json"), EncodePushState({}));
}

TEST_F(TelegramChannelTest, StatusAndSummaryCarryNoToken) {
  // A platform careless enough to echo the token in its errors.
  bot_.SetUnauthorizedDescription("Unauthorized: no bot {token}");
  const ConfigureOutcome refused = configure("999999:NotAKnownTokenAtAll");
  EXPECT_EQ(refused.error, "Telegram Bot Token 校验失败：Unauthorized: no bot 999999***tAll");
  bot_.FailPolls(Fault::NotOk, 1, std::string("token ") + kToken + " was revoked");
  configure();
  pauses_.WaitFor(1);
  EXPECT_EQ(AtPauses()[0]["last_error"],
            std::string("Telegram getUpdates 失败：token ") + kTokenMasked + " was revoked");

  const ChannelStatus status = channel_->Status();
  const ChannelSummary summary = channel_->Summary();

  for (const base::Json* shown : {&status, &summary}) {
    EXPECT_EQ(base::Dump(*shown).find(kToken), std::string::npos) << base::Dump(*shown);
  }
  std::vector<std::string> keys;
  for (const auto& item : status.items()) keys.push_back(item.key());
  EXPECT_EQ(keys.size(), 15u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(summary["id"], "telegram");
  EXPECT_EQ(summary["name"], "Telegram（Bot Long Polling）");
  EXPECT_EQ(summary["mode"], "long_polling");
  EXPECT_EQ(summary["accountsCount"], 1);
  EXPECT_EQ(summary["accounts"][0]["user_id"], "Orvi_Bot");
  EXPECT_EQ(summary["connectedCount"], summary["status"]["status"] == "connected" ? 1 : 0);
}

TEST_F(TelegramChannelTest, AnUnconfiguredSummaryHasNoAccounts) {
  const ChannelSummary summary = channel_->Summary();

  EXPECT_EQ(summary["configured"], false);
  EXPECT_EQ(summary["accountsCount"], 0);
  EXPECT_TRUE(summary["accounts"].is_null());
  EXPECT_EQ(summary["status"]["token_masked"], "");
}

}  // namespace
}  // namespace orvi::channels::telegram
