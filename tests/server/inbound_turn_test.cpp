/*
 * Follows a chat message from a channel through the whole inbound turn: voice is transcribed,
 * attachments are filed, the engine answers, and its actions are applied or held back. The first
 * fixture calls the turn directly on a real store with fake engine and speech programs, then reads
 * the reply, the message log and the published events. The card's message id links a turn to the
 * later button actions. The second fixture sends the same kind of event over HTTP, where a shared
 * secret is checked first.
 */
#include "server/inbound_turn.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/agy_worker.h"
#include "base/base64.h"
#include "base/json.h"
#include "server/services.h"
#include "server_fixture.h"
#include "store/assistant_log.h"
#include "store/material_digests.h"
#include "store/memories.h"
#include "store/settings.h"
#include "store/tasks.h"
#include "support/fakes.h"
#include "support/temp_home.h"

namespace orvi::server {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// What the fake engine is told to answer: a reply and one action that touches only the user's own
// tasks, which may be applied at once.
constexpr char kOneTask[] =
    R"({"reply":"好的","actions":[{"type":"create_task","summary":"新建 写周报","title":"写周报"}]})";
// One action that sends something out to others, which has to wait for confirmation. The two
// literals join into a single JSON text.
constexpr char kOneMessage[] =
    R"({"reply":"发出去","actions":[{"type":"send_channel_message","summary":"发给团队",)"
    R"("channel":"feishu","message":"周会改到三点"}]})";

// The inbound turn over a real store and a bare set of services (no
// listener), with the fake agy on the search path and the fake speech command.
class InboundTurnTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the store, the records and the inbox all live below this
  // directory.
  testing::TestHome home_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<EventBroker::Subscription> events_;

  void SetUp() override {
    const char* path = std::getenv("PATH");
    // Puts the fakes ahead of the real programs. The old PATH is read into the new string before
    // the variable is replaced, with a fallback for when it is unset.
    Env("PATH", testing::FakeBinDir() + ":" + (path ? path : "/usr/bin:/bin"));
    Env("ORVI_FAKE_RECORD", home_.root() + "/fake-record.jsonl");
    store_ = store::Store::Open(home_.home() + "/data/orvi.db", home_.home() + "/mounts", "");
    // Settings choose the engine and the speech command; {file} marks where the audio file's path
    // goes.
    store::UpdateSettings(*store_, {{"ai_provider", "agy"},
                                    {"asr_mode", "cli"},
                                    {"asr_cli_cmd", testing::FakeTool("fake-asr") + " {file}"}});
    // Empties the task list, so that a test can take any task it finds as the work of its own
    // turn.
    for (const store::Task& t : store::ListTasks(*store_, {})) store::DeleteTask(*store_, t.ID);
    services_ = std::make_unique<Services>(*store_, nullptr, nullptr, "v");
    // Subscribes after the preparation, so the tests see only events from their own turns.
    events_ = services_->events->Subscribe();
  }
  void TearDown() override {
    // Takes things down in reverse order of dependence: the worker first, then the subscription
    // before the services that own the broker, then the services before the store they refer to.
    // The environment goes last, while nothing uses it any more.
    ai::ShutdownAgyWorker();
    events_.reset();
    services_.reset();
    store_.reset();
    env_.clear();
  }
  void Env(const std::string& name, const std::string& value) {
    env_.push_back(std::make_unique<testing::ScopedEnv>(name, value));
  }

  channels::InboundReply Turn(const channels::InboundEvent& event) {
    return processInboundChannelEvent(*services_, event);
  }
  static channels::InboundEvent Text(const std::string& channel, const std::string& text) {
    channels::InboundEvent e;
    e.Channel = channel;
    e.InputMode = "text";
    e.Text = text;
    return e;
  }
  // Oldest message first: a stored turn adds the user's message and then the answer, so the second
  // turn starts at index 2.
  std::vector<store::AssistantMessage> Log() { return store::ListMessages(*store_, 40); }
  // Takes the events received so far and keeps the reasons of the sync events, in order.
  std::vector<std::string> Reasons() {
    std::vector<std::string> out;
    for (const base::Json& e : TakeEvents(*events_)) {
      if (e.at("event") == "sync") out.push_back(e.at("reason"));
    }
    return out;
  }
};

TEST_F(InboundTurnTest, ATextMessageIsAnsweredAndLoggedUnderItsChannel) {
  // The spaces around the channel and the text are there to be trimmed: " telegram " is logged as
  // the mode "telegram" and shown as the label "[Telegram]".
  const channels::InboundReply reply = Turn(Text(" telegram ", " 你好 "));
  EXPECT_EQ(reply.Reply, "agy fake reply 1");
  EXPECT_EQ(reply.BotName, "Orvi");
  // Has to be an ASSERT, because the lines below dereference the card.
  ASSERT_TRUE(reply.Card);
  EXPECT_EQ(reply.Card->Template, "turquoise");
  EXPECT_EQ(reply.Card->Footer, "引擎：agy · Orvi 本地私密节点");
  const auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Content, "[Telegram] 你好");
  EXPECT_EQ(log[0].InputMode, "telegram");
  // The card carries the id of the answer's row, not the user's; the card buttons later work on
  // that id.
  EXPECT_EQ(log[1].ID, reply.Card->MessageID);
  EXPECT_EQ(Reasons(), (std::vector<std::string>{"channel_inbound_start", "channel_inbound"}));
}

TEST_F(InboundTurnTest, AVoiceNoteIsHeardFirst) {
  channels::InboundEvent e;
  e.Channel = "feishu";
  e.InputMode = "voice";
  // The fake speech command gives back the file's content, so these bytes are also the expected
  // transcript.
  e.AudioData = "明天开会";
  e.AudioMime = "audio/ogg";
  const channels::InboundReply reply = Turn(e);
  EXPECT_THAT(reply.Reply, StartsWith("「语音识别」听到：明天开会\n\n"));
  EXPECT_EQ(reply.Card->Transcript, "听到：明天开会");
  EXPECT_EQ(reply.Card->Tag, "语音指令");
  EXPECT_EQ(Log().front().Content, "[飞书语音] 听到：明天开会");

  // Text already there is not heard again, but keeps the voice prefix.
  e.Text = "已有文字";
  // The event still holds its audio and voice mode from the first turn; only the text is new. The
  // log line without "听到：" shows that the text was used as it stood.
  Turn(e);
  EXPECT_EQ(Log()[2].Content, "[飞书语音] 已有文字");
}

TEST_F(InboundTurnTest, AVoiceNoteThatCannotBeHeardStoresNothing) {
  // Makes the fake speech command exit with an error. The sender gets an explanation, but neither
  // the message nor an answer is logged.
  Env("ORVI_FAKE_ASR_EXIT", "3");
  channels::InboundEvent e;
  e.Channel = "wechat";
  e.AudioData = "x";
  const channels::InboundReply reply = Turn(e);
  EXPECT_THAT(reply.Reply, StartsWith("（语音转写失败："));
  EXPECT_FALSE(reply.Card);
  EXPECT_THAT(Log(), IsEmpty());
}

TEST_F(InboundTurnTest, APictureWithoutWordsIsFiledAndRead) {
  channels::InboundEvent e;
  e.Channel = "telegram";
  // The file name is empty, so one is built from the channel, the kind and the MIME type, ending
  // in "-telegram-image.jpg". As there is no text either, a sentence naming the file becomes the
  // user's message.
  e.Attachments.push_back({"image", "", "image/jpeg", "JPEGDATA"});
  const channels::InboundReply reply = Turn(e);
  const auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_THAT(log[0].Content, StartsWith("[Telegram附件] 我通过Telegram发来了附件 「"));
  EXPECT_THAT(log[0].Content, HasSubstr("-telegram-image.jpg」（路径："));
  EXPECT_EQ(reply.Card->Tag, "附件归档");
  ASSERT_FALSE(reply.UsedTools.empty());
  EXPECT_THAT(reply.UsedTools[0], StartsWith("Telegram归档 · "));
  EXPECT_THAT(reply.UsedTools[0], HasSubstr("-telegram-image.jpg"));

  const auto digests = store::ListMaterialDigests(*store_);
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(digests.begin()->second.Source, "telegram");
  // The digest points at the answer, log[1], and not at the message that brought the picture.
  EXPECT_EQ(digests.begin()->second.MessageID, log[1].ID);
  // The engine may read the inbox (a one-shot run with the folder added).
  const std::vector<base::Json> starts =
      testing::FakeRecordsOf(home_.root() + "/fake-record.jsonl", "start");
  ASSERT_FALSE(starts.empty());
  const base::Json argv = starts.back().at("argv");
  EXPECT_NE(std::find(argv.begin(), argv.end(), home_.home() + "/inbox"), argv.end()) << argv;
}

TEST_F(InboundTurnTest, ActionsAreAppliedOnlyWhenSafeAndAllowed) {
  Env("ORVI_FAKE_REPLY", kOneMessage);
  channels::InboundReply reply = Turn(Text("slack", "通知团队"));
  EXPECT_THAT(reply.Reply, HasSubstr("包含外发或高风险操作（共 1 项）"));
  EXPECT_THAT(reply.Reply, HasSubstr("\n- [需确认] 发给团队"));
  EXPECT_EQ(reply.Card->Tag, "待确认 1 项");
  EXPECT_EQ(Log().back().Applied, 0);
  // The worker keeps running between turns with the environment it was started with. Without this
  // stop the next turn would still get the first fake reply.
  ai::ShutdownAgyWorker();

  Env("ORVI_FAKE_REPLY", kOneTask);
  reply = Turn(Text("slack", "记一下"));
  EXPECT_EQ(reply.Card->Tag, "已执行 1 项");
  EXPECT_TRUE(reply.Card->CanUndo);
  EXPECT_THAT(reply.Reply,
              HasSubstr("已同步执行（1 项，事项类变更可在工作台撤销）：\n- 新建 写周报"));
  EXPECT_EQ(Log().back().Applied, 1);
  // The applied list is added to the plain reply only; the card body stays "好的".
  EXPECT_EQ(reply.Card->Body, "好的") << "the card shows the engine's words alone";

  // The engine still proposes the same harmless task, so the setting alone now keeps it from being
  // applied.
  store::UpdateSettings(*store_, {{"bridge_auto_apply", "false"}});
  reply = Turn(Text("slack", "再记一下"));
  EXPECT_THAT(reply.Reply, HasSubstr("已解析出 1 项待确认变更，请打开 Orvi 工作台一键确认写入。"));
  EXPECT_EQ(Log().back().Applied, 0);
}

TEST_F(InboundTurnTest, ALocalRulesReplyIsMarkedAndNeverAppliedAtOnce) {
  // The command does not exist, so the engine cannot run and the local rules answer. The text asks
  // for a task on purpose: the list must stay empty all the same.
  store::UpdateSettings(*store_, {{"ai_provider", "claude"}, {"cli_bin", home_.root() + "/none"}});
  const channels::InboundReply reply = Turn(Text("wechat", "新建任务 写周报"));
  EXPECT_TRUE(reply.Fallback);
  EXPECT_EQ(reply.Card->Tag, "本地兜底");
  EXPECT_EQ(reply.Card->AppliedCount, 0);
  EXPECT_TRUE(store::ListTasks(*store_, {}).empty());
}

TEST_F(InboundTurnTest, NothingToAnswerStoresNothing) {
  channels::InboundEvent e;
  e.Channel = "telegram";
  // An attachment without data does not count, which leaves no text, no audio and no file. The
  // turn ends before its start event is published.
  e.Attachments.push_back({"file", "x.txt", "text/plain", ""});
  const channels::InboundReply reply = Turn(e);
  EXPECT_EQ(reply.Reply, "");
  EXPECT_FALSE(reply.Card);
  EXPECT_THAT(Log(), IsEmpty());
  EXPECT_THAT(Reasons(), IsEmpty());
}

TEST_F(InboundTurnTest, ButtonsApplyUndoAndSaveOnce) {
  Env("ORVI_FAKE_REPLY",
      R"({"reply":"好","actions":[{"type":"create_task","summary":"s","title":"写周报"}],)"
      R"("memorySuggestions":[{"category":"rule","title":"早会","content":"九点"}]})");
  // With automatic applying on, the turn itself would apply the task and the button would have
  // nothing left to do.
  store::UpdateSettings(*store_, {{"bridge_auto_apply", "false"}});
  const std::int64_t id = Turn(Text("feishu", "记下")).Card->MessageID;

  // The order matters: the second apply must fail while the first still stands, and the undo needs
  // something applied. Each successful call returns 1, for the one task or the one memory in the
  // reply.
  EXPECT_EQ(handleNativeCardAction(*services_, "apply_actions", id, 0), 1);
  EXPECT_THROW(handleNativeCardAction(*services_, "apply_actions", id, 0), orvi::Error)
      << "a second apply is refused by the store";
  EXPECT_EQ(handleNativeCardAction(*services_, "undo_actions", id, 0), 1);
  EXPECT_EQ(handleNativeCardAction(*services_, "save_memory", id, 0), 1);
  EXPECT_THROW(handleNativeCardAction(*services_, "save_memory", id, 0), orvi::Error);
  // Written out instead of EXPECT_THROW because the message is checked too; ADD_FAILURE catches
  // the case where nothing is thrown.
  try {
    handleNativeCardAction(*services_, "explode", id, 0);
    ADD_FAILURE();
  } catch (const orvi::Error& e) {
    EXPECT_STREQ(e.what(), "未知卡片操作: explode");
  }
}

// The HTTP twin over a real listener.
class ChannelInboundRouteTest : public ServiceTest {
 protected:
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  void SetUp() override {
    // The base comes first because it provides store_, which is needed below.
    ServiceTest::SetUp();
    const char* path = std::getenv("PATH");
    env_.push_back(std::make_unique<testing::ScopedEnv>(
        "PATH", testing::FakeBinDir() + ":" + (path ? path : "/usr/bin:/bin")));
    store::UpdateSettings(*store_, {{"ai_provider", "agy"}, {"bridge_secret", "s3cret"}});
  }
  void TearDown() override {
    // Same order as in the fixture above: worker, then services and store, then the environment.
    ai::ShutdownAgyWorker();
    ServiceTest::TearDown();
    env_.clear();
  }
  // Without a value the header is left out; an empty string still sends it.
  testing::HttpReply Post(const std::string& body, const std::optional<std::string>& secret) {
    testing::HttpRequest request;
    request.method = "POST";
    request.target = "/api/channels/inbound";
    request.body = body;
    request.headers.push_back({"Content-Type", "application/json"});
    if (secret) request.headers.push_back({"X-Bridge-Secret", *secret});
    return testing::Fetch(port(), request);
  }
};

TEST_F(ChannelInboundRouteTest, TheSecretDecidesAndTheAnswerCarriesTheCard) {
  // No header, a secret cut short and a secret with one more character: only the full text may
  // pass.
  for (const std::optional<std::string>& wrong :
       {std::optional<std::string>(), std::optional<std::string>("s3cre"),
        std::optional<std::string>("s3cret!")}) {
    const testing::HttpReply reply = Post(R"({"text":"hi"})", wrong);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(base::Parse(reply.body), base::Json({{"error", "unauthorized bridge secret"}}));
  }

  // Spaces around the secret do not shut the caller out. Audio that is not valid base64 is
  // answered with words for the chat, not with an HTTP error.
  const testing::HttpReply bad_audio = Post(R"({"audio_base64":"%%"})", " s3cret ");
  EXPECT_EQ(base::Parse(bad_audio.body),
            base::Json({{"reply", "（语音数据格式异常，请重发或改发文字）"}}));

  // The second attachment cannot be decoded. It is dropped alone, and the text and the good file
  // still go through.
  const base::Json body = {
      {"channel", "wechat"},
      {"text", "看看附件"},
      {"attachments",
       {{{"kind", "file"}, {"filename", "a.md"}, {"data_base64", base::EncodeBase64("# 标题")}},
        {{"kind", "file"}, {"filename", "bad"}, {"data_base64", "%%"}}}}};
  const testing::HttpReply reply = Post(body.dump(), "s3cret");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const base::Json answer = base::Parse(reply.body);
  EXPECT_EQ(answer.at("botName"), "Orvi");
  ASSERT_EQ(answer.at("usedTools").size(), 1u) << "the good file only";
  // The pattern must match the whole string: six digits and a dash are put before the name, as in
  // 123456-a.md.
  EXPECT_THAT(std::string(answer.at("usedTools")[0]),
              ::testing::MatchesRegex("微信归档 · [0-9]{6}-a\\.md"));
  const base::Json card = answer.at("card");
  EXPECT_EQ(card.at("tag"), "附件归档");
  // When the engine proposes no actions the field is null, not an empty list.
  EXPECT_TRUE(card.at("actions").is_null());
  EXPECT_GT(card.at("messageId").get<std::int64_t>(), 0);

  // Clearing the setting closes the route instead of opening it to everyone.
  store::UpdateSettings(*store_, {{"bridge_secret", ""}});
  EXPECT_EQ(Post(R"({"text":"hi"})", "").status, 401) << "no secret, no sender";
}

}  // namespace
}  // namespace orvi::server
