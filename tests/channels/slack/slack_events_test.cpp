#include <algorithm>

#include <gtest/gtest.h>

#include "base/text.h"
#include "channels/slack/slack_fixture.h"

namespace orvi::channels::slack {
namespace {

TEST_F(SlackChannelTest, TheFirstDirectMessageSenderIsPairedAndOthersAreRefused) {
  connect();
  // A mention in a channel never pairs.
  deliver("events_api", mention("U333", "<@UORVIBOT> hello", "Ev0"));
  deliver("events_api", dm("U111", "  <@UORVIBOT> hello  ", "Ev1"));

  const InboundEvent event = inbox_.WaitEvents(1)[0];
  EXPECT_EQ(event.Channel, "slack");
  EXPECT_EQ(event.UserID, "U111");
  EXPECT_EQ(event.PeerID, "D111");
  EXPECT_EQ(event.InputMode, "text");
  EXPECT_EQ(event.Text, "hello");
  EXPECT_EQ(file("config.json")["allowed_user_ids"], Json::array({"U111"}));
  EXPECT_EQ(file("state.json")["last_channel_id"], "D111");
  EXPECT_EQ(file("state.json")["last_user_id"], "U111");

  deliver("events_api", dm("U222", "let me in", "Ev2", "D222"));
  handled_.WaitFor(3);

  ASSERT_EQ(inbox_.Events().size(), 1u);
  EXPECT_EQ(file("config.json")["allowed_user_ids"], Json::array({"U111"}));
  EXPECT_EQ(file("state.json")["last_channel_id"], "D111");
  for (const Call& post : slack_.Calls("chat.postMessage")) {
    EXPECT_EQ(post.params["channel"], "D111") << "no answer at all to the refused";
  }
}

TEST_F(SlackChannelTest, NobodyPairsOnceSomeoneHasTalkedToTheApp) {
  // Files of an install whose allowlist was emptied by hand.
  close();
  WriteChannelFile(dir_.Sub("slack/config.json"), EncodeConfig({.bot_token = kBotToken,
                                                                .app_token = kAppToken,
                                                                .api_base = slack_.ApiBase(),
                                                                .bot_user_id = "UORVIBOT",
                                                                .enabled = true}));
  WriteChannelFile(dir_.Sub("slack/state.json"), EncodePushState({"D111", "U111", ""}));
  open();
  channel_->StartIfConfigured();
  slack_.WaitConnections(1);

  deliver("events_api", dm("U333", "me first", "Ev1", "D333"));
  handled_.WaitFor(1);

  EXPECT_TRUE(inbox_.Events().empty());
  EXPECT_EQ(file("config.json").contains("allowed_user_ids"), false);
}

TEST_F(SlackChannelTest, OnlyDirectMessagesAndMentionsOfAllowedPeopleArrive) {
  connect("U111");
  Json from_bot = dm("U111", "echo", "Ev3");
  from_bot["event"]["bot_id"] = "B0ORVI";
  Json edited = dm("U111", "edited", "Ev4");
  edited["event"]["subtype"] = "message_changed";
  Json no_id = dm("U111", "keyed on channel and ts", "");
  Json in_channel = mention("U111", "plain talk", "Ev5");
  in_channel["event"]["type"] = "message";

  deliver("events_api", in_channel);
  deliver("events_api", from_bot);
  deliver("events_api", edited);
  deliver("events_api", dm("UORVIBOT", "my own words", "Ev6"));
  deliver("events_api", mention("U111", "<@UORVIBOT> what is due", "Ev7"));
  deliver("events_api", mention("U111", "<@UORVIBOT> what is due", "Ev7"));  // redelivered
  deliver("events_api", no_id);
  deliver("events_api", no_id);
  handled_.WaitFor(8);

  std::vector<std::string> texts;
  for (const InboundEvent& e : inbox_.Events()) texts.push_back(e.PeerID + " " + e.Text);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"C500 what is due", "D111 keyed on channel and ts"}));
  // A mention in a channel is no push target.
  EXPECT_EQ(file("state.json")["last_channel_id"], "D111");
}

TEST_F(SlackChannelTest, ButtonPressesReachTheActionHandlerOncePerMessage) {
  connect("U111");
  deliver("interactive", press("U111", "apply:42"));
  deliver("interactive", press("U111", "apply:42"));                       // the same press again
  deliver("interactive", press("U111", "apply:42", "1700000000.000400"));  // on another message
  deliver("interactive", press("U111", "mem:42:1"));
  deliver("interactive", press("U111", "undo:0"));
  deliver("interactive", press("U111", "pin:42"));
  deliver("interactive", press("U222", "undo:42"));
  handled_.WaitFor(7);

  std::vector<std::string> got;
  for (const testing::Inbox::Press& p : inbox_.Presses()) {
    got.push_back(p.action + " " + std::to_string(p.message_id) + " " + std::to_string(p.index));
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"apply_actions 42 0", "apply_actions 42 0",
                                           "save_memory 42 1"}));
}

TEST_F(SlackChannelTest, PushGoesToTheBoundConversation) {
  connect();
  EXPECT_EQ(channel_->SendText("", "提醒"),
            SendResult({{"channel", "slack"},
                        {"error", "尚未记录 Slack 会话，请先在 Slack 私聊机器人发一条消息"},
                        {"ok", false}}));
  deliver("events_api", dm("U111", "bind me", "Ev1"));
  inbox_.WaitEvents(1);

  EXPECT_EQ(channel_->SendText(" ", "  提醒：开会  "),
            SendResult({{"channel", "slack"}, {"channel_id", "D111"}, {"ok", true}}));
  Call sent = slack_.Calls("chat.postMessage").back();
  EXPECT_EQ(sent.token, kBotToken);
  EXPECT_EQ(sent.params["channel"], "D111");
  EXPECT_EQ(sent.params["text"], "提醒：开会");

  EXPECT_EQ(channel_->SendText("C900", "to a channel")["channel_id"], "C900");
  std::string long_text(5000, 'x');
  channel_->SendText("", long_text);
  EXPECT_EQ(
      base::RuneCount(slack_.Calls("chat.postMessage").back().params["text"].get<std::string>()),
      3800u);

  EXPECT_EQ(channel_->SendText("", "\t")["error"], "消息内容不能为空");
  channel_->Stop();
  EXPECT_EQ(channel_->SendText("", "提醒")["error"], "Slack 通道未连接");
}

}  // namespace
}  // namespace orvi::channels::slack
