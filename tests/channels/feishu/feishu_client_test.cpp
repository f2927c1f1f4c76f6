#include "channels/feishu/feishu_client.h"

#include <gtest/gtest.h>

#include "fakes/fake_feishu_server.h"

namespace orvi::channels {
namespace {

using orvi::testing::FakeFeishuOptions;
using orvi::testing::FakeFeishuServer;

FeishuClient clientFor(FakeFeishuServer& fake, const std::string& secret = "fake-app-secret") {
  return FeishuClient(
      {.base_url = fake.Url(), .app_id = "cli_a1b2c3d4e5f60718", .app_secret = secret});
}

TEST(FeishuClientTest, TheTokenIsAskedForOnceAndSentWithEveryCall) {
  FakeFeishuServer fake;
  FeishuClient client = clientFor(fake);
  ASSERT_TRUE(client.Authorize({}).ok());
  ASSERT_TRUE(client.CreateMessage({}, "open_id", "ou_1", "text", R"({"text":"a"})").ok());
  ASSERT_TRUE(client.PatchMessage({}, "om_1", "{}").ok());
  const FeishuAnswer reply = client.ReplyMessage({}, "om_1", "text", R"({"text":"b"})");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.data["message_id"].get<std::string>().rfind("om_sent_", 0), 0u);
  EXPECT_EQ(fake.TokensIssued(), 1u);
  for (const auto& seen : fake.Requests("/open-apis/im/")) {
    EXPECT_EQ(seen.Header("Authorization"), "Bearer t-fake-1") << seen.path;
  }
}

TEST(FeishuClientTest, AShortLivedTokenIsAskedForAgain) {
  FakeFeishuOptions options;
  options.token_expire_s = 0;
  FakeFeishuServer fake(options);
  FeishuClient client = clientFor(fake);
  ASSERT_TRUE(client.Authorize({}).ok());
  ASSERT_TRUE(client.Authorize({}).ok());
  EXPECT_EQ(fake.TokensIssued(), 2u);
}

TEST(FeishuClientTest, ARefusedTokenIsTheAnswerOfEveryCall) {
  FakeFeishuServer fake;
  FeishuClient client = clientFor(fake, "wrong");
  const FeishuAnswer answer = client.CreateMessage({}, "open_id", "ou_1", "text", "{}");
  EXPECT_EQ(answer.code, 10014);
  EXPECT_EQ(answer.msg, "app secret invalid");
  EXPECT_TRUE(fake.Requests("/open-apis/im/").empty());
}

TEST(FeishuClientTest, ResourcesComeAsBytesWithinTheLimit) {
  FakeFeishuServer fake;
  fake.AddResource("om_1", "file_a", std::string(100, 'z'));
  FeishuClient client = clientFor(fake);

  const FeishuResource whole = client.GetMessageResource({}, "om_1", "file_a", "file", 100);
  ASSERT_TRUE(whole.answer.ok());
  EXPECT_TRUE(whole.has_stream);
  EXPECT_FALSE(whole.too_big);
  EXPECT_EQ(whole.data, std::string(100, 'z'));

  EXPECT_TRUE(client.GetMessageResource({}, "om_1", "file_a", "file", 99).too_big);

  const FeishuResource missing = client.GetMessageResource({}, "om_1", "nope", "image", 100);
  EXPECT_EQ(missing.answer.code, 234003);
  EXPECT_FALSE(missing.has_stream);
}

TEST(FeishuClientTest, NoAnswerIsATransportErrorThatNamesNoSecret) {
  FeishuClient client(
      {.base_url = "http://127.0.0.1:1", .app_id = "cli_x", .app_secret = "very-secret-value"});
  try {
    client.Authorize({});
    FAIL() << "no error";
  } catch (const FeishuTransportError& e) {
    EXPECT_EQ(std::string(e.what()).find("very-secret-value"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("tenant_access_token"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvi::channels
