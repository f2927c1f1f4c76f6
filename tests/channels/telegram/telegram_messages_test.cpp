/*
 * Runs the channel against a fake Bot API and checks what a chat gets to see: buttons, answers,
 * downloaded media and the outcome of button presses. Updates pushed into the fake are handled on
 * the channel's own threads, so tests wait on handled_ before they read recorded calls, events or
 * presses. That count runs on for the whole test and includes refused updates, so a loop has to
 * wait for one more after each push. The keyboard test alone needs no channel, as it calls the
 * builder directly.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "channels/telegram/keyboard.h"
#include "channels/telegram/telegram_fixture.h"

namespace orvi::channels::telegram {
namespace {

using Json = base::Json;

using testing::Repeat;

FeishuCardSpec cardWithButtons() {
  return testing::CardWithButtons("引擎：agy");
}

TEST(TelegramKeyboardTest, TheButtonsFollowTheCard) {
  FeishuCardSpec applied = cardWithButtons();
  // With both actions applied the confirm button gives way to undo. The suggestions are cleared so
  // that undo is expected on its own.
  applied.AppliedCount = 2;
  applied.CanUndo = true;
  applied.MemorySuggestions.clear();
  FeishuCardSpec no_id = cardWithButtons();
  no_id.MessageID = 0;
  FeishuCardSpec switched_off = cardWithButtons();
  switched_off.DisableButtons = true;
  // Has a message id but no actions, suggestions or undo, so the result must be no keyboard rather
  // than an empty one.
  FeishuCardSpec nothing_to_press;
  nothing_to_press.MessageID = 42;

  // The label counts the card's two pending actions. The callback data is the action and the
  // stored message id, 42; a memory button adds the index of its suggestion, so the first one is
  // mem:42:0.
  const Json confirm = {{"text", "确认执行 (2)"}, {"callback_data", "apply:42"}};
  const Json memory = {{"text", "存入长期记忆"}, {"callback_data", "mem:42:0"}};
  const Json undo = {{"text", "撤销本次变更"}, {"callback_data", "undo:42"}};
  const struct {
    const char* name;
    std::optional<FeishuCardSpec> card;
    std::optional<Json> want;
  } cases[] = {
      {"pending", cardWithButtons(), Json{{"inline_keyboard", {{confirm, memory}}}}},
      {"applied", applied, Json{{"inline_keyboard", {{undo}}}}},
      {"no card", std::nullopt, std::nullopt},
      {"no stored message", no_id, std::nullopt},
      {"buttons off", switched_off, std::nullopt},
      {"nothing to press", nothing_to_press, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildTelegramInlineKeyboard(c.card), c.want);
  }
}

TEST_F(TelegramChannelTest, AMessageIsAnsweredInPlaceOfThePlaceholderWithItsButtons) {
  // Listing the sender up front keeps pairing out of these tests.
  configure(kToken, "111");
  answerWith([](const InboundEvent&) {
    return InboundReply{.Reply = "  好的，已记下  ", .Card = cardWithButtons()};
  });
  bot_.PushText(111, 111, "记一下");
  handled_.WaitFor(1);

  // The single send is the placeholder, without buttons. The answer comes as an edit of that same
  // message, so the chat ends up with one message and not two.
  const std::vector<Call> sent = bot_.Calls("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params["text"], "正在思考并处理中…");
  EXPECT_FALSE(sent[0].params.contains("reply_markup"));
  const std::vector<Call> edits = bot_.Calls("editMessageText");
  ASSERT_EQ(edits.size(), 1u);
  const std::int64_t placeholder = edits[0].params["message_id"];
  const Json keyboard = {{"inline_keyboard",
                          {{{{"text", "确认执行 (2)"}, {"callback_data", "apply:42"}},
                            {{"text", "存入长期记忆"}, {"callback_data", "mem:42:0"}}}}}};
  // Looks at the message as the fake now holds it: the blanks around the reply are gone and both
  // buttons sit in one row.
  EXPECT_EQ(bot_.Message(111, placeholder),
            Json({{"text", "好的，已记下"}, {"reply_markup", keyboard}}));
}

TEST_F(TelegramChannelTest, WhatTheAnswerSaysInEveryCase) {
  configure(kToken, "111");
  // A thrown error is reported with its text, and a blank reply becomes a fixed phrase. The long
  // reply of 5000 characters is cut to 3900; each takes three bytes in UTF-8, so the limit counts
  // characters and not bytes.
  const struct {
    const char* name;
    std::function<InboundReply(const InboundEvent&)> answer;
    std::string want;
  } cases[] = {
      {"failure", [](const InboundEvent&) -> InboundReply { throw orvi::Error("引擎不可用"); },
       "处理失败：引擎不可用"},
      {"blank", [](const InboundEvent&) { return InboundReply{.Reply = " \n "}; }, "已完成处理。"},
      {"long", [](const InboundEvent&) { return InboundReply{.Reply = Repeat("长", 5000)}; },
       Repeat("长", 3900)},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answerWith(c.answer);
    bot_.PushText(111, 111, c.name);
    handled_.WaitFor(++n);
    // The last edit belongs to this case, because the wait above covers it and the next message is
    // not pushed yet.
    const Call edit = bot_.Calls("editMessageText").back();
    EXPECT_EQ(edit.params["text"], c.want);
    EXPECT_FALSE(edit.params.contains("reply_markup"));
  }
}

TEST_F(TelegramChannelTest, AnAnswerThatCannotReplaceThePlaceholderIsSentAnew) {
  configure(kToken, "111");
  // The same text without buttons: Telegram refuses the edit as no change.
  answerWith([](const InboundEvent&) { return InboundReply{.Reply = "正在思考并处理中…"}; });
  bot_.PushText(111, 111, "hi");
  handled_.WaitFor(1);

  EXPECT_EQ(bot_.Calls("editMessageText").size(), 1u);
  const std::vector<Call> sent = bot_.Calls("sendMessage");
  // The placeholder and the answer sent as a new message; the refused edit is tried once and not
  // repeated.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].params["text"], "正在思考并处理中…");
}

TEST_F(TelegramChannelTest, VoicePicturesAndFilesAreDownloadedIntoTheEvent) {
  configure(kToken, "111");
  bot_.AddFile("voice-1", "OGGDATA");
  bot_.AddFile("photo-small", "small");
  bot_.AddFile("photo-large", "LARGEJPEG");
  bot_.AddFile("doc-1", "%PDF-1.7");
  bot_.PushMessage(111, 111, {{"voice", {{"file_id", "voice-1"}, {"duration", 2}}}});
  // Waiting after each push fixes the order of the events. Without it the messages could be
  // handled side by side and the indexes below would not match.
  handled_.WaitFor(1);
  // One picture in two sizes: only the larger is to be attached, and the caption becomes the text
  // without its blanks.
  bot_.PushMessage(111, 111,
                   {{"caption", " 看这张 "},
                    {"photo",
                     {{{"file_id", "photo-small"}, {"width", 90}},
                      {{"file_id", "photo-large"}, {"width", 800}}}}});
  handled_.WaitFor(2);
  bot_.PushMessage(
      111, 111,
      {{"document",
        {{"file_id", "doc-1"}, {"file_name", " 周报.pdf "}, {"mime_type", "application/pdf"}}}});
  handled_.WaitFor(3);
  // With neither name nor type given, the channel has to make up a name ending in .bin and leave
  // the type empty.
  bot_.PushMessage(111, 111, {{"document", {{"file_id", "doc-1"}}}});
  handled_.WaitFor(4);

  const std::vector<InboundEvent> events = inbox_.Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].InputMode, "voice");
  EXPECT_EQ(events[0].AudioData, "OGGDATA");
  EXPECT_EQ(events[0].AudioMime, "audio/ogg");

  EXPECT_EQ(events[1].InputMode, "file");
  EXPECT_EQ(events[1].Text, "看这张");
  ASSERT_EQ(events[1].Attachments.size(), 1u);
  EXPECT_EQ(events[1].Attachments[0].Kind, "image");
  EXPECT_EQ(events[1].Attachments[0].Data, "LARGEJPEG");
  EXPECT_EQ(events[1].Attachments[0].Mime, "image/jpeg");
  // Only the start and end of the generated name are fixed; the part between is left open.
  EXPECT_TRUE(base::StartsWith(events[1].Attachments[0].Filename, "tg_photo_"));
  EXPECT_TRUE(base::EndsWith(events[1].Attachments[0].Filename, ".jpg"));

  ASSERT_EQ(events[2].Attachments.size(), 1u);
  EXPECT_EQ(events[2].Attachments[0].Kind, "file");
  EXPECT_EQ(events[2].Attachments[0].Filename, "周报.pdf");
  EXPECT_EQ(events[2].Attachments[0].Mime, "application/pdf");
  ASSERT_EQ(events[3].Attachments.size(), 1u);
  EXPECT_TRUE(base::EndsWith(events[3].Attachments[0].Filename, ".bin"));
  EXPECT_EQ(events[3].Attachments[0].Mime, "");
}

TEST_F(TelegramChannelTest, FilesThatCannotBeHadAreLeftOutNeverCut) {
  configure(kToken, "111");
  // The limit is inclusive: a file of exactly kMaxAttachmentBytes is kept whole, and one byte more
  // drops it.
  bot_.AddFile("exact", std::string(kMaxAttachmentBytes, 'a'));
  bot_.AddFile("big", std::string(kMaxAttachmentBytes + 1, 'b'));
  bot_.AddFile("big-unsized", std::string(kMaxAttachmentBytes + 1, 'c'), false);
  const struct {
    const char* file_id;
    bool kept;
  } cases[] = {{"exact", true}, {"big", false}, {"big-unsized", false}, {"missing", false}};
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_id);
    bot_.PushMessage(111, 111, {{"caption", c.file_id}, {"document", {{"file_id", c.file_id}}}});
    handled_.WaitFor(++n);
    const InboundEvent event = inbox_.Events().back();
    // Losing the file does not lose the message: the caption still arrives, and the input mode
    // falls back from file to text.
    EXPECT_EQ(event.Text, c.file_id);
    ASSERT_EQ(event.Attachments.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(event.InputMode, c.kept ? "file" : "text");
    if (c.kept) {
      EXPECT_EQ(event.Attachments[0].Data.size(), kMaxAttachmentBytes);
    }
  }
}

TEST_F(TelegramChannelTest, AVoiceNoteThatCannotBeHadIsToldAndNotHandled) {
  configure(kToken, "111");
  // The words sent along do not save this message: without its audio it must not reach the
  // handler. It still counts as handled, so the wait returns.
  bot_.PushMessage(111, 111, {{"text", "听这个"}, {"voice", {{"file_id", "gone"}}}});
  handled_.WaitFor(1);
  // An audio file that cannot be had leaves the words.
  bot_.PushMessage(111, 111, {{"caption", "还有这个"}, {"audio", {{"file_id", "gone"}}}});
  handled_.WaitFor(2);

  const std::vector<Call> sent = bot_.Calls("sendMessage");
  ASSERT_FALSE(sent.empty());
  // Only the first send is compared, since the second message may bring sends of its own.
  EXPECT_EQ(sent[0].params["text"], "语音文件下载失败：Bad Request: invalid file_id");
  const std::vector<InboundEvent> events = inbox_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Text, "还有这个");
  EXPECT_EQ(events[0].InputMode, "text");
}

TEST_F(TelegramChannelTest, APressIsAnsweredAndTheButtonsGo) {
  configure(kToken, "111");
  answerWith(
      [](const InboundEvent&) { return InboundReply{.Reply = "答复", .Card = cardWithButtons()}; });
  bot_.PushText(111, 111, "记一下");
  handled_.WaitFor(1);
  // The placeholder's id, now that of the finished reply, so the presses point at a message the
  // fake knows.
  const std::int64_t reply = bot_.Calls("editMessageText")[0].params["message_id"];

  bot_.PushCallback(111, 111, reply, "apply:42", "q1", "答复");
  bot_.PushCallback(111, 111, reply, "apply:42", "q1", "答复");  // delivered twice
  // The text message and both deliveries of the press; the repeat is counted although it is
  // neither carried out nor answered.
  handled_.WaitFor(3);

  EXPECT_EQ(inbox_.Presses().size(), 1u);
  const std::vector<Call> answers = bot_.Calls("answerCallbackQuery");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].params["callback_query_id"], "q1");
  EXPECT_EQ(answers[0].params["text"], "已确认执行 1 项变更");
  // The outcome is added below the old text, and the edit leaves out the keyboard, so the buttons
  // are gone.
  EXPECT_EQ(bot_.Message(111, reply), Json({{"text", "答复\n\n[已确认执行 1 项变更]"}}));
}

TEST_F(TelegramChannelTest, WhatAPressIsAnsweredWith) {
  configure(kToken, "111");
  // The first four rows are each refused for a different reason: sender, missing id, id of zero,
  // unknown action. The last two succeed.
  const struct {
    std::int64_t from;
    const char* data;
    const char* want;
  } cases[] = {
      {222, "apply:42", "未授权的操作者"}, {111, "apply", "无效操作"},
      {111, "undo:0", "无效消息 ID"},      {111, "pin:42", "不支持的操作"},
      {111, "undo:42", "已撤销本次变更"},  {111, "mem:42:1", "已存入长期记忆"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // A fresh query id for each row keeps any of them from being taken for a repeated delivery.
    bot_.PushCallback(c.from, c.from, 9, c.data, "q" + std::to_string(++n));
    handled_.WaitFor(static_cast<std::size_t>(n));
    EXPECT_EQ(bot_.Calls("answerCallbackQuery").back().params["text"], c.want);
  }

  // A failure is cut short and keeps the buttons.
  channel_->SetHandlers(inbox_.Handler(),
                        [](const CallContext&, const std::string&, std::int64_t, int) -> int {
                          throw orvi::Error(Repeat("错", 200));
                        });
  bot_.PushCallback(111, 111, 9, "apply:42", "q-fail");
  handled_.WaitFor(static_cast<std::size_t>(++n));
  // The error's 200 characters are cut to 120, not counting the prefix in front.
  EXPECT_EQ(bot_.Calls("answerCallbackQuery").back().params["text"],
            "操作失败：" + Repeat("错", 120));
  EXPECT_EQ(bot_.Calls("editMessageText").size(), 2u) << "only the undo and memory presses edit";

  // Even without an action handler the press must get an answer.
  channel_->SetHandlers(inbox_.Handler(), nullptr);
  bot_.PushCallback(111, 111, 9, "apply:42", "q-none");
  handled_.WaitFor(static_cast<std::size_t>(++n));
  EXPECT_EQ(bot_.Calls("answerCallbackQuery").back().params["text"], "处理器未就绪");
}

TEST_F(TelegramChannelTest, APressIsCarriedOutAgainOnceTheWindowHasPassed) {
  // Ends the fixture's channel before another takes over the same folder. open() cannot make the
  // replacement, because it leaves the repeat window at its default.
  close();
  TelegramOptions options;
  // The hook gets no callback here: the one in open() reads the status through live_, which still
  // points at the channel just closed.
  options.pause = pauses_.Hook();
  // Needed again for the new channel, or the waits below would have nothing to count.
  options.on_handled = handled_.Hook();
  options.button_repeat_window = std::chrono::milliseconds(0);
  channel_ = std::make_unique<TelegramChannel>(dir_.path(), options);
  channel_->SetHandlers(inbox_.Handler(), inbox_.ActionHandler());
  configure(kToken, "111");

  bot_.PushCallback(111, 111, 9, "apply:42", "q1");
  handled_.WaitFor(1);
  // The same query id as before, which a longer window would swallow; with a window of zero it is
  // carried out a second time.
  bot_.PushCallback(111, 111, 9, "apply:42", "q1");
  handled_.WaitFor(2);
  EXPECT_EQ(inbox_.Presses().size(), 2u);
}

}  // namespace
}  // namespace orvi::channels::telegram
