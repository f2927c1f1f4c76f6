#include "channels/slack/slack_channel.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "channels/slack/slack_fixture.h"

namespace orvi::channels::slack {
namespace {

using std::chrono::seconds;
using Delays = std::vector<std::chrono::milliseconds>;

TEST_F(SlackChannelTest, ConfigureChecksBothTokensAndConnects) {
  connect();

  const ChannelStatus status = channel_->Status();
  EXPECT_EQ(status["status"], "connected");
  EXPECT_EQ(status["team_name"], "Orvi Test Team");
  EXPECT_EQ(status["bot_user_id"], "UORVIBOT");
  EXPECT_EQ(status["bot_name"], "orvi");
  EXPECT_NE(status["connected_at"], "");
  EXPECT_EQ(slack_.Calls("auth.test").at(0).token, kBotToken);
  // The address fetched by the check is the one dialled.
  ASSERT_EQ(slack_.Calls("apps.connections.open").size(), 1u);
  EXPECT_EQ(slack_.Calls("apps.connections.open")[0].token, kAppToken);
  EXPECT_EQ(file("config.json"), Json({{"bot_token", kBotToken},
                                       {"app_token", kAppToken},
                                       {"api_base", slack_.ApiBase()},
                                       {"team_name", "Orvi Test Team"},
                                       {"bot_user_id", "UORVIBOT"},
                                       {"bot_name", "orvi"},
                                       {"enabled", true}}));

  channel_->Stop();
  EXPECT_EQ(channel_->Status()["status"], "idle");
  EXPECT_TRUE(slack_.WaitAllClosed());
}

TEST_F(SlackChannelTest, RefusedTokensAreReportedAndChangeNothing) {
  const struct {
    const char* label;
    std::string bot;
    std::string app;
    std::string error;
  } cases[] = {
      {"unknown bot token", "xoxb-unknown-0000", kAppToken, "Slack Bot Token 无效：invalid_auth"},
      {"unknown app token", kBotToken, "xapp-unknown-0000",
       "Slack App Token 无效或未开启 Socket Mode：invalid_auth"},
      {"the app token where the bot token goes", kAppToken, kAppToken,
       "Slack Bot Token 无效：not_allowed_token_type"},
      {"no app token", kBotToken, " ",
       "请填写 Slack Bot Token（xoxb-…）和 App-Level Token（xapp-…）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ConfigureOutcome out = configure(c.bot, c.app);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.status["status"], "idle");
    EXPECT_FALSE(std::filesystem::exists(dir_.Sub("slack/config.json")));
  }
  EXPECT_EQ(slack_.Connections(), 0u);
}

TEST_F(SlackChannelTest, APlainSocketAddressToAnotherMachineIsNeverDialled) {
  // Not a loopback address by its form; should it be dialled after all, it
  // still leads nowhere but this machine.
  slack_.SetSocketUrl("ws://0.0.0.0:1/link/?ticket=secret");

  const ConfigureOutcome out = configure();

  EXPECT_EQ(out.error, "Slack Socket Mode 地址必须使用 wss://");
  EXPECT_EQ(slack_.Connections(), 0u);
}

TEST_F(SlackChannelTest, EveryEnvelopeWithAnIdIsAcknowledgedFirst) {
  connect();
  slack_.SendFrame("not json");
  slack_.SendFrame(R"({"type":"events_api","payload":{"event":{}}})");  // no id: no answer
  const std::string bad_payload = deliver("events_api", Json("a payload that is no object"));
  const std::string unknown_type = deliver("slash_commands", Json::object());

  std::vector<Json> acks;
  for (const std::string& frame : slack_.Frames()) acks.push_back(Json::parse(frame));
  ASSERT_EQ(acks.size(), 3u);  // the one of connect() first
  EXPECT_EQ(acks[1], Json({{"envelope_id", bad_payload}}));
  EXPECT_EQ(acks[2], Json({{"envelope_id", unknown_type}}));
}

TEST_F(SlackChannelTest, ADisconnectOrALostConnectionReconnectsWithAFreshAddress) {
  connect();

  slack_.SendDisconnect();
  slack_.WaitConnections(2);
  deliver("noop", Json::object());
  slack_.DropConnection();
  slack_.WaitConnections(3);
  deliver("noop", Json::object());

  EXPECT_EQ(pauses_.WaitFor(2), (Delays{seconds(2), seconds(2)}));
  for (const ChannelStatus& status : AtPauses()) EXPECT_EQ(status["status"], "connected");
  EXPECT_EQ(slack_.Calls("apps.connections.open").size(), 3u);
  EXPECT_EQ(channel_->Status()["status"], "connected");
}

TEST_F(SlackChannelTest, FailedDialsBackOffAndALostConnectionStartsOver) {
  slack_.RefuseUpgrades(503);
  ASSERT_FALSE(configure().error);

  EXPECT_EQ(pauses_.WaitFor(5),
            (Delays{seconds(2), seconds(4), seconds(8), seconds(16), seconds(32)}));
  const std::vector<ChannelStatus> failing = AtPauses();
  EXPECT_EQ(failing[0]["status"], "error");
  EXPECT_TRUE(failing[0]["last_error"].get<std::string>().starts_with("Slack WebSocket 连接失败："))
      << failing[0]["last_error"];

  slack_.RefuseUpgrades(0);
  slack_.WaitConnections(1);
  deliver("noop", Json::object());
  EXPECT_EQ(channel_->Status()["status"], "connected");
  EXPECT_EQ(channel_->Status()["last_error"], "");

  const std::size_t before = pauses_.Count();
  slack_.RefuseUpgrades(503);
  slack_.DropConnection();
  const Delays delays = pauses_.WaitFor(before + 3);
  EXPECT_EQ(Delays(delays.begin() + static_cast<std::ptrdiff_t>(before), delays.end()),
            (Delays{seconds(2), seconds(2), seconds(4)}));
}

TEST_F(SlackChannelTest, ANewAppTokenKeepsTheTargetAndANewBotTokenDropsIt) {
  slack_.AddApp({"xoxb-9999-other-bot-token", "xapp-9-other-app-token"});
  connect();
  deliver("events_api", dm("U111", "hi", "Ev1"));
  inbox_.WaitEvents(1);

  ConfigureOutcome out = configure(kBotToken, "xapp-9-other-app-token");
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.status["last_channel_id"], "D111");
  EXPECT_EQ(out.status["allowed_user_ids"], Json::array({"U111"}));
  EXPECT_EQ(slack_.Calls("apps.connections.open").back().token, "xapp-9-other-app-token");

  out = configure("xoxb-9999-other-bot-token", "");
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.status["has_push_target"], false);
  EXPECT_EQ(out.status["allowed_user_ids"], Json::array());
  EXPECT_EQ(file("state.json"), EncodePushState({}));
  // Each change asked for a new address; the new bot token is the one that posts.
  EXPECT_EQ(slack_.Calls("apps.connections.open").size(), 3u);
  slack_.WaitConnectedToNewestAddress();
  deliver("noop", Json::object());
  EXPECT_EQ(channel_->SendText("C900", "hello")["ok"], true);
  EXPECT_EQ(slack_.Calls("chat.postMessage").back().token, "xoxb-9999-other-bot-token");
}

TEST_F(SlackChannelTest, DisconnectDisablesAndMayForgetEverything) {
  connect("U111");
  deliver("events_api", dm("U111", "hi", "Ev1"));
  inbox_.WaitEvents(1);

  ChannelStatus status = channel_->Disconnect(Forget::Nothing);
  EXPECT_EQ(status["status"], "idle");
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["connected_at"], "");
  EXPECT_EQ(file("config.json")["bot_token"], kBotToken);
  EXPECT_EQ(file("state.json")["last_channel_id"], "D111");
  EXPECT_TRUE(slack_.WaitAllClosed());

  status = channel_->Disconnect(Forget::Credentials);
  EXPECT_EQ(status["configured"], false);
  EXPECT_EQ(file("config.json"), Json({{"bot_token", ""},
                                       {"app_token", ""},
                                       {"api_base", std::string(kPublicAPIBase)},
                                       {"enabled", false}}));
  EXPECT_EQ(file("state.json"), EncodePushState({}));
}

TEST_F(SlackChannelTest, OneTokenFromTheEnvironmentIsNotEnough) {
  close();
  orvi::testing::ScopedEnv bot("SLACK_BOT_TOKEN", kBotToken);
  open();
  channel_->StartIfConfigured();

  const ChannelStatus status = channel_->Status();
  EXPECT_EQ(status["configured"], false);
  EXPECT_EQ(status["bot_token_set"], true);
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["status"], "idle");
  EXPECT_TRUE(slack_.Calls().empty());
}

TEST_F(SlackChannelTest, StatusAndSummaryCarryNoToken) {
  slack_.SetInvalidAuthError("invalid_auth for {token}");
  EXPECT_EQ(configure("xoxb-5555-6666-NotKnownAtAll").error,
            "Slack Bot Token 无效：invalid_auth for xoxb-5***tAll");
  connect();

  const ChannelStatus status = channel_->Status();
  const ChannelSummary summary = channel_->Summary();

  for (const Json* shown : {&status, &summary}) {
    const std::string text = base::Dump(*shown);
    EXPECT_EQ(text.find(kBotToken), std::string::npos) << text;
    EXPECT_EQ(text.find(kAppToken), std::string::npos) << text;
  }
  EXPECT_EQ(status["bot_token_masked"], kBotMasked);
  EXPECT_EQ(status["app_token_masked"], kAppMasked);
  std::vector<std::string> keys;
  for (const auto& item : status.items()) keys.push_back(item.key());
  EXPECT_EQ(keys.size(), 18u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(summary["id"], "slack");
  EXPECT_EQ(summary["name"], "Slack（Socket Mode）");
  EXPECT_EQ(summary["mode"], "socket_mode");
  EXPECT_EQ(summary["connectedCount"], 1);
  EXPECT_EQ(summary["accounts"][0]["user_id"], "orvi");
  EXPECT_EQ(summary["accounts"][0]["team_name"], "Orvi Test Team");
}

}  // namespace
}  // namespace orvi::channels::slack
