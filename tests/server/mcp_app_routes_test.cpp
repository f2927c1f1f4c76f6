/*
 * Drives the MCP-app routes over HTTP and checks their effects on up to three sides: the JSON
 * reply, the app in the store, and the `mcp` commands that the fake agent tool was run with. Those
 * commands are read back from a record file which the fake tool appends to, so a later check in a
 * test also sees what earlier requests caused. Secrets have to reach the agent tool and the app's
 * own server, yet must not show up in a reply. Failures of the agent tool come back as `syncError`
 * in a successful answer, while refused input and unknown ids give 400 and 404.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ai/agy_worker.h"
#include "fakes/fake_mcp_http_server.h"
#include "mcp_routes_fixture.h"
#include "store/mcp_apps.h"
#include "store/mounts_store.h"
#include "store/settings.h"

namespace orvi::server {
namespace {

using Args = std::vector<std::string>;

class MCPAppRoutesTest : public MCPRoutesTest {
 protected:
  // Carries the third of the secrets that expectNoSecrets looks for; the other two come from
  // stdioApp. A secret changed in one place has to be changed in the other, or the search passes
  // without checking anything.
  base::Json httpApp(const std::string& url) const {
    return {{"name", "Remote Tools"}, {"transport", "http"},          {"url", url},
            {"authType", "bearer"},   {"apiKey", "sk-remote-secret"}, {"enabled", true}};
  }
  // Searches the raw reply text rather than chosen fields, so a secret that leaks through an error
  // message or a nested list is found too.
  static void expectNoSecrets(const std::string& body) {
    for (const char* secret : {"tok-secret-1", "env-secret-1", "sk-remote-secret"}) {
      EXPECT_EQ(body.find(secret), std::string::npos) << secret << " in " << body;
    }
  }
};

TEST_F(MCPAppRoutesTest, ChangesAreMirroredAndRestartTheConversation) {
  // A resident worker has to be running before the save, as the restart is seen by comparing pids:
  // the first must be gone and a second started.
  ai::WarmupAgy(store::GetSettings(*store_), {}, {});
  const int first = waitForWorkers(1).back();

  const testing::HttpReply saved = Send("POST", "/api/mcp-apps", stdioApp("Local Echo"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  expectNoSecrets(saved.body);
  const base::Json answer = base::Parse(saved.body);
  EXPECT_EQ(answer.at("app").at("id"), "local-echo");
  EXPECT_EQ(answer.at("app").at("envKeys"), base::Json::array({"SERVICE_KEY"}));
  // The word after `--token` is masked in the reply, whereas the command list below holds the real
  // `tok-secret-1`: masking is for the answer and not for the mirror.
  EXPECT_EQ(answer.at("app").at("args"), base::Json::array({"--token", "***"}));
  EXPECT_TRUE(answer.at("probe").is_null()) << "a command is never probed on save";
  EXPECT_EQ(answer.at("syncError"), "");
  EXPECT_EQ(answer.at("mcpApps").size(), 1u);
  // Read right after the reply without waiting, so this also requires the mirroring to be finished
  // before the route answers. The order counts: the entry is added first, then enabled by its id.
  EXPECT_EQ(mirrorCommands(),
            (std::vector<Args>{
                {"mcp", "add", "-t", "stdio", "--env", "SERVICE_KEY=env-secret-1", "local-echo",
                 "--", testing::FakeTool("fake-mcp-server"), "--token", "tok-secret-1"},
                {"mcp", "enable", "local-echo"}}));
  // No start in the record of the fake MCP server means that saving did not launch the app's
  // command.
  EXPECT_TRUE(testing::FakeRecordsOf(mcp_record_, "start").empty());
  const int second = waitForWorkers(2).back();
  EXPECT_TRUE(testing::WaitProcessGone(first)) << "the conversation went on";

  // The id arrives as ` local-echo ` once decoded. The remove command checked below carries the
  // trimmed form.
  const base::Json deleted = SendJSON("DELETE", "/api/mcp-apps/%20local-echo%20");
  EXPECT_EQ(deleted, (base::Json{{"deleted", true}, {"mcpApps", base::Json::array()}}));
  EXPECT_EQ(mirrorCommands().back(), (Args{"mcp", "remove", "local-echo"}));
  // The delete restarts the conversation as well: worker one from the warm-up, two from the save,
  // three from here.
  waitForWorkers(3);
  EXPECT_TRUE(testing::WaitProcessGone(second));
  EXPECT_TRUE(syncEvents().empty());
}

TEST_F(MCPAppRoutesTest, AnHttpAppIsProbedOnSaveUnlessAskedNotTo) {
  testing::FakeMcpHttpServer remote;
  // The fake server asks for the bearer key, which lets the second save prove that the stored key
  // is still sent.
  remote.RequireHeader("Authorization", "Bearer sk-remote-secret");
  base::Json app = httpApp(remote.Url());
  app["autoProbe"] = false;
  const base::Json unprobed = SendJSON("POST", "/api/mcp-apps", app);
  EXPECT_TRUE(unprobed.at("probe").is_null());
  EXPECT_EQ(unprobed.at("app").at("lastStatus"), "unknown");
  // A null probe in the answer could hide one that ran; the empty message list shows that nothing
  // was sent to the server.
  EXPECT_TRUE(remote.Messages().empty());

  app.erase("autoProbe");
  // The app is saved again under the same name, and so updates `remote-tools`. If the empty string
  // replaced the key, the probe would go out without `sk-remote-secret`.
  app["apiKey"] = "";  // kept as stored
  const testing::HttpReply probed = Send("POST", "/api/mcp-apps", app);
  ASSERT_EQ(probed.status, 200) << probed.body;
  expectNoSecrets(probed.body);
  const base::Json answer = base::Parse(probed.body);
  EXPECT_EQ(answer.at("probe").at("ok"), true) << answer.dump();
  EXPECT_EQ(answer.at("probe").at("serverInfo"), "fake-http v2.0");
  EXPECT_EQ(answer.at("app").at("lastStatus"), "ok");
  EXPECT_EQ(answer.at("app").at("apiKeySet"), true);
  EXPECT_EQ(answer.at("app").at("tools").size(), 2u);
  // The reply could be built from the probe alone, so the tools are also read back from the store.
  EXPECT_EQ(store::GetMCPApp(*store_, "remote-tools")->Tools.size(), 2u);
}

TEST_F(MCPAppRoutesTest, RefusedSavesAnswerWithTheirReason) {
  // An empty `error` in a row means that some message is required but its wording is left to the
  // store.
  const struct {
    const char* label;
    std::string body;
    std::string error;
  } cases[] = {
      {"not JSON", "{", "JSON 格式无效"},
      {"neither id nor name", R"({"id":"  ","transport":"stdio","command":"x"})",
       "请填写应用名称与标识"},
      {"autoProbe not a yes or no", R"({"name":"x","autoProbe":"yes"})", "JSON 格式无效"},
      {"refused by the store", R"({"name":"x","transport":"stdio","command":" "})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The request is built by hand because Send takes a JSON value and dumps it, which could not
    // produce the broken body `{`.
    testing::HttpRequest request;
    request.method = "POST";
    request.target = "/api/mcp-apps";
    request.body = c.body;
    const testing::HttpReply reply = testing::Fetch(port(), request);
    EXPECT_EQ(reply.status, 400);
    const std::string error = base::Parse(reply.body).at("error");
    if (c.error.empty()) {
      EXPECT_FALSE(error.empty());
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  // Checked once after all the rows: a refusal must come before both the store and the agent tool
  // are touched.
  EXPECT_TRUE(store::ListMCPApps(*store_).empty());
  EXPECT_TRUE(mirrorCommands().empty());
}

TEST_F(MCPAppRoutesTest, ATestProbesACommandAndStoresWhatItFound) {
  SendJSON("POST", "/api/mcp-apps", stdioApp("Local Echo"));
  const testing::HttpReply tested = Send("POST", "/api/mcp-apps/local-echo/test");
  ASSERT_EQ(tested.status, 200) << tested.body;
  expectNoSecrets(tested.body);
  const base::Json answer = base::Parse(tested.body);
  EXPECT_EQ(answer.at("probe").at("ok"), true) << answer.dump();
  EXPECT_EQ(answer.at("probe").at("tools").size(), 2u);
  EXPECT_FALSE(answer.at("probe").contains("error"));
  EXPECT_EQ(answer.at("app").at("lastStatus"), "ok");
  EXPECT_EQ(answer.at("app").at("serverInfo"), "fake-mcp v1.2");
  EXPECT_EQ(answer.at("mcpApps").at(0).at("lastStatus"), "ok");
  // The server ran with the app's own environment.
  const auto starts = testing::FakeRecordsOf(mcp_record_, "start");
  // One start, although the app was saved and tested: the save ran no command, the test ran it
  // once.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0]["env"].dump().find("SERVICE_KEY=env-secret-1"), std::string::npos);
  // The save adds and enables, which makes two commands; the test mirrors the app again with two
  // more.
  EXPECT_EQ(mirrorCommands().size(), 4u) << "mirrored on save and on test";

  EXPECT_EQ(SendJSON("POST", "/api/mcp-apps/nothing/test", nullptr, 404).at("error"),
            "应用连接不存在");
}

TEST_F(MCPAppRoutesTest, ASwitchWithoutABodyTurnsTheAppOff) {
  SendJSON("POST", "/api/mcp-apps", stdioApp("Local Echo"));
  // Without a body the switch reads as off, and not as a flip of the present state. A client that
  // wants the app on has to send `enabled`.
  const base::Json off = SendJSON("PATCH", "/api/mcp-apps/local-echo/toggle");
  EXPECT_EQ(off.at("app").at("enabled"), false);
  EXPECT_EQ(off.at("syncError"), "");
  EXPECT_FALSE(off.contains("probe"));
  EXPECT_EQ(mirrorCommands().back(), (Args{"mcp", "disable", "local-echo"}));
  const base::Json on = SendJSON("PATCH", "/api/mcp-apps/local-echo/toggle", {{"enabled", true}});
  EXPECT_EQ(on.at("app").at("enabled"), true);
  EXPECT_EQ(mirrorCommands().back(), (Args{"mcp", "enable", "local-echo"}));

  EXPECT_EQ(SendJSON("PATCH", "/api/mcp-apps/nothing/toggle", {{"enabled", true}}, 404),
            (base::Json{{"error", "应用连接不存在"}}));
  // Send dumps its argument, so the body is the JSON string `"on"` with its quotes: valid JSON,
  // but not an object with `enabled`.
  EXPECT_EQ(Send("PATCH", "/api/mcp-apps/local-echo/toggle", "on").status, 400);
}

TEST_F(MCPAppRoutesTest, DeletingAnUnknownAppLeavesTheRegistryAlone) {
  EXPECT_EQ(SendJSON("DELETE", "/api/mcp-apps/nothing", nullptr, 404).at("error"),
            "应用连接不存在");
  EXPECT_TRUE(mirrorCommands().empty());
}

TEST_F(MCPAppRoutesTest, WithoutTheAgentToolChangesStillSucceed) {
  // Points the agent tool at a path with no program, which makes the mirroring fail while the
  // store still works.
  store::UpdateSettings(*store_, {{"agy_bin", home_.root() + "/no-agy"}});
  base::Json app = stdioApp("Local Echo");
  app["enabled"] = false;
  // SendJSON expects 200 here, so a failed mirror may not turn the save itself into an error.
  const base::Json saved = SendJSON("POST", "/api/mcp-apps", app);
  const std::string error = saved.at("syncError");
  EXPECT_TRUE(error.starts_with("cannot start")) << error;
  EXPECT_EQ(saved.at("app").at("enabled"), false) << "saved without enabled: off";
  EXPECT_FALSE(SendJSON("POST", "/api/mcp-apps/local-echo/test").at("syncError").empty());
  EXPECT_FALSE(SendJSON("PATCH", "/api/mcp-apps/local-echo/toggle", {{"enabled", true}})
                   .at("syncError")
                   .empty());
  // The switch was stored in spite of its sync error; the store does not roll back when the agent
  // tool cannot follow.
  EXPECT_TRUE(store::GetMCPApp(*store_, "local-echo")->Enabled);
  EXPECT_EQ(SendJSON("DELETE", "/api/mcp-apps/local-echo").at("deleted"), true);
}

TEST_F(MCPAppRoutesTest, AProbeUnderWayHoldsNoOtherRequest) {
  auto remote = std::make_unique<testing::FakeMcpHttpServer>();
  // Far longer than the waits in this test, so the probe stays open until the server is taken
  // away.
  remote->Delay(std::chrono::minutes(5));
  const std::string url = remote->Url();
  // Declared before the thread that writes to it, and read only after the join, which orders the
  // write before the reads.
  base::Json answer;
  std::jthread save([&] { answer = SendJSON("POST", "/api/mcp-apps", httpApp(url)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for the first message to reach the server. Without this the requests below could run
  // before the probe and prove nothing.
  while (remote->Messages().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(remote->Messages().empty()) << "the probe never began";

  // While the probe waits, the app is listed and other apps can be saved.
  EXPECT_EQ(SendJSON("GET", "/api/mcp-apps").at("mcpApps").size(), 1u);
  EXPECT_EQ(SendJSON("POST", "/api/mcp-apps", stdioApp("Local Echo")).at("app").at("id"),
            "local-echo");

  // Must come before the join: destroying the server ends the pending probe, and the join would
  // otherwise wait out the delay.
  remote.reset();  // the probe's server goes away
  save.join();
  EXPECT_TRUE(answer.at("probe").is_object());
  // The probe was cut short, but its outcome is still written to the app.
  EXPECT_NE(answer.at("app").at("lastStatus"), "unknown");
}

}  // namespace
}  // namespace orvi::server
