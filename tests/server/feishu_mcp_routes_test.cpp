/*
 * Drives the Feishu sign-in routes (status, setup, login, cancel, logout) over HTTP and checks
 * each answer against what is left behind elsewhere: settings and the app in the store, sync
 * events, and the start records of a fake lark tool. A login answers before the sign-in is over,
 * so the tests poll the status route until the wanted state shows. The sign-in stays pending until
 * a file named in the environment exists; one test creates that file to let it succeed, another
 * never does and cancels.
 */
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcp_routes_fixture.h"
#include "store/mcp_apps.h"
#include "store/settings.h"

namespace orvi::server {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

class FeishuMCPRoutesTest : public MCPRoutesTest {
 protected:
  // Must stay declared before wait_, which takes this path as its value: members are initialised
  // in declaration order. Nothing creates the file here, so a sign-in hangs until a test writes
  // it.
  const std::string signed_in_ = home_.root() + "/signed-in";
  testing::ScopedEnv wait_{"ORVI_FAKE_LARK_WAIT_FILE", signed_in_};

  static base::Json ownApp() {
    return {{"appId", "cli_a1b2c3d4e5"}, {"appSecret", "lark-app-secret"}, {"domain", "Lark"}};
  }
  // Polls the status until `pred` holds; the last status read.
  base::Json waitForStatus(const std::function<bool(const base::Json&)>& pred) {
    // The limit only bounds a failing run, since the loop ends as soon as `pred` holds. On a
    // timeout the failure is recorded with the last status as its text, but the caller still goes
    // on with that status.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    base::Json status = SendJSON("GET", "/api/apps/feishu-oauth/status");
    while (!pred(status) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      status = SendJSON("GET", "/api/apps/feishu-oauth/status");
    }
    EXPECT_TRUE(pred(status)) << status.dump();
    return status;
  }
  std::vector<nlohmann::ordered_json> larkRuns(const std::string& sub) const {
    std::vector<nlohmann::ordered_json> out;
    // Records keep their order, so back() is the latest run of a subcommand. argv starts at the
    // subcommand itself, not at the program name.
    for (const auto& r : testing::FakeRecordsOf(lark_record_, "start")) {
      if (r["argv"][0] == sub) out.push_back(r);
    }
    return out;
  }
};

TEST_F(FeishuMCPRoutesTest, WithoutABridgeTheChannelCountsAsUnconfigured) {
  const base::Json status = SendJSON("GET", "/api/apps/feishu-oauth/status");
  // The exact count makes a field added to or dropped from the status fail here, even one that is
  // not checked below.
  EXPECT_EQ(status.size(), 20u);
  EXPECT_EQ(status.at("hasChannelCreds"), false);
  EXPECT_EQ(status.at("channelAppIdMasked"), "");
  EXPECT_EQ(status.at("channelDomain"), "");
  EXPECT_EQ(status.at("npxAvailable"), true);
  EXPECT_EQ(status.at("mcpConfigured"), false);
  EXPECT_EQ(status.at("oauthStatus"), "idle");
  EXPECT_EQ(status.at("port"), 3000);

  // Reusing the channel is the default without an app id, and finds none.
  const char* no_id =
      "未找到飞书 App ID：请先在「消息通道 → 飞书」配置应用，或在下方填写 App ID 与 App Secret";
  EXPECT_EQ(SendJSON("POST", "/api/apps/feishu-oauth/setup", base::Json::object(), 400).at("error"),
            no_id);
  EXPECT_EQ(SendJSON("POST", "/api/apps/feishu-oauth/login", base::Json::object(), 400).at("error"),
            no_id);
  // A body that is not JSON gets the same 400.
  EXPECT_EQ(Send("POST", "/api/apps/feishu-oauth/setup", "x").status, 400);
  // The refusals above must come before any process is started.
  EXPECT_TRUE(testing::FakeRecordsOf(lark_record_, "start").empty());
}

TEST_F(FeishuMCPRoutesTest, SetUpSavesTheAppWithItsCredentialsHidden) {
  base::Json body = ownApp();
  body["port"] = 3005;
  const testing::HttpReply reply = Send("POST", "/api/apps/feishu-oauth/setup", body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Searches the raw body, so the secret would be caught in whichever field it turned up.
  EXPECT_EQ(reply.body.find("lark-app-secret"), std::string::npos) << reply.body;
  const base::Json answer = base::Parse(reply.body);
  EXPECT_EQ(answer.at("ok"), true);
  EXPECT_EQ(answer.at("app").at("args"),
            base::Json(Args{"mcp", "-a", "cli_a1b2c3d4e5", "-s", "***", "-t",
                            "preset.default,preset.calendar.default", "-d",
                            "https://open.larksuite.com", "--oauth"}));
  EXPECT_EQ(answer.at("probe").at("ok"), true) << answer.dump();
  EXPECT_EQ(answer.at("oauth").at("mcpConfigured"), true);
  EXPECT_EQ(answer.at("oauth").at("mcpDomain"), "lark");
  // The mask keeps the first six and last four characters: cli_a1b2c3d4e5 becomes cli_a1***d4e5.
  EXPECT_EQ(answer.at("oauth").at("mcpAppIdMasked"), "cli_a1***d4e5");
  EXPECT_EQ(answer.at("oauth").at("port"), 3005);
  EXPECT_EQ(store::Setting(store::GetSettings(*store_), "feishu_mcp_oauth_port"), "3005");
  ASSERT_EQ(syncEvents().size(), 1u);
  EXPECT_EQ(mirrorCommands().back(), (Args{"mcp", "enable", "feishu-mcp"}));

  // A later set-up naming only the app id keeps the stored secret; a port
  // out of range leaves the setting.
  const base::Json again = SendJSON(
      "POST", "/api/apps/feishu-oauth/setup",
      {{"appId", "cli_a1b2c3d4e5"}, {"useOAuth", false}, {"autoProbe", false}, {"port", 80}});
  // With autoProbe off the field is still present, as null.
  EXPECT_EQ(again.at("probe"), nullptr);
  EXPECT_EQ(again.at("oauth").at("mcpUseOAuth"), false);
  EXPECT_EQ(again.at("oauth").at("mcpDomain"), "lark");
  EXPECT_EQ(again.at("oauth").at("port"), 3005);
  // Index 4 is the value after "-s" in mcp, -a, id, -s, secret. The store holds the real secret
  // where the HTTP answer shows "***".
  EXPECT_EQ(store::GetMCPApp(*store_, "feishu-mcp")->Args.at(4), "lark-app-secret");
}

TEST_F(FeishuMCPRoutesTest, ASignInCanBeCancelledLeavingNoProcess) {
  // Set before the login, so that the process it starts inherits it.
  testing::ScopedEnv grandchild("ORVI_FAKE_LARK_GRANDCHILD", "1");
  base::Json body = ownApp();
  body["port"] = 80;
  const base::Json started = SendJSON("POST", "/api/apps/feishu-oauth/login", body);
  EXPECT_EQ(started.at("ok"), true);
  EXPECT_EQ(started.at("oauth").at("oauthRunning"), true);
  // No port was saved beforehand, so the refused 80 ends as the default 3000, which is stored too.
  // In the set-up test a saved 3005 survives the same 80.
  EXPECT_EQ(started.at("oauth").at("port"), 3000) << "port 80 is not usable";
  EXPECT_EQ(store::Setting(store::GetSettings(*store_), "feishu_mcp_oauth_port"), "3000");

  // The login reply already says running, but the link only comes once the tool has produced it,
  // hence the polling.
  const base::Json waiting =
      waitForStatus([](const base::Json& s) { return s.at("authUrl") != ""; });
  EXPECT_EQ(waiting.at("oauthStatus"), "waiting_browser");
  EXPECT_TRUE(std::string(waiting.at("authUrl")).starts_with("https://accounts.larksuite.com/"));
  const auto logins = larkRuns("login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["argv"], (Args{"login", "-a", "cli_a1b2c3d4e5", "-s", "lark-app-secret", "-p",
                                     "3000", "-d", "https://open.larksuite.com"}));
  // The grandchild's pid has to be read before the cancel, to be able to tell afterwards whether
  // that process is gone.
  const int held =
      testing::WaitForFakeRecord(lark_record_,
                                 [](const auto& r) { return r["event"] == "grandchild"; })["pid"]
          .get<int>();

  const base::Json cancelled = SendJSON("POST", "/api/apps/feishu-oauth/cancel");
  EXPECT_EQ(cancelled.at("oauth").at("oauthStatus"), "idle");
  EXPECT_EQ(cancelled.at("oauth").at("oauthRunning"), false);
  EXPECT_EQ(cancelled.at("oauth").at("authUrl"), "");
  // Both waits finish before either result is checked, and a surviving grandchild is killed in
  // between, so a failing run leaves no stray process.
  const bool login_gone = testing::WaitProcessGone(logins[0]["pid"].get<int>());
  const bool held_gone = testing::WaitProcessGone(held);
  if (!held_gone) ::kill(held, SIGKILL);
  EXPECT_TRUE(login_gone);
  EXPECT_TRUE(held_gone) << "what the sign-in started outlived the cancel";
}

TEST_F(FeishuMCPRoutesTest, ASignInThatSucceedsIsRecordedAndASignOutClearsIt) {
  SendJSON("POST", "/api/apps/feishu-oauth/login", ownApp());
  // Seeing the waiting state first proves that the sign-in was pending before the file lets it
  // finish.
  waitForStatus([](const base::Json& s) { return s.at("oauthStatus") == "waiting_browser"; });
  // The temporary stream closes at the end of the statement, so the file exists from here on.
  std::ofstream(signed_in_) << "yes";
  // Waits for both fields, because a poll may fall between the steps that record a success.
  const base::Json done = waitForStatus([](const base::Json& s) {
    return s.at("oauthStatus") == "authorized" && s.at("mcpUseOAuth") == true;
  });
  EXPECT_EQ(done.at("authorized"), true);
  EXPECT_EQ(done.at("authorizedAppId"), "cli_a1***d4e5");
  EXPECT_EQ(done.at("oauthRunning"), false);
  EXPECT_EQ(done.at("lastError"), "");
  EXPECT_EQ(done.dump().find("lark-app-secret"), std::string::npos);
  // The success's last step publishes; wait for it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<std::string> summaries;
  // Stops at the first pass that finds an event; the exact comparison below then also fails on a
  // second summary in that pass.
  while (summaries.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const base::Json& e : syncEvents()) summaries.push_back(e.at("summary"));
    if (summaries.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(summaries, (std::vector<std::string>{"飞书日历与云文档用户授权完成"}));

  const base::Json out = SendJSON("POST", "/api/apps/feishu-oauth/logout");
  EXPECT_EQ(out.at("oauth").at("authorized"), false);
  EXPECT_EQ(out.at("oauth").at("oauthStatus"), "idle");
  EXPECT_EQ(out.at("oauth").at("mcpUseOAuth"), true) << "the app keeps its sign-in flag";
  // Without the channel's credentials the sign-out names no app.
  EXPECT_EQ(larkRuns("logout").back()["argv"], (Args{"logout"}));
  const store::Settings settings = store::GetSettings(*store_);
  EXPECT_EQ(store::Setting(settings, "feishu_mcp_oauth_at"), "");
  EXPECT_EQ(store::Setting(settings, "feishu_mcp_oauth_app_id"), "");
}

}  // namespace
}  // namespace orvi::server
