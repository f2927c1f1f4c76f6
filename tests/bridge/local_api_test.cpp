#include <string>

#include "bridge/hub.h"
#include "bridge/local_path.h"
#include "bridge_fixture.h"

namespace orvi::bridge {
namespace {

TEST(LocalPathTest, DecodesThePathAndRefusesBadEscapesAndControlCharacters) {
  const struct {
    const char* text;
    std::optional<std::string> path;
    std::string query;
  } cases[] = {
      {"/channels/send", "/channels/send", ""},
      {"/channels/wechat/bind/status?user_id=a%20b", "/channels/wechat/bind/status",
       "user_id=a%20b"},
      {"/channels/%66eishu/status#top", "/channels/feishu/status", ""},
      {"/channels/send%zz", std::nullopt, ""},
      {"/channels/send%4", std::nullopt, ""},
      {"/channels/se\tnd", std::nullopt, ""},
      {"/channels/send?text=\x7f", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<LocalPath> parsed = ParseLocalPath(c.text);
    ASSERT_EQ(parsed.has_value(), c.path.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->path, *c.path);
    EXPECT_EQ(parsed->raw_query, c.query);
  }
}

TEST(LocalPathTest, FirstQueryValueDecodesAsAFormAndSkipsBrokenPairs) {
  EXPECT_EQ(FirstQueryValue("user_id=a+b%21&user_id=second", "user_id"), "a b!");
  EXPECT_EQ(FirstQueryValue("user_id=%zz&user_id=ok", "user_id"), "ok");
  EXPECT_EQ(FirstQueryValue("other=1", "user_id"), "");
  EXPECT_EQ(FirstQueryValue("user_id", "user_id"), "");
  EXPECT_EQ(FirstQueryValue("user_id=%20", "user_id"), " ");
}

class LocalApiTest : public BridgeTest {
 protected:
  LocalReply dispatch(const char* method, const std::string& path, const Json& body = nullptr) {
    return manager_->hub().DispatchLocal(method, path, body);
  }
};

TEST_F(LocalApiTest, UnknownRoutesAndWrongMethodsAnswer404WithThePath) {
  const struct {
    const char* method;
    const char* path;
    const char* named;
  } cases[] = {
      {"GET", "/channels/feishu/config", "/channels/feishu/config"},
      {"post", "/channels/send", "/channels/send"},
      {"POST", "/channels/%73lack/nowhere?x=1", "/channels/slack/nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const LocalReply reply = dispatch(c.method, c.path);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body["error"], std::string("unknown native channel route: ") + c.named);
  }
  const LocalReply bad = dispatch("POST", "/channels/send%G1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, (Json{{"error", "bad path"}}));
}

TEST_F(LocalApiTest, WechatStatusReadsOnlyTheQueryAndAnswers200ForABadID) {
  const LocalReply blank = dispatch("GET", "/channels/wechat/bind/status?user_id=a%20b");
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(blank.body, (Json{{"error", "bad user_id"}}));

  const LocalReply unknown =
      dispatch("GET", "/channels/wechat/bind/status?user_id=nobody", {{"user_id", "ignored"}});
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body["user_id"], "nobody");
  EXPECT_EQ(unknown.body["status"], "idle");

  // The bind routes refuse a bad id with 400.
  EXPECT_EQ(dispatch("POST", "/channels/wechat/bind/start", {{"user_id", "a b"}}).status, 400);
  EXPECT_EQ(dispatch("POST", "/channels/wechat/bind/unbind", {{"user_id", "a b"}}).status, 400);
}

TEST_F(LocalApiTest, AConnectFlagThatIsNoBooleanKeepsItsDefault) {
  const LocalReply reply = dispatch("POST", "/channels/feishu/config",
                                    {{"app_id", " cli_a1b2c3d4e5f60718 "},
                                     {"app_secret", "fake-app-secret"},
                                     {"connect", "false"}});
  EXPECT_EQ(reply.status, 200) << reply.body.dump();
  EXPECT_TRUE(feishu_.WaitConnections(1));
}

TEST_F(LocalApiTest, RefusedConfigurationAnswers400WithTheErrorAndTheStatus) {
  const LocalReply telegram = dispatch("POST", "/channels/telegram/config",
                                       {{"bot_token", "999:wrong"}, {"api_base", telegram_.Url()}});
  EXPECT_EQ(telegram.status, 400);
  EXPECT_TRUE(telegram.body["error"].is_string());
  EXPECT_EQ(telegram.body["status"]["channel"], "telegram");

  const LocalReply feishu = dispatch("POST", "/channels/feishu/config",
                                     {{"app_id", "cli_a1b2c3d4e5f60718"}, {"app_secret", 42}});
  EXPECT_EQ(feishu.status, 400);
  EXPECT_TRUE(feishu.body.contains("status"));
}

TEST_F(LocalApiTest, ClearOrClearConfigForgetsTheConfiguration) {
  ASSERT_EQ(configureSlack().status, 200);
  const LocalReply kept = dispatch("POST", "/channels/slack/disconnect", {{"clear_config", false}});
  EXPECT_EQ(kept.body["bot_token_set"], true) << kept.body.dump();

  const LocalReply cleared =
      dispatch("POST", "/channels/slack/disconnect", {{"clear_config", false}, {"clear", true}});
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body["bot_token_set"], false) << cleared.body.dump();
}

TEST_F(LocalApiTest, SendAsksTheChannelsItNames) {
  const struct {
    Json body;
    int status;
    std::size_t results;  // 0: null
  } cases[] = {
      {{{"channel", 7}, {"text", "你好"}}, 503, 4},
      {{{"channel", " LARK "}, {"text", "你好"}}, 503, 1},
      {{{"channel", "email"}, {"text", "你好"}}, 503, 0},
      {{{"channel", "all"}, {"text", "  "}}, 400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const LocalReply reply = dispatch("POST", "/channels/send", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body["ok"], false);
    if (c.results == 0) {
      EXPECT_TRUE(!reply.body.contains("results") || reply.body["results"].is_null());
    } else {
      ASSERT_EQ(reply.body["results"].size(), c.results);
    }
  }
  const LocalReply lark = dispatch("POST", "/channels/send", {{"channel", "Lark"}, {"text", "x"}});
  EXPECT_EQ(lark.body["results"][0]["channel"], "feishu");
  const LocalReply blank = dispatch("POST", "/channels/send", {{"text", "  "}});
  EXPECT_EQ(blank.body["error"], kEmptyPush);
}

TEST_F(LocalApiTest, HealthSummaryListsFourSummariesAndTheirSums) {
  ASSERT_EQ(configureTelegram().status, 200);
  ASSERT_EQ(configureSlack().status, 200);
  ASSERT_TRUE(waitConnected(2));
  const HealthSummaryResult health = manager_->hub().HealthSummary();
  ASSERT_EQ(health.summaries.size(), 4u);
  int accounts = 0;
  int connected = 0;
  const char* ids[] = {"wechat", "feishu", "telegram", "slack"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(health.summaries[i]["id"], ids[i]);
    accounts += health.summaries[i]["accountsCount"].get<int>();
    connected += health.summaries[i]["connectedCount"].get<int>();
  }
  EXPECT_EQ(health.accounts, accounts);
  EXPECT_EQ(health.connected, connected);
  EXPECT_EQ(health.connected, 2);
}

}  // namespace
}  // namespace orvi::bridge
