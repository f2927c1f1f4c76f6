/*
 * Drives the mailbox app's routes over HTTP against a fake IMAP tool server that records each call
 * it receives. Requests pass from the route to that server and, on success, into the stored app
 * entry, so the tests compare three things: the reply, the recorded arguments and what the store
 * holds. Events are collected between the steps, which makes the order of the checks part of each
 * test. Failures are provoked through environment variables that the fake tool server obeys.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp_routes_fixture.h"
#include "store/mcp_apps.h"

namespace orvi::server {
namespace {

class EmailMCPRoutesTest : public MCPRoutesTest {
 protected:
  // The values are raw on purpose: the host has blanks around it, the port is 0, and there is no
  // name and no tls. The add test checks what each of them becomes on its way to the tool server.
  static base::Json mailbox(const std::string& user) {
    return {{"host", " imap.example.test "},
            {"user", user},
            {"password", "app-password-1"},
            {"port", 0},
            {"smtpHost", "smtp.example.test"}};
  }
  // The arguments of each call of `tool` the fake server received.
  std::vector<base::Json> calls(const std::string& tool) const {
    std::vector<base::Json> out;
    // The record holds calls of different tools in the order received, and that order is kept, so
    // back() on the result is the latest call.
    for (const auto& r : testing::FakeRecordsOf(imap_record_, "call")) {
      if (r["tool"] == tool) out.push_back(r["arguments"]);
    }
    return out;
  }
  // Collecting the events also uses them up: each call returns only what was published since the
  // one before, which lets a later check prove that nothing new came.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const base::Json& e : syncEvents()) out.push_back(e.at("summary"));
    return out;
  }
};

TEST_F(EmailMCPRoutesTest, SetUpSavesTheAppAndProbesIt) {
  const base::Json before = SendJSON("GET", "/api/apps/email-mcp/status");
  // The whole object is compared, so a new member in the reply fails here. Before any set-up the
  // app already counts as read-only.
  EXPECT_EQ(before, (base::Json{{"accounts", base::Json::array()},
                                {"error", ""},
                                {"mcpConfigured", false},
                                {"npxAvailable", true},
                                {"permission", "read_only"},
                                {"readOnly", true}}));

  const base::Json setup = SendJSON("POST", "/api/apps/email-mcp/setup", {{"readOnly", false}});
  EXPECT_EQ(setup.at("ok"), true);
  EXPECT_EQ(setup.at("app").at("id"), "email-mcp");
  EXPECT_EQ(setup.at("app").at("permission"), "read_write");
  EXPECT_EQ(setup.at("app").at("command"), home_.user_home() + "/.local/bin/imap-mcp-server");
  EXPECT_EQ(setup.at("app").at("envKeys"), base::Json::array({"IMAP_MCP_READ_ONLY"}));
  EXPECT_EQ(setup.at("probe").at("ok"), true);
  EXPECT_EQ(setup.at("syncError"), "");
  EXPECT_EQ(setup.at("mcpApps").size(), 1u);
  EXPECT_EQ(events(), (std::vector<std::string>{"已更新企业/个人邮箱 MCP 配置"}));
  // Each key must sort after the one before it, as in app, mcpApps, ok, probe. Starting from an
  // empty string lets the first key pass.
  std::string previous;
  for (const auto& [key, value] : setup.items()) {
    EXPECT_LT(previous, key) << "members in byte order";
    previous = key;
  }

  const base::Json read_write = SendJSON("GET", "/api/apps/email-mcp/status?skipList=1");
  EXPECT_EQ(read_write.at("mcpConfigured"), true);
  EXPECT_EQ(read_write.at("readOnly"), false);
  EXPECT_EQ(read_write.at("permission"), "read_write");

  // Back to read-only: the switch is written again, and read.
  SendJSON("POST", "/api/apps/email-mcp/setup", {{"autoProbe", false}});
  EXPECT_EQ(SendJSON("GET", "/api/apps/email-mcp/status?skipList=1").at("readOnly"), true);
  EXPECT_EQ(store::GetMCPApp(*store_, "email-mcp")->Env.at("IMAP_MCP_READ_ONLY"), "true");
}

TEST_F(EmailMCPRoutesTest, AnAccountIsAddedTestedAndRemoved) {
  // No set-up went before: adding the first account creates and enables the app entry by itself.
  const testing::HttpReply added =
      Send("POST", "/api/apps/email-mcp/accounts", mailbox("me@example.test"));
  ASSERT_EQ(added.status, 200) << added.body;
  // The raw reply is searched, so the password would be found in whichever member it turned up.
  EXPECT_EQ(added.body.find("app-password-1"), std::string::npos);
  const base::Json answer = base::Parse(added.body);
  EXPECT_EQ(answer.at("testOk"), true);
  EXPECT_EQ(answer.at("message"),
            "邮箱「me@example.test」已 AES-256 加密保存，且 IMAP 登录校验通过");
  ASSERT_EQ(answer.at("accounts").size(), 1u);
  EXPECT_EQ(answer.at("accounts")[0].at("host"), "imap.example.test");
  EXPECT_EQ(answer.at("app").at("enabled"), true);
  EXPECT_EQ(answer.at("app").at("lastStatus"), "ok");
  EXPECT_EQ(events(), (std::vector<std::string>{"已添加并加密保存邮箱账号"}));

  // What the server was given: the defaults filled in, the password as sent.
  const std::vector<base::Json> adds = calls("imap_add_account");
  ASSERT_EQ(adds.size(), 1u);
  // Compared without regard to member order: the wire sorts them.
  EXPECT_EQ(nlohmann::json::parse(adds[0].dump()), nlohmann::json::parse(base::Json{
                                                       {"name", "me@example.test"},
                                                       {"host", "imap.example.test"},
                                                       {"port", 993},
                                                       {"user", "me@example.test"},
                                                       {"password", "app-password-1"},
                                                       {"tls", true},
                                                       {"smtpHost",
                                                        "smtp.example.test"}}.dump()));
  // The app is saved read-only, and that reaches only the app's own runs.
  EXPECT_EQ(store::GetMCPApp(*store_, "email-mcp")->Env.at("IMAP_MCP_READ_ONLY"), "true");

  const base::Json status = SendJSON("GET", "/api/apps/email-mcp/status");
  EXPECT_EQ(status.at("accounts").size(), 1u);
  EXPECT_EQ(SendJSON("POST", "/api/apps/email-mcp/accounts/acc-1/test").at("ok"), true);
  // The id comes from the path, since the request has no body, and is passed on as accountId.
  EXPECT_EQ(calls("imap_test_account").back(), (base::Json{{"accountId", "acc-1"}}));

  // The path segment decodes to " acc-1 " and is trimmed before the tool server sees it, as the
  // recorded argument below shows.
  const base::Json removed = SendJSON("DELETE", "/api/apps/email-mcp/accounts/%20acc-1%20");
  EXPECT_EQ(removed, (base::Json{{"accounts", base::Json::array()}, {"ok", true}}));
  EXPECT_EQ(calls("imap_remove_account").back(), (base::Json{{"accountId", "acc-1"}}));
  EXPECT_TRUE(events().empty()) << "a removal publishes nothing";

  // Removing an account twice is an error, not a silent success: the tool server's own message
  // follows the route's prefix in a 400.
  const base::Json again = SendJSON("DELETE", "/api/apps/email-mcp/accounts/acc-1", nullptr, 400);
  EXPECT_EQ(again.at("error"), "移除邮箱账号失败：no account acc-1");
}

TEST_F(EmailMCPRoutesTest, RefusedRequestsAnswerWithTheirReason) {
  base::Json no_password = mailbox("me");
  // U+3000 is the ideographic space. It counts as blank like the ASCII ones, so this password is
  // treated as missing.
  no_password["password"] = " \u3000 ";
  const struct {
    const char* label;
    std::string method;
    std::string target;
    std::string body;
    std::string error;
  } cases[] = {
      {"set-up body not JSON", "POST", "/api/apps/email-mcp/setup", "[", "JSON 格式无效"},
      {"add body not JSON", "POST", "/api/apps/email-mcp/accounts", "{\"port\":\"x\"}",
       "JSON 格式无效"},
      {"a blank password", "POST", "/api/apps/email-mcp/accounts", no_password.dump(),
       "请填写完整的 IMAP 服务器地址、邮箱账号与专用密码 / 授权码"},
      {"no host", "POST", "/api/apps/email-mcp/accounts", R"({"user":"me","password":"p"})",
       "请填写完整的 IMAP 服务器地址、邮箱账号与专用密码 / 授权码"},
      {"a blank account id to test", "POST", "/api/apps/email-mcp/accounts/%20/test", "",
       "缺少 accountId"},
      {"a blank account id to remove", "DELETE", "/api/apps/email-mcp/accounts/%20", "",
       "缺少 accountId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::HttpRequest request;
    request.method = c.method;
    request.target = c.target;
    // An empty string in the table means that no body is sent at all.
    if (!c.body.empty()) request.body = c.body;
    const testing::HttpReply reply = testing::Fetch(port(), request);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(base::Parse(reply.body).at("error"), c.error);
  }
  // Every case must be refused before any work is done: no tool call was recorded and no app entry
  // was saved.
  EXPECT_TRUE(testing::FakeRecordsOf(imap_record_, "call").empty());
  EXPECT_FALSE(store::GetMCPApp(*store_, "email-mcp").has_value());
}

TEST_F(EmailMCPRoutesTest, ToolFailuresAreAnsweredWithoutThePassword) {
  {
    // The override lasts only for this block, so the next one starts with a tool server that
    // accepts accounts again.
    testing::ScopedEnv fail("ORVI_FAKE_IMAP_FAIL", "imap_add_account");
    const testing::HttpReply reply =
        Send("POST", "/api/apps/email-mcp/accounts", mailbox("me@example.test"));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body.find("app-password-1"), std::string::npos) << reply.body;
    const std::string error = base::Parse(reply.body).at("error");
    EXPECT_TRUE(error.starts_with("添加邮箱账号失败：")) << error;
    // The app entry is saved only after the account was accepted, so a failed add leaves none
    // behind.
    EXPECT_FALSE(store::GetMCPApp(*store_, "email-mcp").has_value());
  }
  {
    // Here the add itself works and only the login check after it fails, which is reported as
    // testOk false in an otherwise successful reply.
    testing::ScopedEnv check("ORVI_FAKE_IMAP_TEST_OUTPUT", R"({"success":false,"error":"auth"})");
    const base::Json added =
        SendJSON("POST", "/api/apps/email-mcp/accounts", mailbox("me@example.test"));
    EXPECT_EQ(added.at("testOk"), false) << "the account stays added";
    EXPECT_EQ(added.at("accounts").size(), 1u);
    // A failed check is a normal answer with ok false, and the tool's output is handed on as text,
    // not unpacked.
    EXPECT_EQ(SendJSON("POST", "/api/apps/email-mcp/accounts/acc-1/test"),
              (base::Json{{"error", R"({"success":false,"error":"auth"})"}, {"ok", false}}));
  }
  // A list that cannot be fetched does not fail the status route: it answers with no accounts and
  // puts the reason in error.
  testing::ScopedEnv fail("ORVI_FAKE_IMAP_FAIL", "imap_list_accounts");
  const base::Json status = SendJSON("GET", "/api/apps/email-mcp/status");
  EXPECT_EQ(status.at("accounts"), base::Json::array());
  EXPECT_TRUE(std::string(status.at("error")).starts_with("IMAP login failed")) << status.dump();
}

}  // namespace
}  // namespace orvi::server
