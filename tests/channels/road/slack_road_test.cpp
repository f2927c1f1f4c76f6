#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channels/slack/slack_channel.h"
#include "fakes/fake_slack_server.h"
#include "road_fixture.h"

namespace orvi::channels {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = base::Json;
using Call = orvi::testing::FakeSlackServer::Call;

constexpr char kBotToken[] = "xoxb-1111-2222-AbCdEfGhIjKl";
constexpr char kAppToken[] = "xapp-1-A0ORVI-3333-MnOpQrStUv";

// The Slack channel on the inbound road, talking to the fake Slack.
class SlackRoadTest : public RoadTest {
 protected:
  orvi::testing::ScopedEnv allowed_env_{"SLACK_ALLOWED_USER_IDS", std::nullopt};
  orvi::testing::FakeSlackServer slack_{{kBotToken, kAppToken}};
  std::unique_ptr<slack::SlackChannel> channel_;
  int next_event_ = 0;

  // Fixes the fake agent's answer (none: its default) and connects, with no
  // allowlist: the first sender of a direct message pairs.
  void Start(const std::string& reply = "") {
    if (!reply.empty()) env("ORVI_FAKE_REPLY", reply);
    slack::SlackOptions options;
    options.on_handled = handled_.Hook();
    channel_ = std::make_unique<slack::SlackChannel>(dataDir(), options);
    channel_->SetHandlers(inbound(), cardActions());
    const ConfigureOutcome out =
        channel_->Configure({kBotToken, kAppToken, slack_.ApiBase(), "", true});
    ASSERT_FALSE(out.error) << *out.error;
    slack_.WaitConnections(1);
  }

  void TearDown() override {
    channel_.reset();
    RoadTest::TearDown();
  }

  void deliver(const std::string& type, const Json& payload) {
    ASSERT_TRUE(slack_.WaitAck(slack_.SendEnvelope(type, payload)));
  }

  // A direct message from `user`, with files when given.
  Json dm(const std::string& user, const std::string& text, const Json& files = nullptr) {
    Json event = {{"type", "message"},    {"channel", "D" + user},
                  {"channel_type", "im"}, {"user", user},
                  {"text", text},         {"ts", "1700000000.00010" + std::to_string(next_event_)}};
    if (!files.is_null()) {
      event["subtype"] = "file_share";
      event["files"] = files;
    }
    return {{"type", "event_callback"},
            {"event_id", "Ev" + std::to_string(++next_event_)},
            {"event", event}};
  }

  Json press(const std::string& user, const std::string& ts, const std::string& value) {
    return {{"type", "block_actions"},
            {"user", {{"id", user}}},
            {"channel", {{"id", "D" + user}}},
            {"message", {{"ts", ts}, {"text", "答复"}}},
            {"actions", Json::array({{{"action_id", "orvi_button"}, {"value", value}}})}};
  }

  // The n-th answer (1-based) as it stands: the placeholder as updated.
  std::pair<std::string, Json> answer(std::size_t n) {
    const Call update = slack_.Calls("chat.update").at(n - 1);
    const std::string ts = update.params["ts"];
    return {ts, slack_.Message(update.params["channel"], ts).value_or(nullptr)};
  }

  static std::vector<std::string> buttonValues(const Json& message) {
    std::vector<std::string> out;
    for (const Json& block : message["blocks"]) {
      if (block["type"] != "actions") continue;
      for (const Json& b : block["elements"]) out.push_back(b["value"]);
    }
    return out;
  }
};

TEST_F(SlackRoadTest, AMessageIsAnsweredByATurnAndItsButtonsActOnce) {
  Start(kTaskAndMemory);
  store::UpdateSettings(*store_, {{"bridge_auto_apply", "false"}});
  const std::size_t memories = memoryCount();
  deliver("events_api", dm("U111", "记一下写周报"));
  handled_.WaitFor(1);

  const auto [ts, reply] = answer(1);
  EXPECT_THAT(reply["text"].get<std::string>(), StartsWith("好的"));
  const std::string id = std::to_string(lastAssistantID());
  EXPECT_EQ(buttonValues(reply), (std::vector<std::string>{"apply:" + id, "mem:" + id + ":0"}));
  EXPECT_EQ(log().front().Content, "[Slack] 记一下写周报");

  deliver("interactive", press("U111", ts, "apply:" + id));
  deliver("interactive", press("U111", ts, "apply:" + id));
  handled_.WaitFor(3);
  deliver("interactive", press("U111", ts, "mem:" + id + ":0"));
  deliver("interactive", press("U111", ts, "mem:" + id + ":0"));
  handled_.WaitFor(5);

  EXPECT_EQ(taskCount(), 1u);
  EXPECT_EQ(memoryCount(), memories + 1);
  // Each handled press updated the message once, without its buttons.
  EXPECT_EQ(slack_.Calls("chat.update").size(), 3u);
  EXPECT_EQ(
      slack_.Message("DU111", ts),
      Json({{"text", "答复\n\n_[Saved to long-term memory]_"},
            {"blocks",
             {{{"type", "section"},
               {"text",
                {{"type", "mrkdwn"}, {"text", "答复\n\n_[Saved to long-term memory]_"}}}}}}}));
}

TEST_F(SlackRoadTest, AppliedChangesAreUndoneOnce) {
  Start(kTaskAndMemory);
  deliver("events_api", dm("U111", "记一下写周报"));
  handled_.WaitFor(1);
  EXPECT_EQ(taskCount(), 1u);
  const auto [ts, reply] = answer(1);
  const std::string id = std::to_string(lastAssistantID());
  EXPECT_EQ(buttonValues(reply), (std::vector<std::string>{"undo:" + id, "mem:" + id + ":0"}));
  EXPECT_THAT(reply["text"].get<std::string>(), HasSubstr("已同步执行（1 项"));

  deliver("interactive", press("U111", ts, "undo:" + id));
  deliver("interactive", press("U111", ts, "undo:" + id));
  handled_.WaitFor(3);
  EXPECT_EQ(taskCount(), 0u);
  EXPECT_EQ((*slack_.Message("DU111", ts))["text"], "答复\n\n_[Reverted changes]_");
}

TEST_F(SlackRoadTest, ARiskyActionIsListedForConfirmationInsteadOfApplied) {
  Start(kRiskyMessage);
  deliver("events_api", dm("U111", "通知团队"));
  handled_.WaitFor(1);
  const auto [ts, reply] = answer(1);
  EXPECT_THAT(reply["text"].get<std::string>(), HasSubstr("\n- [需确认] 发给团队"));
  EXPECT_EQ(reply["blocks"][1]["elements"][0]["text"]["text"], "Confirm (1)");
  EXPECT_EQ(log().back().Applied, 0);
}

TEST_F(SlackRoadTest, AVoiceFileIsTranscribedAndPicturesAndFilesAreKept) {
  Start();
  deliver(
      "events_api",
      dm("U111", "",
         Json::array({{{"name", "voice.ogg"},
                       {"mimetype", "audio/ogg"},
                       {"url_private_download", slack_.AddFile("voice.ogg", "明天九点开会")}}})));
  handled_.WaitFor(1);
  EXPECT_THAT(answer(1).second["text"].get<std::string>(),
              StartsWith("「语音识别」听到：明天九点开会\n\n"));
  EXPECT_EQ(log().front().Content, "[Slack语音] 听到：明天九点开会");

  deliver("events_api",
          dm("U111", "看看这些",
             Json::array({{{"name", "shot.png"},
                           {"mimetype", "image/png"},
                           {"url_private_download", slack_.AddFile("shot.png", "PNGDATA")}},
                          {{"name", "notes.txt"},
                           {"mimetype", "text/plain"},
                           {"url_private_download", slack_.AddFile("notes.txt", "会议纪要")}}})));
  handled_.WaitFor(2);
  std::vector<std::string> kinds;
  for (const notes::InboxFileItem& item : inboxFiles())
    kinds.push_back(item.Kind + " " + item.Name);
  std::sort(kinds.begin(), kinds.end());
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_THAT(kinds[0], HasSubstr("notes.txt"));
  EXPECT_THAT(kinds[1], HasSubstr("shot.png"));
  EXPECT_EQ(log()[2].Content, "[Slack附件] 看看这些");
}

TEST_F(SlackRoadTest, AStrangerAndTheAppsOwnEchoAreIgnored) {
  Start();
  deliver("events_api", dm("U111", "你好"));
  handled_.WaitFor(1);
  const std::size_t posts = slack_.Calls("chat.postMessage").size();

  deliver("events_api", dm("U222", "我也想用"));
  Json echo = dm("UORVIBOT", "agy fake reply 1");
  echo["event"]["channel"] = "DU111";
  deliver("events_api", echo);
  deliver("interactive", press("U222", "1700000000.000999", "apply:1"));
  handled_.WaitFor(4);

  EXPECT_EQ(slack_.Calls("chat.postMessage").size(), posts);
  EXPECT_EQ(slack_.Calls("chat.update").size(), 1u);
  EXPECT_EQ(log().size(), 2u) << "only the owner's turn was stored";
}

}  // namespace
}  // namespace orvi::channels
