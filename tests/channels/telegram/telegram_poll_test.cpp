/*
 * Checks what the channel does with incoming updates, who may talk to it, and where pushes and
 * button presses end up. A message that must reach the handler is awaited through inbox_, and one
 * that may be refused through handled_. Checks that something did not happen come after a handled_
 * wait, since before it they would pass merely because the update was still on its way.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "base/text.h"
#include "channels/telegram/telegram_fixture.h"

namespace orvi::channels::telegram {
namespace {

TEST_F(TelegramChannelTest, TheFirstPrivateSenderIsPairedAndOthersAreRefused) {
  // No allowlist is given, which leaves pairing open to the first private sender.
  configure();
  bot_.PushText(111, 111, "  hello  ");

  const InboundEvent event = inbox_.WaitEvents(1)[0];
  EXPECT_EQ(event.Channel, "telegram");
  EXPECT_EQ(event.UserID, "111");
  EXPECT_EQ(event.PeerID, "111");
  EXPECT_EQ(event.InputMode, "text");
  EXPECT_EQ(event.Text, "hello");
  // Nothing more is awaited before the files are read, so the pairing and the bound chat have to
  // be saved before the handler gets the event.
  EXPECT_EQ(file("config.json")["allowed_user_ids"], base::Json::array({"111"}));
  EXPECT_EQ(file("state.json")["last_chat_id"], 111);
  EXPECT_EQ(file("state.json")["last_user_id"], "111");
  EXPECT_NE(channel_->Status()["last_message_at"], "");

  bot_.PushText(222, 222, "let me in");
  // The greeting was the first, so two means the stranger has been dealt with as well.
  handled_.WaitFor(2);

  EXPECT_EQ(inbox_.Events().size(), 1u);
  EXPECT_EQ(file("config.json")["allowed_user_ids"], base::Json::array({"111"}));
  EXPECT_EQ(file("state.json")["last_chat_id"], 111);
  for (const Call& sent : bot_.Calls("sendMessage")) {
    EXPECT_EQ(sent.params["chat_id"], 111) << "no answer at all to the refused";
  }
}

TEST_F(TelegramChannelTest, NobodyPairsOnceSomeoneHasTalkedToTheBot) {
  // Files of an install whose allowlist was emptied by hand.
  close();
  WriteChannelFile(dir_.Sub("telegram/config.json"),
                   EncodeConfig({.bot_token = kToken, .api_base = bot_.Url(), .enabled = true}));
  // A remembered chat shows the bot has been used before, so the empty allowlist must not let the
  // next sender pair.
  WriteChannelFile(dir_.Sub("telegram/state.json"), EncodePushState({111, "111", 0, ""}));
  open();
  channel_->StartIfConfigured();

  bot_.PushText(333, 333, "me first");
  handled_.WaitFor(1);

  EXPECT_TRUE(inbox_.Events().empty());
  // EncodeConfig leaves out an empty list, so a missing key means that nobody was added.
  EXPECT_EQ(file("config.json").contains("allowed_user_ids"), false);
}

TEST_F(TelegramChannelTest, InGroupsOnlyAMentionOfTheBotCounts) {
  configure(kToken, "111");
  bot_.PushText(111, -500, "no mention here", "group");
  bot_.PushText(111, -500, "@Orvi_Bot what is due @orvi_bot today", "supergroup");

  const InboundEvent event = inbox_.WaitEvents(1)[0];
  // Both mentions are removed whatever their case. The ends are trimmed, but the two blanks around
  // the inner mention stay.
  EXPECT_EQ(event.Text, "what is due  today");
  EXPECT_EQ(event.PeerID, "-500");
  handled_.WaitFor(2);

  EXPECT_EQ(inbox_.Events().size(), 1u);
  // A group is never the push target.
  EXPECT_EQ(file("state.json")["last_chat_id"], 0);
}

TEST_F(TelegramChannelTest, StartAnswersWithTheSendersIdAndBindsNothing) {
  configure(kToken, "111");
  // The word after the command makes no difference.
  bot_.PushText(111, 111, "/start now");
  handled_.WaitFor(1);

  const Call answer = bot_.WaitForCalls("sendMessage", 1)[0];
  EXPECT_EQ(answer.params["chat_id"], 111);
  EXPECT_NE(answer.params["text"].get<std::string>().find("你的 Telegram User ID：`111`"),
            std::string::npos);
  EXPECT_TRUE(inbox_.Events().empty());
  // Even an allowed sender's private chat is not bound by this command.
  EXPECT_EQ(file("state.json")["last_chat_id"], 0);
}

TEST_F(TelegramChannelTest, AnUpdateIsHandledOnceAndConfirmedByTheOffset) {
  configure(kToken, "111");
  bot_.PushUpdate({{"update_id", 7},
                   {"message",
                    {{"message_id", 1},
                     {"from", {{"id", 111}, {"is_bot", false}}},
                     {"chat", {{"id", 111}, {"type", "private"}}},
                     {"text", "seven"}}}});
  inbox_.WaitEvents(1);
  // A poll from 8 confirms update 7. Waiting for it makes the next delivery a true repeat and not
  // a part of the same batch.
  waitForPollFrom(8);
  // Delivered again (the platform may repeat an update it thinks was lost),
  // next to a new one, and from a bot.
  bot_.PushUpdate({{"update_id", 7},
                   {"message",
                    {{"message_id", 1},
                     {"from", {{"id", 111}, {"is_bot", false}}},
                     {"chat", {{"id", 111}, {"type", "private"}}},
                     {"text", "seven"}}}});
  bot_.PushUpdate({{"update_id", 9},
                   {"message",
                    {{"message_id", 2},
                     {"from", {{"id", 111}, {"is_bot", true}}},
                     {"chat", {{"id", 111}, {"type", "private"}}},
                     {"text", "from a bot"}}}});
  bot_.PushText(111, 111, "ten");
  handled_.WaitFor(3);  // the repeated update got no thread
  // The text pushed last follows update 9 and so has id 10, which moves the offset to 11.
  waitForPollFrom(11);

  const std::vector<InboundEvent> events = inbox_.Events();
  // The bot's own message counts as handled but never becomes an event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Text, "ten");
  EXPECT_EQ(file("state.json")["last_offset"], 11);
}

TEST_F(TelegramChannelTest, PushGoesToTheBoundChat) {
  configure();
  // Nobody has written yet, so there is no chat to fall back on.
  EXPECT_EQ(channel_->SendText("", "提醒"),
            SendResult({{"channel", "telegram"},
                        {"error", "尚未记录 Telegram 会话，请先在 Telegram 私聊机器人发一条消息"},
                        {"ok", false}}));
  bot_.PushText(111, 111, "bind me");
  inbox_.WaitEvents(1);

  // An empty, unreadable or zero id falls back to the bound chat 111. Any other number is used as
  // it stands, negative group ids included.
  const struct {
    const char* chat_id;
    std::int64_t want;
  } cases[] = {{"", 111}, {"not a number", 111}, {"-100200", -100200}, {" 0 ", 111}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat_id);
    EXPECT_EQ(channel_->SendText(c.chat_id, "  提醒：开会  "),
              SendResult({{"channel", "telegram"}, {"chat_id", c.want}, {"ok", true}}));
    const Call sent = bot_.Calls("sendMessage").back();
    EXPECT_EQ(sent.params["chat_id"], c.want);
    EXPECT_EQ(sent.params["text"], "提醒：开会");
  }

  std::string long_text;
  for (int i = 0; i < 4000; ++i) long_text += "好";
  channel_->SendText("", long_text);
  EXPECT_EQ(base::RuneCount(bot_.Calls("sendMessage").back().params["text"].get<std::string>()),
            3900u);

  EXPECT_EQ(channel_->SendText("", " \n ")["error"], "消息内容不能为空");
  channel_->Stop();
  EXPECT_EQ(channel_->SendText("", "提醒")["error"], "Telegram 通道未连接");
}

TEST_F(TelegramChannelTest, ButtonPressesReachTheActionHandlerOncePerQuery) {
  configure(kToken, "111");
  bot_.PushCallback(111, 111, 55, "apply:42", "q1");
  bot_.PushCallback(111, 111, 55, "apply:42", "q1");  // the same press again
  bot_.PushCallback(111, 111, 55, "mem:42:2", "q2");
  bot_.PushCallback(111, 111, 55, "undo:0", "q3");     // no such message
  bot_.PushCallback(111, 111, 55, "delete:42", "q4");  // no such action
  bot_.PushCallback(222, 222, 55, "undo:42", "q5");    // not allowed
  bot_.PushCallback(111, 111, 55, "mem:43:x", "q6");
  // All seven are counted, refused and repeated ones too.
  handled_.WaitFor(7);

  std::vector<std::string> got;
  for (const testing::Inbox::Press& p : inbox_.Presses()) {
    got.push_back(p.action + " " + std::to_string(p.message_id) + " " + std::to_string(p.index));
  }
  // Presses may be handled side by side, so their order of arrival is not fixed.
  std::sort(got.begin(), got.end());
  // Three of the seven get through, under the handler's own action names: apply becomes
  // apply_actions and mem becomes save_memory. The unreadable index in mem:43:x is taken as 0.
  EXPECT_EQ(got, (std::vector<std::string>{"apply_actions 42 0", "save_memory 42 2",
                                           "save_memory 43 0"}));
}

}  // namespace
}  // namespace orvi::channels::telegram
