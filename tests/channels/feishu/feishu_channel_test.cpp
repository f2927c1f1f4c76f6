#include "channels/feishu/feishu_channel.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "base/json.h"
#include "channels/feishu/feishu_test_fixture.h"

namespace orvi::channels {

FeishuChannelTest::Json FeishuChannelTest::readFile(const std::string& name) const {
  std::ifstream in(dir_ + "/feishu/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str(), nullptr, false);
}

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST_F(FeishuChannelTest, ABadSecretIsRefusedAndNothingIsSaved) {
  try {
    configure("wrong-secret");
    FAIL() << "no error";
  } catch (const FeishuConfigureError& e) {
    EXPECT_STREQ(e.what(), "飞书鉴权失败 (code=10014 msg=app secret invalid)");
    EXPECT_EQ(e.status()["last_error"], e.what());
  }
  EXPECT_FALSE(std::filesystem::exists(configPath()));
  EXPECT_EQ(channel_->Status()["last_error"], "飞书鉴权失败 (code=10014 msg=app secret invalid)");
  EXPECT_EQ(fake_.Connections(), 0u);
}

TEST_F(FeishuChannelTest, ConfigureConnectsAndTheStatusShowsNoSecret) {
  connect();
  const ChannelStatus status = channel_->Status();
  EXPECT_EQ(status["status"], "connected");
  EXPECT_EQ(status["secret_set"], true);
  EXPECT_EQ(status["app_id_masked"], "cli_a1***0718");
  EXPECT_EQ(base::Dump(status).find("fake-app-secret"), std::string::npos);
  EXPECT_EQ(base::Dump(channel_->Summary()).find("fake-app-secret"), std::string::npos);
  EXPECT_EQ(channel_->Summary()["connectedCount"], 1);

  const Json file = readFile("config.json");
  EXPECT_EQ(file["enabled"], true);
  EXPECT_EQ(file["domain"], "feishu");
  EXPECT_EQ(file["user_id"], "ilvo");
  EXPECT_FALSE(file.contains("allowed_open_ids"));
  EXPECT_EQ(modeOf(configPath()), 0600u);

  // The MCP app borrows these.
  const FeishuCredentials creds = channel_->Credentials();
  EXPECT_EQ(creds.app_id, "cli_a1b2c3d4e5f60718");
  EXPECT_EQ(creds.app_secret, "fake-app-secret");
  EXPECT_EQ(creds.domain, "feishu");
}

TEST_F(FeishuChannelTest, AMessageReachesTheHandlerAndIsAnsweredWithItsResponseFrame) {
  connect();
  const std::string id =
      fake_.PushEvent(orvi::testing::FeishuTextMessageEvent("om_1", "ou_owner", "@_user_1 你好"));

  std::optional<Json> response = fake_.WaitResponse(id);
  ASSERT_TRUE(response);
  EXPECT_EQ((*response)["payload"]["code"], 200);
  EXPECT_EQ((*response)["headers"]["message_id"], id);
  EXPECT_TRUE((*response)["headers"].contains("biz_rt"));

  std::optional<InboundEvent> got = waitInbound(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Channel, "feishu");
  EXPECT_EQ(got->UserID, "ilvo");
  EXPECT_EQ(got->PeerID, "ou_owner");
  EXPECT_EQ(got->Text, "你好");

  // A grey card replies at once; the answer takes its place.
  handled_.WaitFor(1);
  const auto replies = fake_.Requests("/open-apis/im/v1/messages/om_1/reply");
  ASSERT_EQ(replies.size(), 1u);
  const Json placeholder = Json::parse(replies[0].body);
  EXPECT_EQ(placeholder["msg_type"], "interactive");
  EXPECT_NE(placeholder["content"].get<std::string>().find("处理中"), std::string::npos);
  const auto patches = fake_.Requests("/open-apis/im/v1/messages/om_sent_");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].method, "PATCH");
  EXPECT_NE(Json::parse(patches[0].body)["content"].get<std::string>().find("收到：你好"),
            std::string::npos);

  // The first private sender became the owner and the push target.
  EXPECT_EQ(channel_->Status()["allowed_open_ids"], Json::array({"ou_owner"}));
  EXPECT_EQ(readFile("state.json")["last_chat_id"], "oc_chat_ou_owner");
}

TEST_F(FeishuChannelTest, ASplitEventIsJoinedBeforeItIsDelivered) {
  connect();
  const std::string long_text(3000, 'x');
  const std::string id =
      fake_.PushEvent(orvi::testing::FeishuTextMessageEvent("om_2", "ou_owner", long_text),
                      {.parts = 3, .reversed = true});
  std::optional<Json> response = fake_.WaitResponse(id);
  ASSERT_TRUE(response);
  EXPECT_EQ((*response)["payload"]["code"], 200);
  std::optional<InboundEvent> got = waitInbound(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text, long_text);
}

TEST_F(FeishuChannelTest, TheSameMessageDeliveredTwiceIsAnsweredOnce) {
  connect();
  const Json event = orvi::testing::FeishuTextMessageEvent("om_3", "ou_owner", "一次");
  ASSERT_TRUE(fake_.WaitResponse(fake_.PushEvent(event)));
  ASSERT_TRUE(fake_.WaitResponse(fake_.PushEvent(event)));
  ASSERT_TRUE(fake_.WaitResponse(
      fake_.PushEvent(orvi::testing::FeishuTextMessageEvent("om_4", "ou_owner", "两次"))));
  ASSERT_TRUE(waitInbound(2));
  std::lock_guard lock(mu_);
  ASSERT_EQ(inbound_.size(), 2u);
  // Each message is handled on a thread of its own: they may come in either order.
  std::vector<std::string> texts = {inbound_[0].Text, inbound_[1].Text};
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"一次", "两次"}));
}

TEST_F(FeishuChannelTest, ACardPressRunsOnceAndIsAnsweredWithANoticeAndARedrawnCard) {
  connect();
  ASSERT_TRUE(fake_.WaitResponse(
      fake_.PushEvent(orvi::testing::FeishuTextMessageEvent("om_5", "ou_owner", "配对"))));
  const Json value = {{"action", "apply_actions"}, {"messageId", "42"}, {"index", 0},
                      {"title", "两项变更"},       {"body", "原文"},    {"footer", "脚注"}};

  std::optional<Json> first =
      fake_.WaitResponse(fake_.PushEvent(orvi::testing::FeishuCardActionEvent("ou_owner", value)));
  ASSERT_TRUE(first);
  const Json& answer = (*first)["payload"]["answer"];
  EXPECT_EQ(answer["toast"]["type"], "success");
  EXPECT_EQ(answer["toast"]["content"], "已确认执行 2 项变更");
  EXPECT_EQ(answer["card"]["type"], "raw");
  EXPECT_NE(answer["card"]["data"].dump().find("已执行 2 项"), std::string::npos);
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(presses_.size(), 1u);
    EXPECT_EQ(presses_[0].action, "apply_actions");
    EXPECT_EQ(presses_[0].message_id, 42);
  }

  std::optional<Json> again =
      fake_.WaitResponse(fake_.PushEvent(orvi::testing::FeishuCardActionEvent("ou_owner", value)));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["payload"]["answer"]["toast"]["content"], "该操作已处理，无需重复提交");

  std::optional<Json> stranger = fake_.WaitResponse(
      fake_.PushEvent(orvi::testing::FeishuCardActionEvent("ou_stranger", value)));
  ASSERT_TRUE(stranger);
  EXPECT_EQ((*stranger)["payload"]["answer"]["toast"]["content"], "仅本机助理所有者可操作此卡片");
  EXPECT_EQ(channel_->Status()["last_rejected_open_id"], "ou_stranger");
  std::lock_guard lock(mu_);
  EXPECT_EQ(presses_.size(), 1u);
}

TEST_F(FeishuChannelTest, AFailedPressCanBeRepeated) {
  connect();
  ASSERT_TRUE(fake_.WaitResponse(
      fake_.PushEvent(orvi::testing::FeishuTextMessageEvent("om_6", "ou_owner", "配对"))));
  const Json value = {{"action", "undo_actions"}, {"messageId", 7}, {"index", 0}};
  {
    std::lock_guard lock(mu_);
    fail_presses_ = true;
  }
  std::optional<Json> failed =
      fake_.WaitResponse(fake_.PushEvent(orvi::testing::FeishuCardActionEvent("ou_owner", value)));
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["payload"]["answer"]["toast"]["content"], "操作失败：store is busy");
  {
    std::lock_guard lock(mu_);
    fail_presses_ = false;
  }
  std::optional<Json> retried =
      fake_.WaitResponse(fake_.PushEvent(orvi::testing::FeishuCardActionEvent("ou_owner", value)));
  ASSERT_TRUE(retried);
  EXPECT_EQ((*retried)["payload"]["answer"]["toast"]["content"], "已撤销本次变更");
}

TEST_F(FeishuChannelTest, TheConnectionComesBackAfterTheSocketIsCut) {
  connect();
  fake_.DropSocket();
  ASSERT_TRUE(fake_.WaitConnections(2));
  EXPECT_EQ(channel_->Status()["status"], "connected");
  const std::string id =
      fake_.PushEvent(orvi::testing::FeishuTextMessageEvent("om_7", "ou_owner", "又连上了"));
  ASSERT_TRUE(fake_.WaitResponse(id));
  std::optional<InboundEvent> got = waitInbound(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text, "又连上了");
}

TEST_F(FeishuChannelTest, ARefusedEndpointEndsTheConnectionWithAnError) {
  fake_.RefuseEndpoint(1000040350);  // too many connections: asking again will not help
  ASSERT_EQ(configure()["status"], "connected");  // launched; the refusal comes after
  ASSERT_TRUE(waitStatus([](const ChannelStatus& s) { return s["status"] == "error"; }));
  const std::string error = channel_->Status()["last_error"];
  EXPECT_EQ(error.rfind("飞书长连接断开：", 0), 0u) << error;
  EXPECT_NE(error.find("code=1000040350"), std::string::npos) << error;
  EXPECT_EQ(error.find("ticket"), std::string::npos);
}

TEST_F(FeishuChannelTest, StopEndsTheSocketAndDisconnectWithClearEmptiesTheFiles) {
  connect();
  ASSERT_TRUE(fake_.WaitResponse(
      fake_.PushEvent(orvi::testing::FeishuTextMessageEvent("om_8", "ou_owner", "配对"))));
  channel_->Stop();
  EXPECT_EQ(channel_->Status()["status"], "idle");
  EXPECT_EQ(channel_->SendText("", "", "推送")["code"], "not_connected");

  ChannelStatus kept = channel_->Disconnect(false);
  EXPECT_EQ(kept["enabled"], false);
  EXPECT_EQ(kept["secret_set"], true);
  EXPECT_EQ(readFile("config.json")["app_id"], "cli_a1b2c3d4e5f60718");

  ChannelStatus cleared = channel_->Disconnect(true);
  EXPECT_EQ(cleared["configured"], false);
  EXPECT_EQ(cleared["has_push_target"], false);
  EXPECT_EQ(readFile("config.json")["app_secret"], "");
  EXPECT_EQ(readFile("state.json")["last_chat_id"], "");
}

TEST_F(FeishuChannelTest, PushesGoToTheTargetAsACardElseAsText) {
  EXPECT_EQ(channel_->SendText("", "", "  ")["code"], "empty_text");
  connect();
  EXPECT_EQ(channel_->SendText("", "", "提醒")["code"], "no_push_target");
  ASSERT_TRUE(fake_.WaitResponse(
      fake_.PushEvent(orvi::testing::FeishuTextMessageEvent("om_9", "ou_owner", "配对"))));

  SendResult card = channel_->SendText("", "", "今日提醒");
  EXPECT_EQ(card["ok"], true);
  EXPECT_EQ(card["msg_type"], "interactive");
  EXPECT_EQ(card["receive_id_type"], "chat_id");
  EXPECT_EQ(card["receive_id"], "oc_chat_ou_owner");

  fake_.RefuseMessages("interactive", 230099);
  SendResult text = channel_->SendText("oc_other", "ou_given", "今日提醒");
  EXPECT_EQ(text["ok"], true);
  EXPECT_EQ(text["msg_type"], "text");
  EXPECT_EQ(text["receive_id_type"], "open_id");
  EXPECT_EQ(text["receive_id"], "ou_given");

  fake_.RefuseMessages("text", 230002);
  SendResult failed = channel_->SendText("", "", "今日提醒");
  EXPECT_EQ(failed["code"], "send_failed");
  EXPECT_EQ(failed["error"], "飞书返回错误 (code=230002 msg=refused by the fake)");
}

TEST_F(FeishuChannelTest, ConfiguringAnotherAppForgetsTheOwnerAndTheTarget) {
  connect();
  ASSERT_TRUE(fake_.WaitResponse(
      fake_.PushEvent(orvi::testing::FeishuTextMessageEvent("om_10", "ou_owner", "配对"))));
  ASSERT_EQ(channel_->Configure({"", "", "lark", "", false})["allowed_open_ids"].size(), 1u);

  const ChannelStatus other = channel_->Configure({"cli_other", "s", "", "", false});
  EXPECT_EQ(other["allowed_open_ids"], Json::array());
  EXPECT_EQ(other["has_push_target"], false);
  EXPECT_EQ(other["domain"], "feishu");
  EXPECT_EQ(readFile("config.json")["enabled"], true);
}

TEST_F(FeishuChannelTest, WithoutAFileTheEnvironmentConfiguresAndStartsTheChannel) {
  orvi::testing::ScopedEnv id("FEISHU_APP_ID", " cli_a1b2c3d4e5f60718 ");
  orvi::testing::ScopedEnv secret("FEISHU_APP_SECRET", "fake-app-secret");
  orvi::testing::ScopedEnv domain("FEISHU_DOMAIN", "Lark");
  makeChannel();
  const ChannelStatus status = channel_->Status();
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["domain"], "feishu");
  channel_->StartIfConfigured();
  ASSERT_TRUE(fake_.WaitConnections(1));
  ASSERT_TRUE(waitStatus([](const ChannelStatus& s) { return s["status"] == "connected"; }));
  EXPECT_FALSE(std::filesystem::exists(configPath()));
}

TEST_F(FeishuChannelTest, PingsFollowTheIntervalThePlatformGives) {
  // One second instead of the channel's own two minutes: a ping at the
  // start and then one a second.
  fake_.SetPingInterval(1);
  connect();
  EXPECT_TRUE(fake_.WaitPings(3));
}

}  // namespace
}  // namespace orvi::channels
