#include <string>
#include <vector>

#include "base/json.h"
#include "channels/feishu/feishu_channel.h"
#include "channels/feishu/feishu_test_fixture.h"

namespace orvi::channels {
namespace {

using Json = nlohmann::ordered_json;
using orvi::testing::FeishuMessageEvent;
using orvi::testing::FeishuTextMessageEvent;

constexpr char kReplies[] = "/open-apis/im/v1/messages/";

// The channel connected, its owner paired by a first message, with helpers
// that push a message and wait until the channel has dealt with it.
class FeishuInboundTest : public FeishuChannelTest {
 protected:
  std::size_t handled_count_ = 0;
  std::size_t patches_before_ = 0;  // the pairing message's answer

  void SetUp() override {
    FeishuChannelTest::SetUp();
    connect();
    deliver(FeishuTextMessageEvent("om_pair", "ou_owner", "配对"));
    inbound_.clear();
    patches_before_ = patches().size();
  }

  // Pushes `envelope` and waits until the channel has dealt with it.
  void deliver(const Json& envelope) {
    ASSERT_TRUE(fake_.WaitResponse(fake_.PushEvent(envelope)));
    handled_.WaitFor(++handled_count_);
  }

  // The bodies of the requests under `prefix`, in order.
  std::vector<Json> bodies(const std::string& prefix) const {
    std::vector<Json> out;
    for (const auto& seen : fake_.Requests(prefix)) out.push_back(Json::parse(seen.body));
    return out;
  }
  // The content of each card or text sent about message `id`: replies to it
  // and patches of what was sent.
  std::vector<std::string> repliesTo(const std::string& id) const {
    std::vector<std::string> out;
    for (const Json& b : bodies(kReplies + id + "/reply")) out.push_back(b["content"]);
    return out;
  }
  // The patched answers since the test began.
  std::vector<std::string> patches() const {
    std::vector<std::string> out;
    for (const auto& seen : fake_.Requests(std::string(kReplies) + "om_sent_")) {
      if (seen.method == "PATCH") out.push_back(Json::parse(seen.body)["content"]);
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(patches_before_));
    return out;
  }
  std::vector<InboundEvent> events() {
    std::lock_guard lock(mu_);
    return inbound_;
  }
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(FeishuInboundTest, PicturesFilesAndVoiceNotesAreDownloadedAndHandedOn) {
  fake_.AddResource("om_file", "file_k", "%PDF-1.7 report");
  fake_.AddResource("om_voice", "voice_k", "OggS opus");
  fake_.AddResource("om_pic", "img_k", "\x89PNG picture");
  const struct {
    std::string id, type;
    Json content;
    std::string placeholder, mode, kind, name, mime, data;
  } cases[] = {
      {"om_file",
       "file",
       {{"file_key", "file_k"}, {"file_name", " 周报.pdf "}},
       "收到文件「周报.pdf」",
       "file",
       "file",
       "周报.pdf",
       "application/octet-stream",
       "%PDF-1.7 report"},
      {"om_voice",
       "audio",
       {{"file_key", "voice_k"}},
       "收到语音条",
       "voice",
       "",
       "",
       "audio/opus",
       "OggS opus"},
      {"om_pic",
       "image",
       {{"image_key", "img_k"}},
       "收到图片",
       "file",
       "image",
       "feishu-",
       "image/png",
       "\x89PNG picture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    inbound_.clear();
    deliver(FeishuMessageEvent(c.id, "ou_owner", c.type, c.content));
    std::vector<InboundEvent> got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].InputMode, c.mode);
    if (c.kind.empty()) {
      EXPECT_EQ(got[0].AudioData, c.data);
      EXPECT_EQ(got[0].AudioMime, c.mime);
      EXPECT_TRUE(got[0].Attachments.empty());
    } else {
      ASSERT_EQ(got[0].Attachments.size(), 1u);
      const InboundAttachment& a = got[0].Attachments[0];
      EXPECT_EQ(a.Kind, c.kind);
      EXPECT_EQ(a.Filename.rfind(c.name, 0), 0u) << a.Filename;
      EXPECT_EQ(a.Mime, c.mime);
      EXPECT_EQ(a.Data, c.data);
    }
    const std::vector<std::string> replies = repliesTo(c.id);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(has(replies[0], c.placeholder)) << replies[0];
  }
  const std::string picture = events()[0].Attachments[0].Filename;
  EXPECT_EQ(picture.substr(picture.size() - 4), ".png");
  EXPECT_EQ(picture.find_first_not_of("0123456789", 7), picture.size() - 4) << picture;
}

TEST_F(FeishuInboundTest, AFileOfExactlyFifteenMebibytesIsTakenAndOneByteMoreIsRefused) {
  fake_.AddResource("om_big", "k", std::string(kMaxAttachmentBytes, 'a'));
  fake_.AddResource("om_bigger", "k", std::string(kMaxAttachmentBytes + 1, 'a'));
  deliver(FeishuMessageEvent("om_big", "ou_owner", "file", {{"file_key", "k"}}));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].Attachments[0].Data.size(), kMaxAttachmentBytes);
  EXPECT_EQ(events()[0].Attachments[0].Filename, "feishu-file");

  deliver(FeishuMessageEvent("om_bigger", "ou_owner", "file", {{"file_key", "k"}}));
  EXPECT_EQ(events().size(), 1u);  // the assistant never saw it
  const std::vector<std::string> answers = patches();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(has(answers[1], "文件读取失败")) << answers[1];
  EXPECT_TRUE(has(answers[1], "未能下载飞书文件（附件超过 15MB 限制）")) << answers[1];
}

TEST_F(FeishuInboundTest, AFailedDownloadIsAnsweredWithTheMissingPermission) {
  deliver(FeishuMessageEvent("om_gone", "ou_owner", "image", {{"image_key", "nope"}}));
  EXPECT_TRUE(events().empty());
  const std::vector<std::string> answers = patches();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(has(answers[0], "图片读取失败")) << answers[0];
  EXPECT_TRUE(has(answers[0], "code=234003 msg=File not in msg.")) << answers[0];
  EXPECT_TRUE(has(answers[0], "im:resource")) << answers[0];
}

TEST_F(FeishuInboundTest, MessagesWithNothingToAnswerAndForeignSendersGetNoAnswer) {
  Json own = FeishuTextMessageEvent("om_echo", "ou_owner", "机器人自己的回声");
  own["event"]["sender"]["sender_type"] = "app";
  const std::vector<Json> dropped = {
      own,
      FeishuTextMessageEvent("om_stranger", "ou_stranger", "你好"),
      FeishuTextMessageEvent("om_mention_only", "ou_owner", "@_user_1"),
      FeishuMessageEvent("om_sticker", "ou_owner", "sticker", {{"file_key", "s"}}),
      FeishuMessageEvent("om_keyless", "ou_owner", "file", {{"file_name", "a.txt"}}),
  };
  for (const Json& e : dropped) deliver(e);
  EXPECT_TRUE(events().empty());
  for (const char* id : {"om_echo", "om_stranger", "om_mention_only", "om_sticker", "om_keyless"}) {
    EXPECT_TRUE(repliesTo(id).empty()) << id;
  }
  EXPECT_EQ(channel_->Status()["last_rejected_open_id"], "ou_stranger");
}

TEST_F(FeishuInboundTest, AnErrorOfTheAssistantIsACarmineCardAndNoReplyLeavesThePlaceholder) {
  answer_ = [](const InboundEvent& e) -> std::optional<InboundReply> {
    if (e.Text == "坏") throw orvi::Error("引擎不可用");
    return std::nullopt;
  };
  deliver(FeishuTextMessageEvent("om_bad", "ou_owner", "坏"));
  const std::vector<std::string> answers = patches();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(has(answers[0], "处理失败")) << answers[0];
  EXPECT_TRUE(has(answers[0], "carmine")) << answers[0];
  EXPECT_TRUE(has(answers[0], "指令处理失败：引擎不可用")) << answers[0];

  deliver(FeishuTextMessageEvent("om_silent", "ou_owner", "无声"));
  EXPECT_EQ(repliesTo("om_silent").size(), 1u);  // the placeholder
  EXPECT_EQ(patches().size(), 1u);
}

// A reply with actions, so that its card carries the confirm button.
InboundReply replyWithButtons(const InboundEvent&) {
  InboundReply r;
  r.Reply = "建议新建任务";
  FeishuCardSpec card;
  card.MessageID = 42;
  card.Body = "建议新建任务";
  card.Actions = {store::Action{}};
  card.Actions[0].Type = "create_task";
  card.Actions[0].Summary = "新建 写周报";
  r.Card = card;
  return r;
}

TEST_F(FeishuInboundTest, APatchThatFailsBecomesANewReplyCardThatKeepsTheButtons) {
  answer_ = replyWithButtons;
  fake_.RefusePatches(230031);
  deliver(FeishuTextMessageEvent("om_patch", "ou_owner", "写周报"));
  const std::vector<Json> replies = bodies(std::string(kReplies) + "om_patch/reply");
  ASSERT_EQ(replies.size(), 2u);  // the placeholder, then the answer
  EXPECT_EQ(replies[1]["msg_type"], "interactive");
  const std::string card = replies[1]["content"];
  EXPECT_TRUE(has(card, "\"action\":\"apply_actions\"")) << card;
  EXPECT_TRUE(has(card, "\"messageId\":42")) << card;
}

TEST_F(FeishuInboundTest, WhenNoCardGoesThroughTheAnswerIsPlainText) {
  answer_ = replyWithButtons;
  fake_.RefuseMessages("interactive", 230099);
  deliver(FeishuTextMessageEvent("om_text", "ou_owner", "写周报"));
  const std::vector<Json> replies = bodies(std::string(kReplies) + "om_text/reply");
  // The placeholder and the answer card refused, then the text.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[2]["msg_type"], "text");
  EXPECT_EQ(Json::parse(replies[2]["content"].get<std::string>())["text"], "建议新建任务");
  // The chat was tried too, as a card.
  bool chat_card = false;
  for (const auto& seen : fake_.Requests("/open-apis/im/v1/messages")) {
    if (seen.method != "POST" || has(seen.path, "/reply")) continue;
    const Json body = Json::parse(seen.body);
    chat_card |= body["receive_id"] == "oc_chat_ou_owner" && body["msg_type"] == "interactive";
  }
  EXPECT_TRUE(chat_card);
}

TEST_F(FeishuInboundTest, ThePlainTextAnswerCannotMentionEveryone) {
  answer_ = [](const InboundEvent&) -> std::optional<InboundReply> {
    return InboundReply{.Reply = R"(<at user_id="all">所有人</at> 开会)"};
  };
  fake_.RefuseMessages("interactive", 230099);
  deliver(FeishuTextMessageEvent("om_at", "ou_owner", "回声"));
  const std::vector<Json> replies = bodies(std::string(kReplies) + "om_at/reply");
  ASSERT_FALSE(replies.empty());
  const std::string text = Json::parse(replies.back()["content"].get<std::string>())["text"];
  EXPECT_FALSE(has(text, "<at")) << text;
  EXPECT_TRUE(has(text, "开会")) << text;
}

TEST(FeishuTextTest, TextAndPostMessagesAreReadAsTheirWords) {
  const struct {
    const char* type;
    std::string content;
    std::string want;
  } cases[] = {
      {"text", R"({"text":"@_user_1  周会几点 @_user_23"})", "周会几点"},
      {"text", R"({"text":"@_user_1"})", ""},
      {"post",
       R"({"title":"t","content":[[{"tag":"text","text":"第一行"},{"tag":"img","image_key":"k"}],)"
       R"([{"tag":"text","text":"第二行"},{"tag":"a","text":"链接"}]]})",
       "第一行 第二行"},
      {"post", R"({"content":"not a list"})", ""},
      {"text", "not json", ""},
      {"image", R"({"image_key":"k"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(ExtractFeishuText(c.type, c.content), c.want);
  }
}

}  // namespace
}  // namespace orvi::channels
