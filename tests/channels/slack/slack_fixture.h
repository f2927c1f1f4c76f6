#pragma once

#include <string>

#include "channels/slack/slack_channel.h"
#include "channels/token_channel_fixture.h"
#include "fakes/fake_slack_server.h"

namespace orvi::channels::slack {

inline constexpr char kBotToken[] = "xoxb-1111-2222-AbCdEfGhIjKl";
inline constexpr char kBotMasked[] = "xoxb-1***IjKl";
inline constexpr char kAppToken[] = "xapp-1-A0ORVI-3333-MnOpQrStUv";
inline constexpr char kAppMasked[] = "xapp-1***StUv";

// A Slack channel in a scratch data folder, talking to a fake Slack that
// knows kBotToken and kAppToken, with recording handlers and a back-off that
// is recorded instead of waited out.
class SlackChannelTest : public testing::TokenChannelTest<SlackChannel, SlackOptions> {
 protected:
  using Json = base::Json;
  using Call = orvi::testing::FakeSlackServer::Call;

  SlackChannelTest() : TokenChannelTest("slack") {}

  orvi::testing::ScopedEnv bot_env_{"SLACK_BOT_TOKEN", std::nullopt};
  orvi::testing::ScopedEnv app_env_{"SLACK_APP_TOKEN", std::nullopt};
  orvi::testing::ScopedEnv allowed_env_{"SLACK_ALLOWED_USER_IDS", std::nullopt};
  orvi::testing::ScopedEnv base_env_{"SLACK_API_BASE", std::nullopt};
  orvi::testing::FakeSlackServer slack_{{kBotToken, kAppToken}};

  ConfigureOutcome configure(const std::string& bot = kBotToken, const std::string& app = kAppToken,
                             const std::string& allowed = "", bool connect = true) {
    return channel_->Configure({bot, app, slack_.ApiBase(), allowed, connect});
  }

  // Sends an envelope and waits for its acknowledgement: the channel has
  // then read every frame before it. The envelope's id.
  std::string deliver(const std::string& type, const Json& payload) {
    const std::string id = slack_.SendEnvelope(type, payload);
    EXPECT_TRUE(slack_.WaitAck(id)) << id;
    return id;
  }

  // Configures, connects and waits until the channel reads frames.
  void connect(const std::string& allowed = "") {
    const ConfigureOutcome out = configure(kBotToken, kAppToken, allowed);
    ASSERT_FALSE(out.error) << *out.error;
    slack_.WaitConnections(1);
    deliver("noop", Json::object());
  }

  static Json event(const Json& body, const std::string& event_id) {
    return {{"type", "event_callback"}, {"team_id", "T0ORVI"},      {"api_app_id", "A0ORVI"},
            {"event_id", event_id},     {"event_time", 1700000000}, {"event", body}};
  }

  // A direct message.
  static Json dm(const std::string& user, const std::string& text, const std::string& event_id,
                 const std::string& channel = "D111") {
    return event({{"type", "message"},
                  {"channel", channel},
                  {"channel_type", "im"},
                  {"user", user},
                  {"text", text},
                  {"ts", "1700000000.000100"}},
                 event_id);
  }

  // A mention of the app in a channel.
  static Json mention(const std::string& user, const std::string& text,
                      const std::string& event_id) {
    return event({{"type", "app_mention"},
                  {"channel", "C500"},
                  {"channel_type", "channel"},
                  {"user", user},
                  {"text", text},
                  {"ts", "1700000000.000200"}},
                 event_id);
  }

  // A press of the button carrying `value` on the message `ts`.
  static Json press(const std::string& user, const std::string& value,
                    const std::string& ts = "1700000000.000300") {
    return {{"type", "block_actions"},
            {"user", {{"id", user}}},
            {"channel", {{"id", "D111"}}},
            {"message", {{"ts", ts}, {"text", "reply"}}},
            {"actions", Json::array({{{"action_id", "orvi_apply_actions"}, {"value", value}}})}};
  }
};

}  // namespace orvi::channels::slack
