/*
 * Tests the email app from its text helpers up to whole account operations. The first tests call
 * the parsers and builders directly, with no server. The fixture tests resolve a command, run
 * operations on a fake IMAP server that writes each tool call to imap_record_, and check both the
 * returned result and the recorded calls. ORVI_FAKE_IMAP_* variables make the fake fail or print
 * given output. User-visible messages are compared word for word, so rewording one in the product
 * breaks a test here.
 */
#include "mcpapps/email_app.h"

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "mcpapps_fixture.h"
#include "store/mcp_apps.h"

namespace orvi::mcpapps {
namespace {

using base::Json;
using testing::ScopedEnv;

TEST(EmailAccountsOutputTest, ReadsTheWrappedOrBareListAndNothingElse) {
  // Expected from both the wrapped and the bare form. Members outside the known set, such as the
  // password, are dropped, and member names match without regard to case. The six members here are
  // present in each parsed account, with an empty, zero or false default, while email and the SMTP
  // members appear only when the input has them. Unusable output gives an empty array, not an
  // exception.
  const Json one = Json::array({{{"id", "a1"},
                                 {"name", "Work"},
                                 {"host", "imap.example.test"},
                                 {"port", 993},
                                 {"user", "me"},
                                 {"tls", true}}});
  const struct {
    const char* label;
    std::string text;
    Json want;
  } cases[] = {
      {"wrapped", R"({"accounts":[{"id":"a1","name":"Work","host":"imap.example.test",
         "port":993,"user":"me","tls":true,"password":"never","createdAt":"x"}]})",
       one},
      {"bare list, names in another case",
       R"([{"ID":"a1","Name":"Work","host":"imap.example.test","port":993,"user":"me","TLS":true}])",
       one},
      {"optional members",
       R"([{"id":"b","email":"me@example.test","smtpHost":"smtp.example.test","smtpPort":465,
         "smtpSecure":false}])",
       Json::array({{{"id", "b"},
                     {"name", ""},
                     {"host", ""},
                     {"port", 0},
                     {"user", ""},
                     {"email", "me@example.test"},
                     {"tls", false},
                     {"smtpHost", "smtp.example.test"},
                     {"smtpPort", 465},
                     {"smtpSecure", false}}})},
      {"a member of the wrong type", R"({"accounts":[{"id":"a","port":"993"}]})", Json::array()},
      {"an object without accounts", R"({"ok":true})", Json::array()},
      {"not JSON", "3 accounts configured", Json::array()},
      {"blank", "  \n", Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ParseEmailAccountsOutput(c.text), c.want);
  }
}

TEST(EmailAccountToolsTest, AddArgumentsLeaveOutWhatWasNotGiven) {
  EmailAccountRequest a;
  a.Name = "me";
  a.Host = "imap.example.test";
  a.User = "me";
  a.Password = " pw ";
  // The port and TLS were not set, yet go out as 993 and true. The password keeps its outer
  // blanks, since trimming could change it, and the email and SMTP members are absent rather than
  // empty.
  EXPECT_EQ(AddAccountArguments(a), (Json{{"name", "me"},
                                          {"host", "imap.example.test"},
                                          {"port", 993},
                                          {"user", "me"},
                                          {"password", " pw "},
                                          {"tls", true}}));
  a.Email = "me@example.test";
  a.SMTPHost = "smtp.example.test";
  a.SMTPSecure = false;
  // Ports outside the TCP range, here 0 and 70000, lose their member without an error, and the
  // other arguments are still sent; 465 passes.
  for (const auto& [port, sent] : {std::pair{0, false}, {70000, false}, {465, true}}) {
    SCOPED_TRACE(port);
    a.SMTPPort = port;
    const Json args = AddAccountArguments(a);
    EXPECT_EQ(args.contains("smtpPort"), sent);
    // An explicit false counts as given, so it must not be dropped like an unset value.
    EXPECT_EQ(args.at("smtpSecure"), false);
    EXPECT_EQ(args.at("email"), "me@example.test");
  }
}

TEST(EmailAccountToolsTest, TheAddedIdAndTheCheckOutcomeAreReadFromTheOutput) {
  // The top-level id is trimmed and comes first; when it is empty, the one under `account` is
  // used, so the third line yields "a3". Text that is not JSON, or an id that is a number, gives
  // "".
  EXPECT_EQ(AddedAccountID(R"({"id":" a1 "})"), "a1");
  EXPECT_EQ(AddedAccountID(R"({"account":{"id":"a2"}})"), "a2");
  EXPECT_EQ(AddedAccountID(R"({"id":"","account":{"id":"a3"}})"), "a3");
  EXPECT_EQ(AddedAccountID("Account added."), "");
  EXPECT_EQ(AddedAccountID(R"({"id":7})"), "");

  EXPECT_TRUE(AccountCheckFailed(R"({"success":false})"));
  // False with a capital letter is not valid JSON, so a parser would reject this output; the
  // failure has to be found in the text itself, ignoring case.
  EXPECT_TRUE(AccountCheckFailed(R"({"Connected":False})"));
  EXPECT_FALSE(AccountCheckFailed(R"({"success": false})"));  // only the compact form counts
  EXPECT_FALSE(AccountCheckFailed(R"({"success":true,"connected":true})"));
}

TEST(EmailAppRecordTest, TheReadOnlySwitchIsAlwaysWrittenAndRead) {
  const ServerCommand command{"/usr/bin/npx", {"-y", "imap-mcp-server"}, true};
  // An empty permission is filled in from the read-only flag.
  const store::MCPApp read_only = BuildEmailMCPApp(command, true, "", true);
  EXPECT_EQ(read_only.Env, (std::map<std::string, std::string>{{"IMAP_MCP_READ_ONLY", "true"}}));
  EXPECT_EQ(read_only.Permission, "read_only");
  const store::MCPApp read_write = BuildEmailMCPApp(command, false, "read_write", false);
  EXPECT_EQ(read_write.Env.at("IMAP_MCP_READ_ONLY"), "false");
  EXPECT_EQ(read_write.Permission, "read_write");
  EXPECT_EQ(read_write.Args, command.Args);
  // The admin record carries no switch at all, because the account tools it runs have to be able
  // to write.
  EXPECT_TRUE(BuildEmailMCPAdminApp(command).Env.empty());

  // Either sign is enough: a switch of "true", trimmed and in any case, or the permission
  // "read_only". With the switch "false" and the permission "read_only" the app still counts as
  // read-only.
  const struct {
    std::string switch_value;
    std::string permission;
    bool read_only;
  } cases[] = {
      {" TRUE ", "read_write", true},
      {"false", "read_write", false},
      {"false", "read_only", true},
      {"", "read_write", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.switch_value + "/" + c.permission);
    store::MCPApp app;
    app.Permission = c.permission;
    // An empty value stands for a record without the variable, not for one set to "".
    if (!c.switch_value.empty()) app.Env = {{"IMAP_MCP_READ_ONLY", c.switch_value}};
    EXPECT_EQ(EmailAppReadOnly(app), c.read_only);
  }
}

class EmailAccountsTest : public MCPAppsTest {
 protected:
  ServerCommand command_;

  void SetUp() override {
    MCPAppsTest::SetUp();
    // Resolved after the base set-up, because the expected command is the one under the fixture's
    // bin().
    command_ = ResolveEmailMCPCommand();
  }

  // The password contains the name and a fixed tail, so a test can search a message for it without
  // chance matches.
  static EmailAccountRequest mailbox(const std::string& name) {
    EmailAccountRequest a;
    a.Name = name;
    a.Host = "imap.example.test";
    a.User = name + "@example.test";
    a.Password = "pw-" + name + "-secret";
    return a;
  }
  // Copies of the recorded calls to one tool, in the order of the record; empty when the tool was
  // not called.
  std::vector<Json> calls(const std::string& tool) const {
    std::vector<Json> out;
    for (const Json& r : records(imap_record_, "call")) {
      if (r["tool"] == tool) out.push_back(r);
    }
    return out;
  }
};

TEST_F(EmailAccountsTest, TheInstalledServerIsUsedBeforeNpx) {
  EXPECT_EQ(command_.Command, bin("imap-mcp-server"));
  EXPECT_TRUE(command_.Args.empty());
  EXPECT_TRUE(command_.Available);
}

TEST_F(EmailAccountsTest, AnAccountIsAddedCheckedListedAndRemoved) {
  const AddedAccount added = AddEmailAccount({}, command_, mailbox("work"));
  EXPECT_TRUE(added.TestOK);
  EXPECT_EQ(added.Message, "邮箱「work」已 AES-256 加密保存，且 IMAP 登录校验通过");
  ASSERT_EQ(calls("imap_test_account").size(), 1u);
  // The id comes from the output of the add call, so this also proves that it was read and handed
  // on to the check.
  EXPECT_EQ(calls("imap_test_account")[0]["arguments"], (Json{{"accountId", "acc-1"}}));
  // The account tools run without the read-only switch.
  EXPECT_TRUE(calls("imap_add_account")[0]["readOnly"].is_null());

  EmailAccountList list = ListEmailMCPAccounts({}, command_);
  EXPECT_EQ(list.Error, "");
  ASSERT_EQ(list.Accounts.size(), 1u);
  EXPECT_EQ(list.Accounts[0]["id"], "acc-1");
  // The list passes through the same filter as the parser test, which drops members such as
  // createdAt.
  EXPECT_FALSE(list.Accounts[0].contains("createdAt"));

  EXPECT_TRUE(TestEmailAccount({}, command_, "acc-1").OK);
  RemoveEmailAccount({}, command_, "acc-1");
  EXPECT_TRUE(ListEmailMCPAccounts({}, command_).Accounts.empty());
  // Caught by hand rather than with EXPECT_THROW so that the text can be compared: a fixed prefix
  // followed by the server's own error.
  try {
    RemoveEmailAccount({}, command_, "acc-1");
    ADD_FAILURE() << "removed twice";
  } catch (const EmailToolError& e) {
    EXPECT_EQ(std::string(e.what()), "移除邮箱账号失败：no account acc-1");
  }
}

TEST_F(EmailAccountsTest, AFailedAddNeverShowsThePassword) {
  // The fake's error repeats the arguments it was given, password included, so passing that text
  // on unchanged would leak it.
  ScopedEnv fail("ORVI_FAKE_IMAP_FAIL", "imap_add_account");
  try {
    AddEmailAccount({}, command_, mailbox("work"));
    ADD_FAILURE() << "no error";
  } catch (const EmailToolError& e) {
    const std::string what = e.what();
    EXPECT_TRUE(what.starts_with("添加邮箱账号失败：IMAP login failed for")) << what;
    EXPECT_EQ(what.find("pw-work-secret"), std::string::npos) << what;
    // The password's value is masked in place, so the rest of the server's message stays readable.
    EXPECT_NE(what.find("\"password\":\"***\""), std::string::npos) << what;
  }
}

TEST_F(EmailAccountsTest, TheCheckAfterAddingFollowsWhatTheServerSays) {
  // Once the account is saved, a failing check is reported through TestOK and the message, not
  // thrown. An empty tested_id means that no check call is expected: without an id in the output
  // there is nothing to check, so TestOK stays true and the message speaks only of saving.
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> env;
    bool test_ok;
    std::string message;
    std::string tested_id;
  } cases[] = {
      {"output that is not JSON",
       {{"ORVI_FAKE_IMAP_ADD_OUTPUT", "Account added."}},
       true,
       "已加密保存至本机 ~/.imap-mcp/",
       ""},
      {"the id only under account",
       {{"ORVI_FAKE_IMAP_ADD_OUTPUT", R"({"account":{"id":"x9"}})"}},
       true,
       "邮箱「work」已 AES-256 加密保存，且 IMAP 登录校验通过",
       "x9"},
      {"a check that could not connect",
       {{"ORVI_FAKE_IMAP_TEST_OUTPUT", R"({"Connected":False,"error":"timeout"})"}},
       false,
       R"(账号已保存，但连接校验未通过：{"Connected":False,"error":"timeout"})",
       "acc-1"},
      {"a check tool that fails",
       {{"ORVI_FAKE_IMAP_FAIL", "imap_test_account"}},
       false,
       R"(账号已保存，但 IMAP 连通测试失败：IMAP login failed for {"accountId":"acc-1"})",
       "acc-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts with no accounts and no record, so the fake's first id is acc-1 again and
    // calls() counts this case alone. Removing a path that does not exist is no error here.
    std::filesystem::remove_all(home_.user_home() + "/.imap-mcp");
    std::filesystem::remove(imap_record_);
    // The vector lives for one iteration, so a case's variables do not reach the next one.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));

    const AddedAccount added = AddEmailAccount({}, command_, mailbox("work"));
    EXPECT_EQ(added.TestOK, c.test_ok);
    EXPECT_EQ(added.Message, c.message);
    const std::vector<Json> tests = calls("imap_test_account");
    // Checks the number of calls before tests[0] is read: none for an empty tested_id, otherwise
    // exactly one.
    ASSERT_EQ(tests.size(), c.tested_id.empty() ? 0u : 1u);
    if (!tests.empty()) {
      EXPECT_EQ(tests[0]["arguments"]["accountId"], c.tested_id);
    }
  }
}

TEST_F(EmailAccountsTest, WithoutACommandNothingIsListed) {
  // The last member marks the command as unavailable. That comes back in Error rather than as an
  // exception, and the empty record shows that no tool was called.
  const EmailAccountList list = ListEmailMCPAccounts({}, {"npx", {"-y", "imap-mcp-server"}, false});
  EXPECT_TRUE(list.Accounts.empty());
  EXPECT_EQ(list.Error, "本机未检测到 Node.js / npx 环境");
  EXPECT_TRUE(records(imap_record_, "call").empty());
}

TEST_F(EmailAccountsTest, SavingTheAppMirrorsAndProbesIt) {
  const SavedApp saved =
      UpsertAndSyncEmailMCP(*store_, {}, command_, false, "read_write", true, ProbeAfterSave::Yes);
  EXPECT_EQ(saved.SyncError, "");
  // Stops the test here if there is no probe, because the next line dereferences it.
  ASSERT_TRUE(saved.Probe.has_value());
  EXPECT_TRUE(saved.Probe->OK) << saved.Probe->Error;
  EXPECT_EQ(saved.App.LastStatus, "ok");
  EXPECT_EQ(saved.App.Tools.size(), 5u);
  EXPECT_EQ(saved.App.Env.at("IMAP_MCP_READ_ONLY"), "false");
  const auto commands = agyCommands();
  // Enabling has to be the second and last command; the size is asserted first so that the index
  // is valid.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1], (std::vector<std::string>{"mcp", "enable", "email-mcp"}));

  // Back to read-only, without a probe: the stored probe stays.
  const SavedApp again =
      UpsertAndSyncEmailMCP(*store_, {}, command_, true, "", true, ProbeAfterSave::No);
  EXPECT_FALSE(again.Probe.has_value());
  EXPECT_EQ(again.App.LastStatus, "ok");
  // Read back from the store rather than from `again`, which proves that the switch was saved and
  // not merely returned.
  EXPECT_TRUE(EmailAppReadOnly(*store::GetMCPApp(*store_, kEmailAppID)));
}

}  // namespace
}  // namespace orvi::mcpapps
