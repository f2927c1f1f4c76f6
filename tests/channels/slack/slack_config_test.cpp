#include "channels/slack/slack_config.h"

#include <fstream>

#include <gtest/gtest.h>

#include "channels/slack/web_api.h"
#include "support/temp_home.h"

namespace orvi::channels::slack {
namespace {

using orvi::testing::ScopedEnv;
using orvi::testing::TempDir;

class SlackConfigTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.Sub("config.json");
  ScopedEnv bot_{"SLACK_BOT_TOKEN", std::nullopt};
  ScopedEnv app_{"SLACK_APP_TOKEN", std::nullopt};
  ScopedEnv allowed_{"SLACK_ALLOWED_USER_IDS", std::nullopt};
  ScopedEnv base_{"SLACK_API_BASE", std::nullopt};
};

TEST_F(SlackConfigTest, BasesLoseBlanksAndTrailingSlashes) {
  EXPECT_EQ(NormalizeSlackAPIBase(" http://127.0.0.1:9/api// "), "http://127.0.0.1:9/api");
  EXPECT_EQ(NormalizeSlackAPIBase(""), kPublicAPIBase);
  EXPECT_EQ(MethodUrl("", "auth.test"), "https://slack.com/api/auth.test");
}

TEST_F(SlackConfigTest, TheEnvironmentEnablesOnlyWithBothTokens) {
  ScopedEnv bot("SLACK_BOT_TOKEN", " xoxb-1 ");
  ScopedEnv allowed("SLACK_ALLOWED_USER_IDS", "U1,U2 U1");

  SlackConfig config = LoadConfig(path_);
  EXPECT_EQ(config.bot_token, "xoxb-1");
  EXPECT_EQ(config.allowed_user_ids, (std::vector<std::string>{"U1", "U2"}));
  EXPECT_FALSE(config.enabled);

  ScopedEnv app("SLACK_APP_TOKEN", "xapp-1");
  EXPECT_TRUE(LoadConfig(path_).enabled);
}

TEST_F(SlackConfigTest, AStoredFileWinsAndABrokenOneFallsBack) {
  ScopedEnv bot("SLACK_BOT_TOKEN", "xoxb-env");
  std::ofstream(path_) << R"({"bot_token":"xoxb-file","app_token":"xapp-file","enabled":true})";
  EXPECT_EQ(LoadConfig(path_).bot_token, "xoxb-file");
  EXPECT_EQ(LoadConfig(path_).api_base, kPublicAPIBase);

  std::ofstream(path_) << R"({"bot_token":["x"]})";
  EXPECT_EQ(LoadConfig(path_).bot_token, "xoxb-env");
}

TEST_F(SlackConfigTest, FilesLeaveOutEmptyOptionalKeys) {
  EXPECT_EQ(EncodeConfig({.bot_token = "b", .app_token = "a"}).dump(),
            R"({"bot_token":"b","app_token":"a","enabled":false})");
  EXPECT_EQ(EncodePushState({}).dump(),
            R"({"last_channel_id":"","last_user_id":"","updated_at":""})");
}

TEST(SlackAddressTest, TheTokenGoesOnlyToTheBaseOrToSlack) {
  const struct {
    const char* url;
    const char* base;
    bool allowed;
  } cases[] = {
      {"https://slack.com/api/chat.postMessage", "", true},
      {"https://files.slack.com/files-pri/T1/x.png", "", true},
      {"https://FILES.Slack.COM:443/x", "", true},
      {"http://slack.com/api/auth.test", "", false},
      {"https://slack.com.evil.example/api", "", false},
      {"https://evilslack.com/x", "", false},
      {"https://user@slack.com/x", "", false},
      {"http://127.0.0.1:9/api/auth.test", "http://127.0.0.1:9/api/", true},
      {"http://127.0.0.1:9/apix", "http://127.0.0.1:9/api", false},
      {"http://127.0.0.1:9/other", "http://127.0.0.1:9/api", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(TokenMayGoTo(c.url, c.base), c.allowed);
  }
}

TEST(SlackAddressTest, SocketAddressesMustBeSecureUnlessOnThisMachine) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"wss://wss-primary.slack.com/link/?ticket=1", true},
      {"ws://127.0.0.1:4000/link", true},
      {"ws://localhost:4000/link", true},
      {"ws://[::1]:4000/link", true},
      {"ws://wss-primary.slack.com/link", false},
      {"ws://10.0.0.5/link", false},
      {"ws://127.0.0.1.example/link", false},
      {"https://slack.com/link", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(SocketAddressAllowed(c.url), c.allowed);
  }
}

}  // namespace
}  // namespace orvi::channels::slack
