// The channel-connection endpoints over a real bridge Manager whose
// channels talk to fake platforms, and without a Manager.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ai/agy_worker.h"
#include "base/json.h"
#include "bridge/manager.h"
#include "config/paths.h"
#include "fakes/fake_ilink_server.h"
#include "fakes/fake_slack_server.h"
#include "fakes/fake_telegram_server.h"
#include "server_fixture.h"
#include "store/assistant_log.h"
#include "store/projects.h"
#include "store/settings.h"
#include "support/fakes.h"

namespace orvi::server {
namespace {

using namespace std::chrono_literals;

// The fake Telegram server is built around this token and configureTelegram submits the same one,
// so the two must stay equal; the test that sends "1:wrong" instead gets a 400.
constexpr char kToken[] = "123456:fake-telegram-token";
constexpr std::int64_t kOwner = 1001;

// The body is tested for presence, not for content: an empty string still counts as a body and
// brings the JSON content type with it, while std::nullopt sends neither.
testing::HttpReply fetch(int port, const std::string& method, const std::string& target,
                         const std::optional<std::string>& body = std::nullopt) {
  testing::HttpRequest request;
  request.method = method;
  request.target = target;
  request.body = body;
  if (body) request.headers.push_back({"Content-Type", "application/json"});
  return testing::Fetch(port, request);
}

class NoBridgeRoutesTest : public ServiceTest {};

TEST_F(NoBridgeRoutesTest, EveryRouteAnswers503WithoutAManager) {
  const char* routes[][2] = {
      {"GET", "/api/bridge/status"},
      {"POST", "/api/bridge/start"},
      {"POST", "/api/bridge/stop"},
      {"POST", "/api/bridge/restart"},
      {"POST", "/api/bridge/wechat/bind"},
      {"GET", "/api/bridge/wechat/status"},
      {"POST", "/api/bridge/wechat/unbind"},
      {"GET", "/api/bridge/feishu/status"},
      {"POST", "/api/bridge/feishu/config"},
      {"POST", "/api/bridge/feishu/disconnect"},
      {"POST", "/api/bridge/feishu/allowlist"},
      {"GET", "/api/bridge/telegram/status"},
      {"POST", "/api/bridge/telegram/config"},
      {"POST", "/api/bridge/telegram/disconnect"},
      {"GET", "/api/bridge/slack/status"},
      {"POST", "/api/bridge/slack/config"},
      {"POST", "/api/bridge/slack/disconnect"},
      {"POST", "/api/bridge/send"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(std::string(route[0]) + " " + route[1]);
    // Even a body that is no JSON: the missing Manager is answered first.
    const testing::HttpReply reply =
        fetch(port(), route[0], route[1], std::string(route[0]) == "POST" ? "{bad" : "");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(base::Parse(reply.body), (base::Json{{"error", "bridge manager unavailable"}}));
  }
  // Health keeps answering without a Manager and reports the bridge as null instead of turning
  // into a 503.
  EXPECT_TRUE(GetJSON("/api/health")["bridge"].is_null());
}

// Each test sends HTTP requests through the Server to the Manager, whose channels then call the
// fakes. The results are read from three sides: the replies, the store and the broker
// subscription.
class BridgeRoutesTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
  // Member initializers run before SetUp, so these overrides and the PATH below are in place when
  // the store, the Manager and the Server are built.
  testing::ScopedEnv env_[12] = {{"FEISHU_APP_ID", std::nullopt},
                                 {"FEISHU_APP_SECRET", std::nullopt},
                                 {"FEISHU_DOMAIN", std::nullopt},
                                 {"FEISHU_USER_ID", std::nullopt},
                                 {"FEISHU_ALLOWED_OPEN_IDS", std::nullopt},
                                 {"TELEGRAM_BOT_TOKEN", std::nullopt},
                                 {"TELEGRAM_ALLOWED_USER_IDS", std::nullopt},
                                 {"TELEGRAM_API_BASE", std::nullopt},
                                 {"SLACK_BOT_TOKEN", std::nullopt},
                                 {"SLACK_APP_TOKEN", std::nullopt},
                                 {"SLACK_ALLOWED_USER_IDS", std::nullopt},
                                 {"SLACK_API_BASE", std::nullopt}};
  // The fake agent tools answer the project jobs' runs.
  testing::ScopedEnv path_{"PATH", testing::FakeBinDir() + ":/usr/bin:/bin"};
  testing::FakeILinkServer ilink_;
  testing::FakeTelegramServer telegram_{{kToken, 4242, "Orvi_Bot"}};
  config::Paths paths_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<bridge::Manager> manager_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<LoopbackServer> http_;
  std::unique_ptr<EventBroker::Subscription> events_;
  std::atomic<int> telegram_handled_{0};  // messages the Telegram channel has dealt with

  void SetUp() override {
    ilink_.SetPollWait(100ms);
    paths_.Home = home_.home();
    store_ = store::Store::Open(home_.home() + "/data/orvi.db", home_.home() + "/mounts", "");
    bridge::ManagerOptions options;
    // Short pauses and a one-second long poll keep the tests that stop or restart the channels
    // quick.
    options.restart_pause = 1ms;
    // WeChat learns the fake's address here, because a bind request carries none. Telegram gets
    // its address later, from the api_base in the configuration body.
    options.hub.wechat.default_base_url = ilink_.Url();
    options.hub.wechat.timings.after_wait_status = 10ms;
    options.hub.telegram.long_poll_seconds = 1;
    // The callback keeps `this`, and the counter is declared after manager_, so plain member
    // destruction would end the counter first. TearDown therefore resets the Manager while the
    // counter still exists.
    options.hub.telegram.on_handled = [this] { ++telegram_handled_; };
    manager_ = std::make_unique<bridge::Manager>(*store_, paths_, "127.0.0.1", 3789, options);
    // The Server gets a plain pointer and ownership stays with manager_, so the Server has to be
    // reset before the Manager.
    server_ = Server::New(*store_, nullptr, manager_.get(), "2026.12.17-v0.9.5");
    http_ = std::make_unique<LoopbackServer>(server_->Handler());
    events_ = server_->events().Subscribe();
  }
  // The order matters. The listener goes first, so that no request arrives during the shutdown,
  // and then the Manager is stopped while all it was given still exists. The subscription came
  // from the Server's broker, so it goes before the Server. The Server was handed the Manager, and
  // both were handed the store, which goes last.
  void TearDown() override {
    http_.reset();
    manager_->Stop();
    manager_->ReleaseHandlers();
    events_.reset();
    server_.reset();
    manager_.reset();
    // This is a free function, not tied to an object of the fixture, so the resets around it would
    // not end the worker; the job test runs with the agy provider.
    ai::ShutdownAgyWorker();
    store_.reset();
  }

  // A wrong status is a non-fatal failure that prints the reply, and the body is still parsed and
  // returned, so the caller's own checks run as well.
  base::Json call(const std::string& method, const std::string& target,
                  const std::optional<std::string>& body = std::nullopt, int want = 200) {
    const testing::HttpReply reply = fetch(http_->port(), method, target, body);
    EXPECT_EQ(reply.status, want) << method << " " << target << ": " << reply.body;
    return base::Parse(reply.body);
  }
  bool running() { return call("GET", "/api/bridge/status")["bridge"]["managedRunning"] == true; }

  // A failed ASSERT leaves only this helper, not the test that called it. That is why the tests
  // wrap the call in ASSERT_NO_FATAL_FAILURE, and the same holds for ownerWrites.
  void configureTelegram() {
    const base::Json body = {{"bot_token", kToken}, {"api_base", telegram_.Url()}};
    ASSERT_EQ(call("POST", "/api/bridge/telegram/config", body.dump())["status"], "connected");
  }
  // The owner writes to the bot, which pairs with him; his chat becomes the
  // push target.
  void ownerWrites(const std::string& text) {
    telegram_.PushText(kOwner, kOwner, text);
    // The message is picked up by the channel in its own time, so the status is polled. A push
    // sent before the target is known would have nobody to go to on Telegram.
    ASSERT_TRUE(waitUntil(
        [&] { return call("GET", "/api/bridge/telegram/status")["has_push_target"] == true; }));
  }
  template <typename P>
  bool waitUntil(P pred) {
    // The predicate is tried before the deadline is looked at, so a condition that already holds
    // costs no sleep, and the full 60 seconds pass only when a test is failing.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The texts the Telegram fake was asked to send, in order.
  std::vector<std::string> sentTexts() {
    std::vector<std::string> texts;
    for (const auto& c : telegram_.Calls("sendMessage")) texts.push_back(c.params["text"]);
    return texts;
  }
  // The whole list is searched for an exact match, since other texts, such as an answer to the
  // owner, may stand before or after the wanted one.
  bool wasSent(const std::string& text) {
    return waitUntil([&] {
      const std::vector<std::string> texts = sentTexts();
      return std::find(texts.begin(), texts.end(), text) != texts.end();
    });
  }
  // Events with another reason are discarded here, not put back, so a test that needs two reasons
  // cannot count on a second call to find the other.
  std::vector<base::Json> syncEvents(const std::string& reason) {
    std::vector<base::Json> found;
    for (base::Json& e : TakeEvents(*events_)) {
      if (e["event"] == "sync" && e["reason"] == reason) found.push_back(std::move(e));
    }
    return found;
  }
  // This reads the store directly. The Engine value sets a recorded push apart from the messages
  // that a chat turn leaves in the same log.
  std::vector<store::AssistantMessage> pushes() {
    std::vector<store::AssistantMessage> found;
    for (store::AssistantMessage& m : store::ListMessages(*store_, 100)) {
      if (m.Engine == "proactive_push") found.push_back(std::move(m));
    }
    return found;
  }
};

TEST_F(BridgeRoutesTest, StartStopAndRestartAnswerTheFreshStatus) {
  EXPECT_FALSE(running());
  // The answer must already show the new state: no polling stands between the request and the
  // check.
  EXPECT_EQ(call("POST", "/api/bridge/start")["bridge"]["managedRunning"], true);
  EXPECT_EQ(call("POST", "/api/bridge/stop")["bridge"]["managedRunning"], false);
  const base::Json restarted = call("POST", "/api/bridge/restart")["bridge"];
  EXPECT_EQ(restarted["managedRunning"], true);
  // All four channels are listed although none has been configured.
  EXPECT_EQ(restarted["channels"].size(), 4u);

  EXPECT_EQ(call("GET", "/api/health")["bridge"]["managedRunning"], true);
  EXPECT_EQ(call("GET", "/api/bootstrap")["bridge"]["channels"].size(), 4u);
}

TEST_F(BridgeRoutesTest, WechatRoutesBindTheOwnerUnlessAnotherIDIsGiven) {
  // Without a body the bind falls to "ilvo", the owner. It also starts the channels: the next line
  // finds them running with no call to the start route.
  EXPECT_EQ(call("POST", "/api/bridge/wechat/bind")["user_id"], "ilvo");
  EXPECT_TRUE(running());
  EXPECT_EQ(call("POST", "/api/bridge/wechat/bind", R"({"user_id":"  wx-2  "})")["user_id"],
            "wx-2");
  // A status request without user_id still means the owner, although wx-2 was bound last.
  EXPECT_EQ(call("GET", "/api/bridge/wechat/status")["user_id"], "ilvo");
  // The query decodes to " wx-2 " and is trimmed, as the id in the bind body was.
  EXPECT_EQ(call("GET", "/api/bridge/wechat/status?user_id=%20wx-2%20")["user_id"], "wx-2");

  call("POST", "/api/bridge/stop");
  // An unbind never starts the channels, and a body it cannot read means the owner.
  const base::Json unbound = call("POST", "/api/bridge/wechat/unbind", "{not json");
  EXPECT_EQ(unbound["user_id"], "ilvo");
  EXPECT_FALSE(running());
  EXPECT_EQ(call("GET", "/api/bridge/wechat/status")["status"], "idle");
}

TEST_F(BridgeRoutesTest, ConfigurationRefusesABadBodyAndDisconnectDoesNot) {
  const struct {
    const char* target;
    int status;
  } cases[] = {
      {"/api/bridge/feishu/config", 400},     {"/api/bridge/feishu/allowlist", 400},
      {"/api/bridge/telegram/config", 400},   {"/api/bridge/slack/config", 400},
      {"/api/bridge/feishu/disconnect", 200}, {"/api/bridge/telegram/disconnect", 200},
      {"/api/bridge/slack/disconnect", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const base::Json answer = call("POST", c.target, "{bad", c.status);
    if (c.status == 400) {
      EXPECT_EQ(answer, (base::Json{{"error", "JSON 格式无效"}}));
    }
    if (c.status == 200) {
      EXPECT_EQ(answer["enabled"], false);
    }
  }
  // Neither the refused configurations nor the accepted disconnects may have started the channels.
  EXPECT_FALSE(running());
}

TEST_F(BridgeRoutesTest, SavingAConfigurationStartsTheChannelsAndDisconnectingDoesNot) {
  call("POST", "/api/bridge/slack/disconnect", "{}");
  EXPECT_FALSE(running());
  ASSERT_NO_FATAL_FAILURE(configureTelegram());
  EXPECT_TRUE(running());
  EXPECT_EQ(call("GET", "/api/bridge/telegram/status")["status"], "connected");
  // The running Manager serves all channels, so the ones nobody configured must still report
  // themselves as unconfigured or idle.
  EXPECT_EQ(call("GET", "/api/bridge/slack/status")["configured"], false);
  EXPECT_EQ(call("GET", "/api/bridge/feishu/status")["status"], "idle");
  // A refused token comes back as the channel's own answer.
  const base::Json refused =
      call("POST", "/api/bridge/telegram/config", R"({"bot_token":"1:wrong"})", 400);
  EXPECT_TRUE(refused["error"].is_string());
  // Besides the error text, this 400 carries the channel's status object; the 400 for unreadable
  // JSON in the test above consists of the error alone.
  EXPECT_EQ(refused["status"]["channel"], "telegram");
}

TEST_F(BridgeRoutesTest, PushThatNothingSentIsRefusedAndNotRecorded) {
  // The text is blank after trimming, so this is the caller's mistake, a 400. The next two
  // requests are well formed but find no channel to send through, which gives 503.
  const base::Json blank = call("POST", "/api/bridge/send", R"({"text":"  "})", 400);
  EXPECT_EQ(blank["error"], "请输入要主动推送的内容");
  const base::Json none = call("POST", "/api/bridge/send", R"({"text":"你好"})", 503);
  EXPECT_TRUE(none["error"].is_string());
  const base::Json unknown =
      call("POST", "/api/bridge/send", R"({"channel":"email","text":"你好"})", 503);
  // The answer is compared whole: a channel name that is not known yields the error and no list of
  // results.
  EXPECT_EQ(unknown, (base::Json{{"error", "暂无可用的已连接通道"}}));
  EXPECT_TRUE(pushes().empty());
  EXPECT_TRUE(syncEvents("proactive_push").empty());
}

TEST_F(BridgeRoutesTest, MessagesTakeTheInboundRoadAndASentPushIsRecorded) {
  ASSERT_NO_FATAL_FAILURE(configureTelegram());
  ASSERT_NO_FATAL_FAILURE(ownerWrites("记一下明天开会"));
  // The owner's message is one turn of the inbound road.
  EXPECT_TRUE(waitUntil([&] {
    for (const store::AssistantMessage& m : store::ListMessages(*store_, 20)) {
      if (m.Role == "user" && m.InputMode == "telegram") return true;
    }
    return false;
  }));

  // A blank channel stands for all of them, so four results come back, but only Telegram is
  // connected and has a target, which makes sentCount 1. The text is trimmed on the way: " 下班 "
  // arrives as "下班".
  const base::Json sent = call("POST", "/api/bridge/send", R"({"channel":" ","text":" 下班 "})");
  EXPECT_EQ(sent["ok"], true);
  EXPECT_EQ(sent["sentCount"], 1);
  EXPECT_EQ(sent["results"].size(), 4u);
  EXPECT_TRUE(wasSent("下班"));

  // The log and the events are read once, without waiting, so both must have been written by the
  // time the push was answered.
  const std::vector<store::AssistantMessage> recorded = pushes();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].Role, "assistant");
  EXPECT_EQ(recorded[0].InputMode, "channels");
  // The stored message carries a prefix that neither the text sent to Telegram nor the event's
  // summary has.
  EXPECT_EQ(recorded[0].Content, "[主动推送] 下班");
  EXPECT_EQ(recorded[0].Applied, 1);
  const std::vector<base::Json> events = syncEvents("proactive_push");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["channel"], "channels");
  EXPECT_EQ(events[0]["summary"], "下班");
}

TEST_F(BridgeRoutesTest, AnAppliedChannelMessageIsSentAndItsOutcomeRecorded) {
  ASSERT_NO_FATAL_FAILURE(configureTelegram());
  ASSERT_NO_FATAL_FAILURE(ownerWrites("你好"));
  store::Action to_all;
  to_all.Type = "send_channel_message";
  to_all.Channel = "all";
  to_all.Message = "周会改到三点";
  store::Action to_wechat = to_all;
  to_wechat.Channel = "wechat";
  // The proposal is written straight into the store, so applying it can be tested without an agent
  // run that produces such actions.
  const store::AssistantMessage proposed = store::SaveMessageWithMeta(
      *store_, {.Role = "assistant", .Content = "好的", .Actions = {to_all, to_wechat}});

  const base::Json applied =
      call("POST", "/api/assistant/messages/" + std::to_string(proposed.ID) + "/apply");
  // Results follow the order of the actions. The first reaches Telegram alone, hence a count of 1;
  // the second names WeChat, which nobody bound, and fails in its own entry while the request as a
  // whole still answers 200.
  ASSERT_EQ(applied["results"].size(), 2u) << applied.dump();
  EXPECT_EQ(applied["results"][0]["sent"], true);
  EXPECT_EQ(applied["results"][0]["sentCount"], 1);
  EXPECT_EQ(applied["results"][1]["sent"], false);
  EXPECT_TRUE(applied["results"][1]["error"].is_string());
  EXPECT_TRUE(wasSent("周会改到三点"));
}

TEST_F(BridgeRoutesTest, AJobsNoticeGoesToOneChannelOrToThePushTarget) {
  ASSERT_NO_FATAL_FAILURE(configureTelegram());
  ASSERT_NO_FATAL_FAILURE(ownerWrites("你好"));
  // With this provider the job runs use the fake agent tools that the fixture put on PATH.
  store::UpdateSettings(*store_, {{"ai_provider", "agy"}, {"macos_notify", "false"}});
  store::Project project;
  project.ID = "p_apollo";
  project.Name = "Apollo";
  store::CreateProject(*store_, project);

  // Each job has a name of its own, so that its notice tells which one ran.
  for (const char* notify : {"telegram", "all"}) {
    SCOPED_TRACE(notify);
    const std::string name = std::string("晨检-") + notify;
    const base::Json job =
        call("POST", "/api/projects/p_apollo/jobs",
             base::Json{{"name", name}, {"prompt", "看看"}, {"notifyChannels", notify}}.dump(),
             201)["job"];
    call("POST", "/api/project-jobs/" + job["id"].get<std::string>() + "/run");
    // Only the title and the blank line after it are compared; what follows in the notice is left
    // unchecked.
    const std::string title = "Orvi · Apollo（" + name + "）\n\n";
    // The answer to the run request does not show that the notice is out, so the sent texts are
    // polled until one begins with this job's title.
    EXPECT_TRUE(waitUntil([&] {
      for (const std::string& text : sentTexts()) {
        if (text.starts_with(title)) return true;
      }
      return false;
    }));
  }
}

}  // namespace
}  // namespace orvi::server
