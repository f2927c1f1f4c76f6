/*
 * Runs a WeChat channel against a fake iLink server through the life of an account: login by QR
 * code, polling, answering, restart and unbind. The fixture builds channel_ on a folder of its own
 * and records in inbound_ what the handler receives. Since the channel works in the background,
 * tests queue a reply at the fake server, wait for a status, a poll or a sent message, and then
 * check snapshots and the JSON files on disk. Counters such as Polls are read before the step
 * under test, so that the wait is for something newer.
 */
#include "channels/wechat/wechat_channel.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "channels/wechat/wechat_fixture.h"
#include "fakes/fake_ilink_server.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace orvi::channels {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using orvi::testing::FakeILinkServer;

// A path that stat cannot find gives 0, which fails a comparison with 0600 and so also reports a
// missing file.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

Json readJson(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The last argument turns parse exceptions off, so a missing or broken file gives a discarded
  // value that matches no expected array.
  return Json::parse(text.str(), nullptr, false);
}

// What the QR picture of a data URL says, read by zbarimg.
std::string decodeQR(const std::string& data_url, const std::string& scratch) {
  const std::string prefix = "data:image/png;base64,";
  // Failures come back as texts in angle brackets, so the caller's single comparison also shows
  // which step went wrong.
  if (data_url.rfind(prefix, 0) != 0) return "<not a PNG data URL>";
  std::optional<std::string> png = base::DecodeBase64(data_url.substr(prefix.size()));
  if (!png) return "<not Base64>";
  const std::string file = scratch + "/qr.png";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // zbarimg opens the file.
  std::ofstream(file, std::ios::binary) << *png;
  orvi::testing::ProgramResult r = orvi::testing::RunProgram({"zbarimg", "--raw", "-q", file});
  if (r.exit_status != 0) return "<zbarimg: " + r.err + ">";
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

TEST_F(WechatChannelTest, ABindGoesThroughScannedToConfirmed) {
  fake_.SetToken("tok-1");
  const Json started = channel_->StartBind("  ");
  EXPECT_EQ(started["ok"], true);
  EXPECT_EQ(started["user_id"], "ilvo");
  ASSERT_TRUE(waitStatus("ilvo", "scanning"));

  const Json qr = channel_->Status("ilvo")["qr"];
  EXPECT_EQ(qr["url"], fake_.LoginAddress(1));
  EXPECT_EQ(qr["expires_in_s"], 480);
  EXPECT_EQ(decodeQR(qr["image"], home_.root()), fake_.LoginAddress(1));

  const std::size_t asked = fake_.StatusRequests();
  fake_.QueueLoginStatus({{"status", "scaned"}});
  ASSERT_TRUE(fake_.WaitStatusRequests(asked + 2));  // the "scaned" answer and one after it
  // A scan alone does not change the reported status; it takes the confirmation to leave
  // "scanning".
  EXPECT_EQ(channel_->Status("ilvo")["status"], "scanning");

  fake_.QueueLoginStatus(fake_.Confirmed("tok-1"));
  ASSERT_TRUE(waitStatus("ilvo", "connected"));
  const Json snap = channel_->Status("ilvo");
  EXPECT_EQ(snap["account_id"], "wxbot-5");
  EXPECT_TRUE(snap["qr"].is_null());
  EXPECT_GT(snap["connected_at"].get<long long>(), 0);

  const Json store = readJson(storePath());
  EXPECT_EQ(store["botToken"], "tok-1");
  EXPECT_EQ(store["userId"], "wx-owner");
  EXPECT_EQ(store["baseUrl"], fake_.Url());
  EXPECT_EQ(modeOf(storePath()), 0600u);
  EXPECT_EQ(readJson(registryPath()), Json::array({"ilvo"}));
  EXPECT_EQ(modeOf(registryPath()), 0600u);

  ASSERT_TRUE(fake_.WaitPolls(2));
  // The streamed part is evaluated only when the check fails, so front is not called on an empty
  // list.
  EXPECT_TRUE(fake_.HeaderProblems().empty()) << fake_.HeaderProblems().front();
}

TEST_F(WechatChannelTest, TheFourthExpiryEndsTheLogin) {
  // The first code and three replacements may expire: 4 codes are fetched in all, and the fourth
  // expiry brings no fifth.
  for (int i = 0; i < 4; ++i) fake_.QueueLoginStatus({{"status", "expired"}});
  channel_->StartBind("ilvo");
  ASSERT_TRUE(waitStatus("ilvo", "expired"));
  EXPECT_EQ(fake_.QRCodes(), 4u);
  EXPECT_EQ(channel_->Status("ilvo")["last_error"], "二维码已过期，请重新点击生成");
  EXPECT_TRUE(channel_->Status("ilvo")["qr"].is_null());
  // The account stays registered; only an unbind forgets it.
  EXPECT_EQ(readJson(registryPath()), Json::array({"ilvo"}));
}

TEST_F(WechatChannelTest, BadIdsAreRefused) {
  // One character past the limit of 64. The refused ids must also leave no trace on disk, hence
  // the registry check at the end.
  const std::string too_long(65, 'a');
  for (const std::string& id : {std::string("a b"), too_long, std::string("名字")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(channel_->StartBind(id)["error"], "user_id 必须为 1-64 位字母数字_-");
    EXPECT_EQ(channel_->Status(id)["error"], "bad user_id");
    EXPECT_EQ(channel_->Unbind(id)["error"], "bad user_id");
  }
  EXPECT_FALSE(std::filesystem::exists(registryPath()));
  EXPECT_EQ(channel_->Status("nobody"), Json({{"user_id", "nobody"}, {"status", "idle"}}));
}

TEST_F(WechatChannelTest, AMessageIsPolledHandedOnAndAnswered) {
  bind();
  fake_.QueueMessages({FakeILinkServer::TextMessage("wx-owner", "你好", "ctx-9")});
  std::optional<InboundEvent> got = waitInbound(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Channel, "wechat");
  EXPECT_EQ(got->UserID, "ilvo");
  EXPECT_EQ(got->PeerID, "wx-owner");
  EXPECT_EQ(got->Text, "你好");

  ASSERT_TRUE(fake_.WaitSent(1));
  const Json msg = fake_.Sent()[0]["msg"];
  EXPECT_EQ(msg["to_user_id"], "wx-owner");
  EXPECT_EQ(msg["context_token"], "ctx-9");
  EXPECT_EQ(msg["message_type"], 2);
  EXPECT_EQ(msg["item_list"][0]["text_item"]["text"], "收到：你好");
  EXPECT_EQ(msg["client_id"].get<std::string>().rfind("orvi-weixin:", 0), 0u);
  EXPECT_TRUE(fake_.HeaderProblems().empty());

  const Json store = readJson(storePath());
  EXPECT_EQ(store["contextToken"], "ctx-9");
  EXPECT_EQ(store["updatesBuf"].get<std::string>().rfind("buf-", 0), 0u);
  EXPECT_GT(store["lastEventAt"].get<long long>(), 0);
}

TEST_F(WechatChannelTest, EchoesAndRefusedSendersSetNeitherOwnerNorConversation) {
  bind("tok-1", /*owner=*/"");  // the login named no WeChat user
  const std::size_t polls = fake_.Polls();
  // The echo has message type 2, the type the channel gives its own answers, and is skipped. With
  // no owner known, the next sender, wx-first, becomes the owner, and wx-other is then refused.
  fake_.QueueMessages({FakeILinkServer::TextMessage("wx-bot", "回声", "ctx-echo", 2),
                       FakeILinkServer::TextMessage("wx-first", "我是主人", "ctx-first"),
                       FakeILinkServer::TextMessage("wx-other", "我不是", "ctx-other")});
  ASSERT_TRUE(fake_.WaitPolls(polls + 2));  // the batch is done before the next poll
  ASSERT_TRUE(waitInbound(1));

  const Json store = readJson(storePath());
  EXPECT_EQ(store["userId"], "wx-first");
  EXPECT_EQ(store["contextToken"], "ctx-first");
  EXPECT_EQ(store["allowedPeers"], Json::array({"wx-first"}));
  std::lock_guard lock(mu_);
  ASSERT_EQ(inbound_.size(), 1u);
  EXPECT_EQ(inbound_[0].PeerID, "wx-first");
}

TEST_F(WechatChannelTest, ARestartRestoresTheBoundAccountWithoutANewCode) {
  bind();
  fake_.QueueMessages({FakeILinkServer::TextMessage("wx-owner", "早")});
  ASSERT_TRUE(waitInbound(1));
  const std::size_t codes = fake_.QRCodes();
  // makeChannel destroys the old channel before it builds a new one on the same folder, so the
  // account it restores can only come from the files.
  makeChannel();
  EXPECT_EQ(channel_->Status("ilvo")["status"], "idle");  // nothing runs before Restore
  channel_->Restore();
  ASSERT_TRUE(waitStatus("ilvo", "connected"));
  EXPECT_EQ(fake_.QRCodes(), codes);

  // The conversation came back with the store: a push reaches the owner.
  const SendResult pushed = channel_->SendText("", "每日提醒");
  EXPECT_EQ(pushed["ok"], true) << pushed.dump();
  EXPECT_EQ(pushed["user_id"], "ilvo");
  ASSERT_TRUE(fake_.WaitSent(2));
  EXPECT_EQ(fake_.Sent()[1]["msg"]["item_list"][0]["text_item"]["text"], "每日提醒");
}

TEST_F(WechatChannelTest, UnbindLeavesNoFileEvenWithAPollAnswerArriving) {
  bind();
  const std::size_t polls = fake_.Polls();
  fake_.HoldPolls(true);
  ASSERT_TRUE(fake_.WaitPolls(polls + 1));
  fake_.QueueMessages({FakeILinkServer::TextMessage("wx-owner", "最后一条", "ctx-last")});
  // Releasing the poll from a second thread lets its message arrive while Unbind is running.
  // Whichever finishes first, nothing may be written back afterwards.
  std::thread release([&] { fake_.HoldPolls(false); });
  const Json unbound = channel_->Unbind("ilvo");
  release.join();
  EXPECT_EQ(unbound, Json({{"ok", true}, {"user_id", "ilvo"}}));
  channel_.reset();  // every thread of the channel has ended

  EXPECT_FALSE(std::filesystem::exists(dir_ + "/wechat/ilvo"));
  EXPECT_EQ(readJson(registryPath()), Json::array());
}

TEST_F(WechatChannelTest, AnExpiredLoginClearsTheTokenAndTheNextBindShowsACode) {
  bind();
  // ret is 0 here, so the expiry is carried by errcode alone.
  fake_.QueuePollReply({{"ret", 0}, {"errcode", -14}});
  ASSERT_TRUE(waitStatus("ilvo", "expired"));
  EXPECT_EQ(channel_->Status("ilvo")["last_error"], "微信登录态已过期，请重新扫码绑定");
  EXPECT_FALSE(readJson(storePath()).contains("botToken"));

  const std::size_t codes = fake_.QRCodes();
  channel_->StartBind("ilvo");
  ASSERT_TRUE(waitStatus("ilvo", "scanning"));
  EXPECT_EQ(fake_.QRCodes(), codes + 1);
}

TEST_F(WechatChannelTest, RepeatedTimeOutsShowReconnectingUntilTheNextGoodPoll) {
  fake_.HoldPolls(true);  // every poll runs into its time limit
  bind();
  // Both fields are tested on one snapshot, because two separate Status calls could fall on either
  // side of a change. Under the fixture's timings a held poll times out after 100 + 400 = 500 ms.
  ASSERT_TRUE(waitSnapshot("ilvo", [](const Json& s) {
    return s["status"] == "reconnecting" && s["last_error"] == "微信长轮询连续超时，正在重连确认…";
  }));
  fake_.HoldPolls(false);
  ASSERT_TRUE(waitStatus("ilvo", "connected"));
  EXPECT_EQ(channel_->Status("ilvo")["last_error"], "");
}

TEST_F(WechatChannelTest, PushesNeedAConnectedAccountAndAConversation) {
  // Blank text is refused first, even with no account bound; only a real text gets as far as the
  // connection check.
  EXPECT_EQ(channel_->SendText("", " ")["code"], "empty_text");
  EXPECT_EQ(channel_->SendText("", "提醒")["code"], "not_connected");
  bind();
  // Binding alone brings no context token; one arrives with a message from the owner, and none has
  // been queued here.
  const SendResult no_conversation = channel_->SendText("ilvo", "提醒");
  EXPECT_EQ(no_conversation["code"], "send_failed");
  EXPECT_EQ(no_conversation["error"],
            "微信尚无活跃会话 context_token，请先在微信给机器人发一条消息");

  const ChannelSummary summary = channel_->Summary();
  EXPECT_EQ(summary["accountsCount"], 1);
  EXPECT_EQ(summary["connectedCount"], 1);
  EXPECT_EQ(summary["accounts"][0]["user_id"], "ilvo");
  EXPECT_EQ(summary.dump().find("tok-1"), std::string::npos);
}

}  // namespace
}  // namespace orvi::channels
