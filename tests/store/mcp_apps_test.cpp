/*
 * Checks how app records are normalised, protected, masked and merged when saved. Secrets make a
 * round trip: a save encrypts them in their columns, Masked hides them in the copy for the
 * browser, and the next save puts stored values back where that copy still carries the mask. The
 * plain argument and id functions are tested first without a store, then the fixture tests run
 * them through UpsertMCPApp. How a blank field is treated differs by field: keys and environments
 * are kept, headers are removed. Probe results survive a later save.
 */
#include "store/mcp_apps.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "platform/protect.h"
#include "store/mcp_args.h"
#include "store_fixture.h"

namespace orvi::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Args = std::vector<std::string>;

// Transport is left unset here, and a save then applies the HTTP rules, which is why a test can
// provoke the address error without naming a transport.
MCPApp httpApp(const std::string& id, const std::string& url = "https://mcp.example.test/mcp") {
  MCPApp a;
  a.ID = id;
  a.URL = url;
  a.Enabled = true;
  return a;
}

// No URL is set, since the address is not checked for this transport; the command is the required
// part.
MCPApp stdioApp(const std::string& id, Args args = {}) {
  MCPApp a;
  a.ID = id;
  a.Transport = "stdio";
  a.Command = "npx";
  a.Args = std::move(args);
  a.Enabled = true;
  return a;
}

TEST(MCPArgsTest, MaskHidesOnlySecretValues) {
  // A secret flag claims the next argument whatever it looks like. In the case "--secret",
  // "--token", "plain" the second is masked as the value, so it is no longer a flag and "plain"
  // stays visible. Blank values are left as they are, so the reader can tell an unset secret from
  // a hidden one.
  const struct {
    const char* label;
    Args args;
    Args want;
  } cases[] = {
      {"the value after a flag alone",
       {"-a", "cli_app", "-s", "secret", "-t", "preset"},
       {"-a", "cli_app", "-s", "***", "-t", "preset"}},
      {"flags match trimmed and in any case", {" --API-KEY ", "k1"}, {" --API-KEY ", "***"}},
      {"the joined form keeps its flag",
       {"--token=abc", "--Secret=x=y"},
       {"--token=***", "--Secret=***"}},
      {"an empty joined value is shown as it is", {"--token="}, {"--token="}},
      {"a blank value after a flag is shown as it is", {"--password", " "}, {"--password", " "}},
      {"a trailing flag has no value", {"run", "--password"}, {"run", "--password"}},
      {"the value is not read as a flag",
       {"--secret", "--token", "plain"},
       {"--secret", "***", "plain"}},
      {"other flags stay", {"--user=me", "-v", "x"}, {"--user=me", "-v", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(MaskSensitiveArgs(c.args), c.want);
  }
}

TEST(MCPArgsTest, RestorePutsStoredValuesBackForMaskedOnes) {
  // Holds both forms, a flag followed by its value and a flag joined to it by "=", so that
  // restoring can be tried across the two.
  const Args stored = {"-a", "cli_app", "-s", "secret", "--token=abc", "--password", "old"};
  // Stored values are found by flag name and not by position: "-s=***" gets its value from the
  // separate "-s", "secret" pair. The flag keeps the spelling it was sent with, as "--Token=abc"
  // shows. A mask with no stored counterpart stays a literal "***".
  const struct {
    const char* label;
    Args given;
    Args want;
  } cases[] = {
      {"the masked copy round-trips", MaskSensitiveArgs(stored), stored},
      {"the joined form, flag in another case", {"--Token=***"}, {"--Token=abc"}},
      {"the joined form restores a separately stored flag", {"-s=***"}, {"-s=secret"}},
      {"a new value replaces the stored one", {"-s", "fresh"}, {"-s", "fresh"}},
      {"a mask with nothing stored stays", {"--api-key", "***"}, {"--api-key", "***"}},
      {"a trailing flag stays", {"--password"}, {"--password"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(RestoreMaskedArgs(c.given, stored), c.want);
  }
  EXPECT_EQ(RestoreMaskedArgs({"-s", "***"}, {}), (Args{"-s", "***"}));
}

TEST(MCPAppIdTest, NormalizeMCPID) {
  // Letters are lowered and each run of other characters becomes one dash, then dashes and
  // underscores at the ends are removed. "Ünïcode x" shows it: the first letter turns into a
  // leading dash and is trimmed, the third splits the word, giving "n-code-x". A name with no
  // usable character comes out empty, which a save refuses.
  EXPECT_EQ(NormalizeMCPID("  GitHub Tools "), "github-tools");
  EXPECT_EQ(NormalizeMCPID("飞书"), "");
  EXPECT_EQ(NormalizeMCPID("__My  App!!__"), "my-app");
  EXPECT_EQ(NormalizeMCPID("Ünïcode x"), "n-code-x");
  EXPECT_EQ(NormalizeMCPID(std::string(40, 'a')), std::string(32, 'a'));
}

class MCPAppsTest : public StoreTest {
 protected:
  void TearDown() override { base::SetNowForTest(std::nullopt); }
  static void SetClock(const std::string& stamp) {
    base::SetNowForTest(base::ParseRFC3339(stamp).value());
  }
  // Returns the app as the store hands it back, so checks on the result see the normalised and
  // merged values, not the input.
  MCPApp Save(const MCPApp& app) { return UpsertMCPApp(*store_, app); }
  // Matches the full message, since that text is what tells one refusal from another; an exception
  // of another type is not caught and fails the test.
  void ExpectRefused(const MCPApp& app, const std::string& message) {
    try {
      Save(app);
      ADD_FAILURE() << "saved";
    } catch (const orvi::Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
};

TEST_F(MCPAppsTest, IdComesFromTheIdOrTheName) {
  // An id that is given is normalised too, not just one taken from the name, and the cut to 32
  // characters applies here as well.
  EXPECT_EQ(Save(httpApp("GitHub Tools")).ID, "github-tools");
  EXPECT_EQ(Save(httpApp(std::string(40, 'b'))).ID, std::string(32, 'b'));
  // With a blank id the name supplies it: the Chinese part turns into a trailing dash and is
  // trimmed, leaving "pms", while the stored name keeps its full text.
  MCPApp by_name = httpApp("");
  by_name.Name = " PMS 系统 ";
  const MCPApp saved = Save(by_name);
  EXPECT_EQ(saved.ID, "pms");
  EXPECT_EQ(saved.Name, "PMS 系统");
  EXPECT_EQ(Save(httpApp("only-id")).Name, "only-id");

  MCPApp chinese = httpApp("");
  chinese.Name = "飞书";
  ExpectRefused(chinese, "应用标识只能包含小写字母、数字、短横线或下划线（如 pms、github）");
  // The four accepted saves, with no row from the refused one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mcp_apps"), 4);
}

TEST_F(MCPAppsTest, AddressAndCommandRules) {
  // One message covers a wrong scheme, an upper-case scheme and a blank address, so the scheme
  // test is case-sensitive.
  const char* kURL = "HTTP MCP 必须填写合法的 http:// 或 https:// 地址";
  ExpectRefused(httpApp("a", "ftp://files.example.test"), kURL);
  ExpectRefused(httpApp("a", "HTTP://mcp.example.test"), kURL);
  ExpectRefused(httpApp("a", " "), kURL);
  MCPApp no_command = stdioApp("b");
  no_command.Command = " \u3000";
  ExpectRefused(no_command, "Stdio MCP 必须填写可执行命令");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mcp_apps"), 0);

  // Fields of the transport not in use are still trimmed and stored, but not validated: an HTTP
  // app may carry a command, and a stdio app any text as its URL.
  MCPApp http = httpApp("c", " http://127.0.0.1:9/mcp ");
  http.Command = " npx ";
  const MCPApp saved = Save(http);
  EXPECT_EQ(saved.URL, "http://127.0.0.1:9/mcp");
  EXPECT_EQ(saved.Command, "npx");
  MCPApp stdio = stdioApp("d");
  stdio.URL = "not a url";
  EXPECT_EQ(Save(stdio).URL, "not a url");
}

TEST_F(MCPAppsTest, ValuesOutsideTheirSetsGetDefaults) {
  // Known values are trimmed and lowered; the header name is trimmed but keeps its case. Anything
  // unknown gets the default, so the permission "write" ends up as the narrower read_only.
  const struct {
    const char* transport;
    const char* auth_type;
    const char* auth_header;
    const char* permission;
    const char* want_transport;
    const char* want_auth;
    const char* want_header;
    const char* want_permission;
  } cases[] = {
      {" STDIO ", "Header", " X-Key ", "READ_WRITE", "stdio", "header", "X-Key", "read_write"},
      {"grpc", "basic", " ", "write", "http", "bearer", "Authorization", "read_only"},
      {"", " none ", "", "", "http", "none", "Authorization", "read_only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    // Each row saves over the same id, so the second one also shows that an unknown value gets the
    // default and not the "stdio" or "header" stored just before.
    MCPApp a = httpApp("sets");
    // The first row turns into a stdio app, which would be refused without a command.
    a.Command = "tool";
    a.Transport = c.transport;
    a.AuthType = c.auth_type;
    a.AuthHeader = c.auth_header;
    a.Permission = c.permission;
    const MCPApp saved = Save(a);
    EXPECT_EQ(saved.Transport, c.want_transport);
    EXPECT_EQ(saved.AuthType, c.want_auth);
    EXPECT_EQ(saved.AuthHeader, c.want_header);
    EXPECT_EQ(saved.Permission, c.want_permission);
  }
}

TEST_F(MCPAppsTest, BlankKeyKeepsTheStoredOneAndANewKeyReplacesIt) {
  MCPApp a = httpApp("gh");
  a.APIKey = " k1 ";
  EXPECT_EQ(Save(a).APIKey, "k1");
  // A blank key means "unchanged", since the browser is told that a key is set but does not
  // receive it and so cannot send it back.
  a.APIKey = " ";
  const MCPApp kept = Save(a);
  EXPECT_EQ(kept.APIKey, "k1");
  EXPECT_TRUE(kept.APIKeySet);
  EXPECT_TRUE(Masked(kept).APIKeySet);
  a.APIKey = "k2";
  EXPECT_EQ(Save(a).APIKey, "k2");
}

TEST_F(MCPAppsTest, EmptyEnvironmentKeepsTheStoredOneAndAGivenOneReplacesIt) {
  MCPApp a = stdioApp("mail");
  a.Env = {{"IMAP_USER", "me"}, {"IMAP_PASS", "pw"}};
  Save(a);
  // An empty map means "not given", because the browser copy carries the names alone. A map with
  // entries replaces the stored one whole, so the last save leaves ONLY and drops both earlier
  // names.
  a.Env.clear();
  EXPECT_EQ(Save(a).Env,
            (std::map<std::string, std::string>{{"IMAP_PASS", "pw"}, {"IMAP_USER", "me"}}));
  a.Env = {{"ONLY", "1"}};
  EXPECT_EQ(Save(a).Env, (std::map<std::string, std::string>{{"ONLY", "1"}}));
}

TEST_F(MCPAppsTest, HeadersNotSentAreRemovedAndMaskedOnesRestored) {
  MCPApp a = httpApp("hdr");
  a.Headers = {{"X-Token", "secret"}, {"X-Team", "core"}};
  Save(a);
  // Headers follow the opposite rule to the environment: the map sent is the complete list, so
  // X-Team disappears. The mask is recognised after trimming and restored by name; X-New has
  // nothing stored, so its "***" is kept as text.
  a.Headers = {{"X-Token", " *** "}, {"X-New", "***"}};
  EXPECT_EQ(Save(a).Headers,
            (std::map<std::string, std::string>{{"X-New", "***"}, {"X-Token", "secret"}}));
  // An empty map clears the headers here, where it would have kept the environment.
  a.Headers.clear();
  EXPECT_THAT(Save(a).Headers, IsEmpty());
}

TEST_F(MCPAppsTest, ArgumentsRoundTripThroughTheBrowserCopy) {
  // The list ends in a secret flag without a value, so masking and restoring must both cope with
  // running out of arguments.
  const Args stored = {
      "-y", "@larksuiteoapi/lark-mcp", "-a",        "cli_app", "-s", "s3cret", "--token=tk",
      "-t", "preset.default",          "--password"};
  const MCPApp saved = Save(stdioApp("feishu", stored));
  const MCPApp shown = Masked(saved);
  EXPECT_EQ(shown.Args, (Args{"-y", "@larksuiteoapi/lark-mcp", "-a", "cli_app", "-s", "***",
                              "--token=***", "-t", "preset.default", "--password"}));

  MCPApp back = stdioApp("feishu", shown.Args);
  // Changing the case of the flag checks that the stored "tk" is still found and that the new
  // spelling is the one saved.
  back.Args[6] = "--Token=***";
  Args want = stored;
  want[6] = "--Token=tk";
  EXPECT_EQ(Save(back).Args, want);

  // Index 5 is the value after "-s". Anything other than the mask counts as a new secret, while
  // the "--Token=***" still in the list is restored again.
  back.Args[5] = "n3w";
  EXPECT_EQ(Save(back).Args[5], "n3w");
}

TEST_F(MCPAppsTest, SecretColumnsAreNotInTheClear) {
  MCPApp a = stdioApp("vault", {"--api-key", "argsecret"});
  a.APIKey = "keysecret";
  a.Headers = {{"X-H", "headersecret"}};
  a.Env = {{"TOKEN", "envsecret"}};
  Save(a);
  const struct {
    const char* query;
    const char* secret;
  } cases[] = {{"SELECT api_key FROM mcp_apps", "keysecret"},
               {"SELECT headers_json FROM mcp_apps", "headersecret"},
               {"SELECT env_json FROM mcp_apps", "envsecret"},
               {"SELECT args_json FROM mcp_apps", "argsecret"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Reads the column with plain SQL, because GetMCPApp would return it already decrypted and
    // prove nothing about what is on disk.
    const std::string raw = Scalar(c.query);
    EXPECT_TRUE(platform::IsProtected(raw));
    EXPECT_THAT(raw, Not(HasSubstr(c.secret)));
  }
  const MCPApp read = GetMCPApp(*store_, " vault ").value();
  EXPECT_EQ(read.APIKey, "keysecret");
  EXPECT_EQ(read.Headers.at("X-H"), "headersecret");
  EXPECT_EQ(read.Env.at("TOKEN"), "envsecret");
  EXPECT_EQ(read.Args, (Args{"--api-key", "argsecret"}));
}

TEST_F(MCPAppsTest, UndecryptableColumnsReadAsEmptyAndAreNeverUsedAsTheKey) {
  MCPApp a = httpApp("moved");
  a.APIKey = "k";
  a.Headers = {{"X-H", "v"}};
  Save(a);
  // As if the database had been copied from another user's account.
  const std::string foreign = std::string(platform::kProtectedPrefix) + "bm90LW91cnMta2V5";
  Exec("UPDATE mcp_apps SET api_key = ?1, headers_json = ?1, env_json = ?1, args_json = ?1",
       {foreign});

  // A failed decryption does not throw and does not return the raw text: all four columns read as
  // empty, and the key counts as not set.
  const MCPApp read = GetMCPApp(*store_, "moved").value();
  EXPECT_EQ(read.APIKey, "");
  EXPECT_FALSE(read.APIKeySet);
  EXPECT_THAT(read.Headers, IsEmpty());
  EXPECT_THAT(read.Env, IsEmpty());
  EXPECT_THAT(read.Args, IsEmpty());

  // Saving now asks for the stored key and the stored header, but both read as empty. The key
  // stays empty, where keeping the raw column text would have made ciphertext the key, and the
  // mask stays as typed.
  a.APIKey.clear();
  a.Headers = {{"X-H", "***"}};
  const MCPApp saved = Save(a);
  EXPECT_EQ(saved.APIKey, "");
  EXPECT_EQ(saved.Headers.at("X-H"), "***");
}

TEST_F(MCPAppsTest, NewAppThenProbeThenResaveKeepsTheProbeFields) {
  SetClock("2026-03-01T08:00:00Z");
  // Before the first probe the status is "unknown" and the tool list is an empty JSON array, so
  // readers of the JSON need not handle null.
  const MCPApp fresh = Save(httpApp("probe"));
  EXPECT_EQ(fresh.LastStatus, "unknown");
  EXPECT_THAT(fresh.Tools, IsEmpty());
  EXPECT_EQ(ToJson(fresh)["tools"], base::Json::array());
  EXPECT_EQ(fresh.LastCheckedAt, "");

  SetClock("2026-03-01T09:00:00Z");
  // The probe stamps LastCheckedAt from the clock, trims its texts and keeps the tools in the
  // order given.
  const MCPApp probed = UpdateMCPAppProbe(*store_, "probe",
                                          {.Status = "ok",
                                           .Error = " ",
                                           .ServerInfo = " srv 1.0 ",
                                           .Instructions = " use it ",
                                           .Tools = {{"search", "Search things"}, {"fetch", ""}}})
                            .value();
  EXPECT_EQ(probed.LastStatus, "ok");
  EXPECT_EQ(probed.ServerInfo, "srv 1.0");
  EXPECT_EQ(probed.Instructions, "use it");
  EXPECT_EQ(probed.LastCheckedAt, "2026-03-01T09:00:00Z");
  EXPECT_EQ(probed.Tools, (std::vector<MCPTool>{{"search", "Search things"}, {"fetch", ""}}));

  SetClock("2026-03-01T10:00:00Z");
  // This app carries no probe fields, as one sent from a form would not. The save must keep those
  // stored: LastCheckedAt stays at 09:00 and CreatedAt at 08:00, while UpdatedAt moves to 10:00.
  MCPApp again = httpApp("probe");
  again.Description = "changed";
  const MCPApp resaved = Save(again);
  EXPECT_EQ(resaved.LastStatus, "ok");
  EXPECT_EQ(resaved.Tools, probed.Tools);
  EXPECT_EQ(resaved.LastCheckedAt, "2026-03-01T09:00:00Z");
  EXPECT_EQ(resaved.CreatedAt, "2026-03-01T08:00:00Z");
  EXPECT_EQ(resaved.UpdatedAt, "2026-03-01T10:00:00Z");
  EXPECT_EQ(resaved.Description, "changed");
}

TEST_F(MCPAppsTest, BrowserCopyShape) {
  MCPApp a = stdioApp("shape", {"--secret", "v"});
  a.APIKey = "key";
  // The blank header is there to show that masking skips values with nothing to hide.
  a.Headers = {{"X-A", "a"}, {"X-Blank", " "}};
  a.Env = {{"B", "2"}, {"A", "1"}};
  const MCPApp saved = Save(a);
  const base::Json j = ToJson(Masked(saved));

  EXPECT_FALSE(j.contains("apiKey"));
  EXPECT_EQ(j["apiKeySet"], true);
  // Environment values do not leave the server in any form; the names come out sorted because the
  // field is a std::map, though B was given first.
  EXPECT_FALSE(j.contains("env"));
  EXPECT_EQ(j["envKeys"], base::Json::array({"A", "B"}));
  EXPECT_EQ(j["headers"], (base::Json{{"X-A", "***"}, {"X-Blank", " "}}));
  EXPECT_EQ(j["args"], base::Json::array({"--secret", "***"}));
  EXPECT_EQ(GetMCPApp(*store_, "shape").value(), saved);  // the stored app is untouched

  // Without content, envKeys and headers are left out of the JSON, while args and apiKeySet are
  // present even when empty or false.
  const base::Json bare = ToJson(Masked(Save(httpApp("bare"))));
  EXPECT_EQ(bare["apiKeySet"], false);
  EXPECT_FALSE(bare.contains("envKeys"));
  EXPECT_FALSE(bare.contains("headers"));
  EXPECT_EQ(bare["args"], base::Json::array());
}

TEST_F(MCPAppsTest, ListToggleAndDelete) {
  SetClock("2026-03-01T08:00:00Z");
  Save(httpApp("older"));
  SetClock("2026-03-01T09:00:00Z");
  Save(httpApp("newer"));
  SetClock("2026-03-01T10:00:00Z");
  // The toggle happens last, at 10:00, yet the list below still puts "newer" first, so switching
  // an app on or off does not move it to the top.
  EXPECT_FALSE(SetMCPAppEnabled(*store_, " older ", false).value().Enabled);
  std::vector<std::string> ids;
  for (const auto& app : ListMCPApps(*store_)) ids.push_back(app.ID);
  EXPECT_THAT(ids, ElementsAre("newer", "older"));

  // An unknown id is an ordinary result, an empty optional or false, not an exception. A blank id
  // simply finds nothing, and the ids are trimmed before the lookup.
  EXPECT_EQ(SetMCPAppEnabled(*store_, "gone", true), std::nullopt);
  EXPECT_EQ(UpdateMCPAppProbe(*store_, "gone", {.Status = "ok"}), std::nullopt);
  EXPECT_FALSE(DeleteMCPApp(*store_, "gone"));
  EXPECT_TRUE(DeleteMCPApp(*store_, " newer "));
  EXPECT_EQ(GetMCPApp(*store_, "newer"), std::nullopt);
  EXPECT_EQ(GetMCPApp(*store_, " "), std::nullopt);
}

}  // namespace
}  // namespace orvi::store
