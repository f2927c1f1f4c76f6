// The Feishu/Lark and WeChat channels joined to the service's inbound road:
// messages from the fake platforms answered by real assistant turns (the
// fake agent tool and speech command) over a real store.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/agy_worker.h"
#include "base/base64.h"
#include "channels/feishu/feishu_channel.h"
#include "channels/wechat/wechat_channel.h"
#include "fakes/fake_feishu_server.h"
#include "fakes/fake_ilink_server.h"
#include "road_fixture.h"
#include "server/inbound_turn.h"
#include "server/services.h"
#include "store/assistant_log.h"
#include "store/memories.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/tasks.h"
#include "support/fakes.h"
#include "support/temp_home.h"

namespace orvi::channels {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The agent reply as one JSON object, split over adjacent raw literals that the compiler joins. It
// proposes one task and one memory, which is why the toasts below speak of a single change.
constexpr char kReportTaskAndMemory[] =
    R"({"reply":"建议记下周报","actions":[{"type":"create_task","summary":"新建 写周报",)"
    R"("title":"写周报","quadrant":"q2"}],)"
    R"("memorySuggestions":[{"category":"rule","title":"周五交周报","content":"每周五下班前"}]})";
// Sixteen bytes, the length of an AES-128 key. The fake gets it raw through AddMedia, and the
// message carries it in base64 through media(); the two must agree.
const std::string kKey = "0123456789abcdef";

// The names of the files kept below `inbox`, in its day folders.
std::vector<std::string> fileNamesBelow(const fs::path& inbox) {
  std::vector<std::string> out;
  // The directory iterator throws on a missing folder, so an inbox not yet created counts as
  // empty.
  if (!fs::exists(inbox)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(inbox)) {
    if (entry.is_regular_file()) out.push_back(entry.path().filename().string());
  }
  return out;
}

// ---- Feishu/Lark ----

class FeishuRoadTest : public RoadTest {
 protected:
  orvi::testing::ScopedEnv no_id_{"FEISHU_APP_ID", std::nullopt};
  orvi::testing::ScopedEnv no_secret_{"FEISHU_APP_SECRET", std::nullopt};
  orvi::testing::ScopedEnv no_allowed_{"FEISHU_ALLOWED_OPEN_IDS", std::nullopt};
  orvi::testing::FakeFeishuServer fake_;
  orvi::testing::ScopedEnv base_url_{"FEISHU_BASE_URL", fake_.Url()};
  // The number of messages dealt with so far. The hook's counter only grows, so deliver() raises
  // this by one for each message and waits for that total. A message pushed around deliver() would
  // put the two out of step.
  std::size_t handled_count_ = 0;
  // Long enough that each repeated press in a test falls inside it. It is a member so that a
  // derived fixture can change it in its constructor, before SetUp reads it.
  std::chrono::milliseconds press_window_ = std::chrono::seconds(300);
  std::unique_ptr<FeishuChannel> channel_;

  void SetUp() override {
    RoadTest::SetUp();
    FeishuChannelOptions options;
    options.verify_timeout = std::chrono::seconds(20);
    options.press_window = press_window_;
    options.on_handled = handled_.Hook();
    channel_ = std::make_unique<FeishuChannel>(home_.root() + "/bridge-data", options);
    // Set before Configure, which connects at once, so the handlers are in place when the first
    // event arrives.
    channel_->SetHandlers(inbound(), cardActions());
    ASSERT_EQ(
        channel_->Configure({"cli_a1b2c3d4e5f60718", "fake-app-secret", "", "", true})["status"],
        "connected");
    ASSERT_TRUE(fake_.WaitConnections(1));
  }
  void TearDown() override {
    channel_.reset();  // its message threads end before the road goes
    RoadTest::TearDown();
  }

  // Pushes a message and waits until the channel has dealt with it; the
  // content of the answer card (the patched placeholder), or "" when none.
  std::string deliver(const Json& envelope) {
    // The response only acknowledges the event, and the turn may still be running. The wait on
    // handled_ is what makes the answer ready to read. EXPECT is used because ASSERT cannot stand
    // in a function that returns a value.
    EXPECT_TRUE(fake_.WaitResponse(fake_.PushEvent(envelope)));
    handled_.WaitFor(++handled_count_);
    std::vector<std::string> answers;
    // The fake keeps the requests since the start of the test, so this gathers the patches of
    // earlier messages too; comparing with answers_seen_ tells whether this message added one.
    for (const auto& seen : fake_.Requests("/open-apis/im/v1/messages/om_sent_")) {
      if (seen.method == "PATCH") answers.push_back(Json::parse(seen.body)["content"]);
    }
    if (answers.size() == answers_seen_) return "";
    answers_seen_ = answers.size();
    return answers.back();
  }
  // Presses the button of `card` whose value has this action; the toast.
  Json press(const Json& card, const std::string& action) {
    // Looks the value up in the card as a client would, so the press sends back exactly what the
    // channel had put there.
    const Json value = buttonValue(card, action);
    EXPECT_FALSE(value.is_null()) << "no " << action << " button in " << card.dump();
    std::optional<Json> response = fake_.WaitResponse(
        fake_.PushEvent(orvi::testing::FeishuCardActionEvent("ou_owner", value)));
    EXPECT_TRUE(response);
    return response ? (*response)["payload"]["answer"] : Json();
  }
  // Searches depth first and returns the value of the first matching button, or null when there is
  // none. Null can serve as "not found" because a button's value is an object.
  static Json buttonValue(const Json& node, const std::string& action) {
    if (node.is_object()) {
      // `contains` must come first: on a const object, operator[] with a missing key is undefined
      // behaviour.
      if (node.contains("tag") && node["tag"] == "button") {
        const Json& value = node["behaviors"][0]["value"];
        if (value["action"] == action) return value;
      }
      for (const auto& [k, v] : node.items()) {
        if (Json found = buttonValue(v, action); !found.is_null()) return found;
      }
    } else if (node.is_array()) {
      for (const Json& v : node) {
        if (Json found = buttonValue(v, action); !found.is_null()) return found;
      }
    }
    return nullptr;
  }

 private:
  std::size_t answers_seen_ = 0;
};

TEST_F(FeishuRoadTest, ATextMessageIsAnsweredByAnAssistantTurnAsACard) {
  const std::string card =
      deliver(orvi::testing::FeishuTextMessageEvent("om_1", "ou_owner", "你好"));
  EXPECT_THAT(card, HasSubstr("agy fake reply 1"));
  EXPECT_THAT(card, HasSubstr("Orvi 本地私密节点"));
  const auto messages = log();
  // A turn logs two messages, the user's and then the answer. Turn k, counted from 0, therefore
  // starts at index 2k.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Content, "[飞书] 你好");
  EXPECT_EQ(messages[0].InputMode, "feishu");
}

TEST_F(FeishuRoadTest, AVoiceNoteIsTranscribedAndPicturesAndFilesAreFiled) {
  // Each resource is filed under a message ID and a key, and both must match the event sent for it
  // below.
  fake_.AddResource("om_v", "vk", "明天开会");
  fake_.AddResource("om_p", "pk", "\x89PNG picture");
  fake_.AddResource("om_f", "fk", "# 周报\n本周完成三项");
  const std::string voice =
      deliver(orvi::testing::FeishuMessageEvent("om_v", "ou_owner", "audio", {{"file_key", "vk"}}));
  EXPECT_THAT(voice, HasSubstr("听到：明天开会"));
  EXPECT_THAT(voice, HasSubstr("语音指令"));
  // The transcript, not the audio, is what enters the log, under a prefix that marks it as voice.
  EXPECT_EQ(log()[0].Content, "[飞书语音] 听到：明天开会");

  const std::string picture = deliver(
      orvi::testing::FeishuMessageEvent("om_p", "ou_owner", "image", {{"image_key", "pk"}}));
  EXPECT_THAT(picture, HasSubstr("附件归档"));
  deliver(orvi::testing::FeishuMessageEvent("om_f", "ou_owner", "file",
                                            {{"file_key", "fk"}, {"file_name", "周报.md"}}));
  const std::vector<std::string> files = fileNamesBelow(home_.home() + "/inbox");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_THAT(files, ::testing::Contains(::testing::EndsWith("周报.md")));
  // The picture event carries no file name, so one is made up from the source and a number, while
  // the document keeps its own name.
  EXPECT_THAT(files, ::testing::Contains(::testing::MatchesRegex(".*feishu-[0-9]+\\.png")));
  // The third turn starts at index 4, after two messages each for the voice note and the picture.
  EXPECT_THAT(log()[4].Content, StartsWith("[飞书附件] 我通过飞书发来了附件 「"));
}

TEST_F(FeishuRoadTest, TheButtonsConfirmUndoAndKeepAMemoryEachOnce) {
  env("ORVI_FAKE_REPLY", kReportTaskAndMemory);
  // With automatic applying off, the proposed task waits for the button, so the store has no tasks
  // until the first press.
  store::UpdateSettings(*store_, {{"bridge_auto_apply", "false"}});
  const Json card =
      Json::parse(deliver(orvi::testing::FeishuTextMessageEvent("om_b", "ou_owner", "记一下周报")));
  EXPECT_TRUE(store::ListTasks(*store_, {}).empty());

  const Json applied = press(card, "apply_actions");
  EXPECT_EQ(applied["toast"]["content"], "已确认执行 1 项变更");
  ASSERT_EQ(store::ListTasks(*store_, {}).size(), 1u);
  // The repeat falls inside the press window and gets its own toast, and the task count stays at
  // one.
  EXPECT_EQ(press(card, "apply_actions")["toast"]["content"], "该操作已处理，无需重复提交");
  EXPECT_EQ(store::ListTasks(*store_, {}).size(), 1u);

  // The redrawn card offers the undo.
  const Json undone = press(applied["card"]["data"], "undo_actions");
  EXPECT_EQ(undone["toast"]["content"], "已撤销本次变更");
  EXPECT_TRUE(store::ListTasks(*store_, {}).empty());

  EXPECT_EQ(press(card, "save_memory")["toast"]["content"], "已存入长期记忆：周五交周报");
  // Saving the memory is tracked apart from confirming the actions: its first press went through
  // although apply_actions had been pressed on the same card.
  EXPECT_EQ(press(card, "save_memory")["toast"]["content"], "该操作已处理，无需重复提交");
  int kept = 0;
  // Adds one for each matching title, so other memories in the store do not disturb the count.
  for (const store::Memory& m : store::ListMemories(*store_, "")) kept += m.Title == "周五交周报";
  EXPECT_EQ(kept, 1);
}

// The channel's window for repeated presses closed at once.
class FeishuRoadNoWindowTest : public FeishuRoadTest {
 protected:
  // Done in the constructor because SetUp copies press_window_ into the channel's options; a
  // change in a test body would come too late.
  FeishuRoadNoWindowTest() { press_window_ = std::chrono::milliseconds(0); }
};

TEST_F(FeishuRoadNoWindowTest, AConfirmPressedAgainLaterIsRefusedByTheStore) {
  env("ORVI_FAKE_REPLY", kReportTaskAndMemory);
  store::UpdateSettings(*store_, {{"bridge_auto_apply", "false"}});
  const Json card =
      Json::parse(deliver(orvi::testing::FeishuTextMessageEvent("om_w", "ou_owner", "记一下周报")));
  EXPECT_EQ(press(card, "apply_actions")["toast"]["content"], "已确认执行 1 项变更");
  // With no window the second press gets through to the card action handler. It comes back as an
  // error toast instead of the "already handled" one, and no second task appears.
  const Json again = press(card, "apply_actions");
  EXPECT_EQ(again["toast"]["type"], "error");
  EXPECT_THAT(again["toast"]["content"].get<std::string>(), StartsWith("操作失败："));
  EXPECT_EQ(store::ListTasks(*store_, {}).size(), 1u);
}

TEST_F(FeishuRoadTest, AStrangerAndTheBotsOwnEchoReachNoTurn) {
  // The owner's turn comes first, which also leaves an answer in the log whose ID the stranger's
  // press can name.
  deliver(orvi::testing::FeishuTextMessageEvent("om_o", "ou_owner", "我是主人"));
  Json echo = orvi::testing::FeishuTextMessageEvent("om_e", "ou_owner", "机器人的回声");
  // The echo carries the owner's ID, so the sender type alone sets it apart from a real message.
  echo["event"]["sender"]["sender_type"] = "app";
  EXPECT_EQ(deliver(echo), "");
  EXPECT_EQ(deliver(orvi::testing::FeishuTextMessageEvent("om_s", "ou_stranger", "让我进来")), "");
  EXPECT_EQ(log().size(), 2u);  // only the owner's turn
  EXPECT_EQ(channel_->Status()["last_rejected_open_id"], "ou_stranger");
  const Json value = {{"action", "apply_actions"}, {"messageId", log()[1].ID}, {"index", 0}};
  // Pushed directly because press() needs a card with a button, and the stranger was never sent
  // one.
  std::optional<Json> refused = fake_.WaitResponse(
      fake_.PushEvent(orvi::testing::FeishuCardActionEvent("ou_stranger", value)));
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["payload"]["answer"]["toast"]["content"], "仅本机助理所有者可操作此卡片");
}

// ---- WeChat ----

class WechatRoadTest : public RoadTest {
 protected:
  orvi::testing::FakeILinkServer fake_;
  std::size_t handled_count_ = 0;
  std::size_t sent_count_ = 0;
  std::unique_ptr<WechatChannel> channel_;

  void SetUp() override {
    RoadTest::SetUp();
    // Short polls let the channel pick up queued messages quickly and keep the test fast.
    fake_.SetPollWait(std::chrono::milliseconds(100));
    WechatChannelOptions options;
    // The same fake serves both the message API and the media downloads.
    options.default_base_url = fake_.Url();
    options.cdn_base_url = fake_.Url();
    options.timings.first_poll_hint = std::chrono::milliseconds(100);
    options.timings.on_handled = handled_.Hook();
    channel_ = std::make_unique<WechatChannel>(home_.root() + "/bridge-data", options);
    channel_->SetHandler(inbound());
    fake_.SetToken("tok-1");
    // The confirmed login is queued before StartBind so that the bind finds it waiting. Its token
    // matches the one set on the fake, and it makes wx-owner the bound user.
    fake_.QueueLoginStatus(fake_.Confirmed("tok-1", "wx-owner"));
    ASSERT_EQ(channel_->StartBind("")["ok"], true);
  }
  void TearDown() override {
    channel_.reset();
    RoadTest::TearDown();
  }

  // Sends one message of `items` from `from`, waits until it was dealt
  // with, and returns the answer sent back ("" when none).
  std::string deliver(const std::string& from, Json items, int message_type = 1) {
    Json msg = orvi::testing::FakeILinkServer::TextMessage(from, "", "ctx-" + from, message_type);
    // TextMessage supplies the envelope with an empty text, and the whole item list is then
    // replaced, so one helper serves text, voice, pictures and files.
    msg["item_list"] = std::move(items);
    fake_.QueueMessages({msg});
    // The hook fires for dropped messages too, so a refused sender ends this wait as an answered
    // one does.
    handled_.WaitFor(++handled_count_);
    const std::vector<Json> sent = fake_.Sent();
    // Sent() grows over the whole test; an unchanged size means that this message got no answer.
    if (sent.size() == sent_count_) return "";
    sent_count_ = sent.size();
    return sent.back()["msg"]["item_list"][0]["text_item"]["text"];
  }
  static Json text(const std::string& t) {
    return Json::array({{{"type", 1}, {"text_item", {{"text", t}}}}});
  }
  // `param` is the name under which the test stored the bytes with AddMedia.
  static Json media(const std::string& param) {
    return {{"encrypt_query_param", param}, {"aes_key", base::EncodeBase64(kKey)}};
  }
};

TEST_F(WechatRoadTest, TextVoiceAPictureAndAFileAreAnsweredByAssistantTurns) {
  EXPECT_EQ(deliver("wx-owner", text("你好")), "agy fake reply 1");
  EXPECT_EQ(log()[0].Content, "[微信] 你好");

  fake_.AddMedia("voice", "OggS 明天开会", kKey);
  const std::string heard = deliver(
      "wx-owner", Json::array({{{"type", 3}, {"voice_item", {{"media", media("voice")}}}}}));
  // The fake speech command repeats the bytes it was given, so seeing them here shows that the
  // voice note was downloaded and decrypted with the right key.
  EXPECT_THAT(heard, StartsWith("「语音识别」听到：OggS 明天开会\n\n"));

  fake_.AddMedia("pic", "JPEG bytes", kKey);
  fake_.AddMedia("doc", "# 周报", kKey);
  // Two items in one message make a single turn but two files in the inbox.
  deliver("wx-owner",
          Json::array(
              {{{"type", 2}, {"image_item", {{"media", media("pic")}}}},
               {{"type", 4}, {"file_item", {{"file_name", "周报.md"}, {"media", media("doc")}}}}}));
  const std::vector<std::string> files = fileNamesBelow(home_.home() + "/inbox");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_THAT(files, ::testing::Contains(::testing::EndsWith("周报.md")));
  EXPECT_THAT(files, ::testing::Contains(::testing::MatchesRegex(".*wechat-[0-9]+\\.jpg")));
  // Text and voice took indexes 0 to 3, so this turn starts at 4.
  EXPECT_THAT(log()[4].Content, StartsWith("[微信附件] 我通过微信发来了附件 「"));
}

TEST_F(WechatRoadTest, AStrangerAndTheBotsOwnEchoReachNoTurn) {
  // Sent under the owner's ID with message type 2, so only the type marks it as the bot's own.
  EXPECT_EQ(deliver("wx-owner", text("我"), /*message_type=*/2), "");
  EXPECT_EQ(deliver("wx-stranger", text("让我进来")), "");
  EXPECT_TRUE(log().empty());
  // The fake agent numbers its replies, so "reply 1" shows that neither message before it had
  // started a turn.
  EXPECT_EQ(deliver("wx-owner", text("现在是我")), "agy fake reply 1");
}

}  // namespace
}  // namespace orvi::channels
