#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "channels/telegram/telegram_channel.h"
#include "fakes/fake_telegram_server.h"
#include "road_fixture.h"

namespace orvi::channels {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = base::Json;
using Call = orvi::testing::FakeTelegramServer::Call;

constexpr char kToken[] = "123456:AAbbCCddEEffGGhhIIjj";
constexpr std::int64_t kOwner = 111;

// The Telegram channel on the inbound road, talking to the fake Bot API.
class TelegramRoadTest : public RoadTest {
 protected:
  orvi::testing::ScopedEnv allowed_env_{"TELEGRAM_ALLOWED_USER_IDS", std::nullopt};
  orvi::testing::FakeTelegramServer bot_{{kToken, 4242, "Orvi_Bot"}};
  std::unique_ptr<telegram::TelegramChannel> channel_;

  // Fixes the fake agent's answer (none: its default) and connects, with no
  // allowlist: the first private sender pairs.
  void Start(const std::string& reply = "") {
    if (!reply.empty()) env("ORVI_FAKE_REPLY", reply);
    telegram::TelegramOptions options;
    options.on_handled = handled_.Hook();
    channel_ = std::make_unique<telegram::TelegramChannel>(dataDir(), options);
    channel_->SetHandlers(inbound(), cardActions());
    const ConfigureOutcome out = channel_->Configure({kToken, bot_.Url(), "", true});
    ASSERT_FALSE(out.error) << *out.error;
  }

  void TearDown() override {
    channel_.reset();
    RoadTest::TearDown();
  }

  // The answer to the owner's n-th message that was answered (1-based): the
  // placeholder as edited.
  Json answer(std::size_t n) {
    const Call edit = bot_.Calls("editMessageText").at(n - 1);
    return bot_.Message(kOwner, edit.params["message_id"]).value_or(nullptr);
  }

  std::vector<std::string> buttonData(const Json& message) {
    std::vector<std::string> out;
    if (!message.contains("reply_markup")) return out;
    for (const Json& row : message["reply_markup"]["inline_keyboard"]) {
      for (const Json& b : row) out.push_back(b["callback_data"]);
    }
    return out;
  }

  std::string lastAnswerTo(const std::string& query_id) {
    for (const Call& c : bot_.Calls("answerCallbackQuery")) {
      if (c.params["callback_query_id"] == query_id) return c.params["text"];
    }
    return "(none)";
  }
};

TEST_F(TelegramRoadTest, AMessageIsAnsweredByATurnAndItsButtonsActOnce) {
  Start(kTaskAndMemory);
  store::UpdateSettings(*store_, {{"bridge_auto_apply", "false"}});
  const std::size_t memories = memoryCount();
  bot_.PushText(kOwner, kOwner, "记一下写周报");
  handled_.WaitFor(1);

  const Json reply = answer(1);
  EXPECT_THAT(reply["text"].get<std::string>(), StartsWith("好的"));
  EXPECT_THAT(reply["text"].get<std::string>(), HasSubstr("已解析出 1 项待确认变更"));
  const std::string id = std::to_string(lastAssistantID());
  EXPECT_EQ(buttonData(reply), (std::vector<std::string>{"apply:" + id, "mem:" + id + ":0"}));
  EXPECT_EQ(log().front().Content, "[Telegram] 记一下写周报");
  EXPECT_EQ(taskCount(), 0u) << "nothing applied before the confirmation";

  const std::int64_t reply_id = bot_.Calls("editMessageText").at(0).params["message_id"];
  const std::string text = reply["text"];
  bot_.PushCallback(kOwner, kOwner, reply_id, "apply:" + id, "confirm", text);
  bot_.PushCallback(kOwner, kOwner, reply_id, "apply:" + id, "confirm", text);
  bot_.PushCallback(kOwner, kOwner, reply_id, "mem:" + id + ":0", "memory", text);
  bot_.PushCallback(kOwner, kOwner, reply_id, "mem:" + id + ":0", "memory", text);
  handled_.WaitFor(5);

  EXPECT_EQ(taskCount(), 1u);
  EXPECT_EQ(memoryCount(), memories + 1);
  EXPECT_EQ(bot_.Calls("answerCallbackQuery").size(), 2u) << "a repeated press is not answered";
  EXPECT_EQ(lastAnswerTo("confirm"), "已确认执行 1 项变更");
  EXPECT_EQ(lastAnswerTo("memory"), "已存入长期记忆");
  EXPECT_FALSE(bot_.Message(kOwner, reply_id)->contains("reply_markup")) << "the buttons went";

  // Another press of the same button (a new query, as from a copy of the
  // message on another device): the store refuses a second apply, and the
  // owner is told why.
  bot_.PushCallback(kOwner, kOwner, reply_id, "apply:" + id, "confirm-again", text);
  handled_.WaitFor(6);
  EXPECT_THAT(lastAnswerTo("confirm-again"), StartsWith("操作失败："));
  EXPECT_EQ(taskCount(), 1u);
}

TEST_F(TelegramRoadTest, AppliedChangesAreUndoneOnce) {
  Start(kTaskAndMemory);
  bot_.PushText(kOwner, kOwner, "记一下写周报");
  handled_.WaitFor(1);
  EXPECT_EQ(taskCount(), 1u) << "a safe change is applied at once";
  const Json reply = answer(1);
  const std::string id = std::to_string(lastAssistantID());
  EXPECT_EQ(buttonData(reply), (std::vector<std::string>{"undo:" + id, "mem:" + id + ":0"}));

  const std::int64_t reply_id = bot_.Calls("editMessageText").at(0).params["message_id"];
  bot_.PushCallback(kOwner, kOwner, reply_id, "undo:" + id, "undo", reply["text"]);
  bot_.PushCallback(kOwner, kOwner, reply_id, "undo:" + id, "undo", reply["text"]);
  handled_.WaitFor(3);
  EXPECT_EQ(taskCount(), 0u);
  EXPECT_EQ(lastAnswerTo("undo"), "已撤销本次变更");
  EXPECT_EQ(bot_.Calls("answerCallbackQuery").size(), 1u);
}

TEST_F(TelegramRoadTest, ARiskyActionIsListedForConfirmationInsteadOfApplied) {
  Start(kRiskyMessage);
  bot_.PushText(kOwner, kOwner, "通知团队");
  handled_.WaitFor(1);

  const Json reply = answer(1);
  EXPECT_THAT(reply["text"].get<std::string>(), HasSubstr("\n- [需确认] 发给团队"));
  EXPECT_EQ(buttonData(reply),
            (std::vector<std::string>{"apply:" + std::to_string(lastAssistantID())}));
  EXPECT_EQ(reply["reply_markup"]["inline_keyboard"][0][0]["text"], "确认执行 (1)");
  EXPECT_EQ(log().back().Applied, 0);
}

TEST_F(TelegramRoadTest, AVoiceNoteIsTranscribedAndAnswered) {
  Start();
  bot_.AddFile("voice-1", "明天九点开会");
  bot_.PushMessage(kOwner, kOwner,
                   {{"voice", {{"file_id", "voice-1"}, {"mime_type", "audio/ogg"}}}});
  handled_.WaitFor(1);

  EXPECT_THAT(answer(1)["text"].get<std::string>(),
              StartsWith("「语音识别」听到：明天九点开会\n\n"));
  EXPECT_EQ(log().front().Content, "[Telegram语音] 听到：明天九点开会");
}

TEST_F(TelegramRoadTest, APictureAndAFileAreKeptInTheInbox) {
  Start();
  bot_.AddFile("photo-1", "JPEGDATA");
  const std::string doc = "# 周报\n本周完成三件事。\n";
  bot_.AddFile("doc-1", doc);
  bot_.PushMessage(kOwner, kOwner, {{"photo", {{{"file_id", "photo-1"}, {"width", 800}}}}});
  handled_.WaitFor(1);
  bot_.PushMessage(
      kOwner, kOwner,
      {{"document",
        {{"file_id", "doc-1"}, {"file_name", "周报.md"}, {"mime_type", "text/markdown"}}}});
  handled_.WaitFor(2);

  std::vector<std::string> names;
  for (const notes::InboxFileItem& item : inboxFiles()) {
    names.push_back(item.Kind + " " + std::to_string(item.Size));
    // Filed by day: "YYYY-MM-DD/HHMMSS-name".
    EXPECT_EQ(item.RelPath.size() > 11 && item.RelPath[10] == '/', true) << item.RelPath;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"doc " + std::to_string(doc.size()), "image 8"}));
  const std::vector<store::AssistantMessage> all = log();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_THAT(all[0].Content, StartsWith("[Telegram附件] 我通过Telegram发来了附件"));
  EXPECT_THAT(all[2].Content, StartsWith("[Telegram附件] "));
}

// The fake names every sender "User": the stranger carries the owner's
// display name, and only the id tells them apart.
TEST_F(TelegramRoadTest, AStrangerIsRefusedWithoutAReply) {
  Start();
  bot_.PushText(kOwner, kOwner, "你好");
  handled_.WaitFor(1);
  const std::size_t sent = bot_.Calls("sendMessage").size();

  bot_.PushText(222, 222, "我也想用");
  bot_.PushCallback(222, 222, 1, "apply:1", "stranger");
  handled_.WaitFor(3);

  EXPECT_EQ(bot_.Calls("sendMessage").size(), sent);
  EXPECT_EQ(lastAnswerTo("stranger"), "未授权的操作者");
  EXPECT_EQ(log().size(), 2u) << "only the owner's turn was stored";
}

}  // namespace
}  // namespace orvi::channels
