/*
 * Takes Feishu credentials from choice to saving: an id is masked, server arguments are built and
 * read back, and gaps in a request are filled from the stored app and then the channel. The
 * fixture writes apps straight into the store and turns a refused choice into its error text. The
 * last test goes from a setup through a probe of the fake server to the saved record.
 */
#include "mcpapps/feishu_app.h"

#include <gtest/gtest.h>

#include "mcpapps_fixture.h"
#include "store/mcp_apps.h"

namespace orvi::mcpapps {
namespace {

using Args = std::vector<std::string>;

// Eleven characters keep their first six and last four, so only the b of cli_a1b2c3d is hidden.
// Ten characters keep just the first three, as 1234567890 gives 123***. A blank id gives an empty
// text, not a bare mask.
TEST(FeishuAppIDTest, MaskKeepsTheEnds) {
  const struct {
    std::string id;
    std::string want;
  } cases[] = {
      {"cli_a1b2c3d", "cli_a1***2c3d"}, {"abc12", "abc***"}, {"ab", "ab***"}, {"  ", ""}, {"", ""},
      {"1234567890", "123***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(MaskFeishuAppID(c.id), c.want);
  }
}

TEST(FeishuArgsTest, StoredArgumentsAreReadBack) {
  const FeishuAppCredentials lark{"cli_1", "sec", "lark"};
  const Args built = BuildFeishuMCPArgs({"-y", "@larksuiteoapi/lark-mcp"}, lark, true);
  EXPECT_EQ(built, (Args{"-y", "@larksuiteoapi/lark-mcp", "mcp", "-a", "cli_1", "-s", "sec", "-t",
                         "preset.default,preset.calendar.default", "-d",
                         "https://open.larksuite.com", "--oauth"}));
  const FeishuArgs read = ExtractFeishuArgs(built);
  EXPECT_EQ(read.AppID, "cli_1");
  EXPECT_EQ(read.AppSecret, "sec");
  EXPECT_EQ(read.Domain, "lark");
  EXPECT_TRUE(read.OAuth);

  // The long option names are read too, the id is trimmed and the address turns back into its
  // domain name. The closing -a has no value after it and must not wipe the id already read.
  const FeishuArgs other = ExtractFeishuArgs(
      {"--app-id", " cli_2 ", "--app-secret", "s2", "--domain", "https://open.feishu.cn", "-a"});
  EXPECT_EQ(other.AppID, "cli_2");
  EXPECT_EQ(other.AppSecret, "s2");
  EXPECT_EQ(other.Domain, "feishu");
  EXPECT_FALSE(other.OAuth);
  // The seven are mcp, -a, -s and -t with their three values, so the feishu domain adds no -d pair
  // and the false adds no --oauth.
  EXPECT_EQ(BuildFeishuMCPArgs({}, {"a", "s", "feishu"}, false).size(), 7u);
}

class FeishuCredsTest : public MCPAppsTest {
 protected:
  const FeishuAppCredentials channel_{"cli_channel", "channel-secret", "lark"};

  // Stores the app without starting a server, so that tests can plant unusable values as well.
  void storeApp(const std::string& id, const std::string& secret, const std::string& domain) {
    FeishuAppSetup setup;
    setup.Creds = {id, secret, domain};
    setup.Probe = ProbeAfterSave::No;
    store::UpsertMCPApp(*store_, BuildFeishuMCPApp(ResolveFeishuMCPCommand(), setup));
  }
  // An empty text means the choice succeeded. An exception of another type is not caught here and
  // fails the test.
  std::string failure(const std::optional<FeishuAppCredentials>& channel,
                      const FeishuCredsRequest& request) {
    try {
      ResolveFeishuMCPCreds(*store_, channel, request);
      return "";
    } catch (const FeishuCredentialsError& e) {
      return e.what();
    }
  }
};

constexpr char kNoID[] =
    "未找到飞书 App ID：请先在「消息通道 → 飞书」配置应用，或在下方填写 App ID 与 App Secret";
constexpr char kNoSecret[] =
    "未找到飞书 App Secret：请复用已配置的飞书通道，或输入完整的 App Secret";

TEST_F(FeishuCredsTest, ReuseTakesTheChannelsAsTheyAre) {
  const FeishuAppCredentials got = ResolveFeishuMCPCreds(
      *store_, channel_, {.Reuse = true, .AppID = "cli_asked", .AppSecret = "x", .Domain = ""});
  EXPECT_EQ(got.AppID, "cli_channel");
  EXPECT_EQ(got.AppSecret, "channel-secret");
  EXPECT_EQ(got.Domain, "lark");
  // Without a bridge the channel counts as unconfigured.
  EXPECT_EQ(failure(std::nullopt, {.Reuse = true}), kNoID);
}

// The fields are filled one by one: cli_new with no secret is paired with stored-secret. An
// unknown domain counts as given and becomes feishu; it does not fall back to the stored lark.
TEST_F(FeishuCredsTest, GapsAreFilledFromTheStoredAppThenTheChannel) {
  storeApp("cli_stored", "stored-secret", "lark");
  const struct {
    const char* label;
    FeishuCredsRequest request;
    FeishuAppCredentials want;
  } cases[] = {
      {"a blank secret comes from the stored app",
       {.AppID = " cli_new ", .Domain = "FEISHU"},
       {"cli_new", "stored-secret", "feishu"}},
      {"nothing given: the stored app whole", {}, {"cli_stored", "stored-secret", "lark"}},
      {"the request wins",
       {.AppID = "cli_new", .AppSecret = "new", .Domain = "Lark"},
       {"cli_new", "new", "lark"}},
      {"an unknown domain is feishu",
       {.AppID = "cli_new", .Domain = "example"},
       {"cli_new", "stored-secret", "feishu"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const FeishuAppCredentials got = ResolveFeishuMCPCreds(*store_, channel_, c.request);
    EXPECT_EQ(got.AppID, c.want.AppID);
    EXPECT_EQ(got.AppSecret, c.want.AppSecret);
    EXPECT_EQ(got.Domain, c.want.Domain);
  }
}

TEST_F(FeishuCredsTest, TheChannelFillsWhatNothingElseHas) {
  const FeishuAppCredentials got = ResolveFeishuMCPCreds(*store_, channel_, {});
  EXPECT_EQ(got.AppID, "cli_channel");
  EXPECT_EQ(got.AppSecret, "channel-secret");
  EXPECT_EQ(got.Domain, "lark");
  // A secret given with no id is kept; the channel then lends only its id.
  EXPECT_EQ(ResolveFeishuMCPCreds(*store_, channel_, {.AppSecret = "mine"}).AppSecret, "mine");
}

// No channel is passed, so a refused value ends in an error and is not covered up by the channel's
// own.
TEST_F(FeishuCredsTest, PlaceholdersAndMaskedSecretsAreNeverUsed) {
  for (const std::string& secret : {std::string("***"), std::string("请填入 App Secret")}) {
    SCOPED_TRACE(secret);
    storeApp("cli_stored", secret, "feishu");
    EXPECT_EQ(failure(std::nullopt, {.AppID = "cli_new"}), kNoSecret);
    EXPECT_EQ(failure(std::nullopt, {.AppID = "cli_new", .AppSecret = secret}), kNoSecret);
  }
  // The secret is real here, so only the id can be at fault, first the stored one and then the
  // requested one.
  storeApp("请填入 App ID", "real-secret", "feishu");
  EXPECT_EQ(failure(std::nullopt, {}), kNoID);
  EXPECT_EQ(failure(std::nullopt, {.AppID = "请填入 App ID"}), kNoID);
}

TEST_F(FeishuCredsTest, SavingProbesThroughTheServerAndHidesTheSecret) {
  const ServerCommand command = ResolveFeishuMCPCommand();
  EXPECT_EQ(command.Command, bin("lark-mcp"));
  FeishuAppSetup setup;
  setup.Creds = {"cli_a1b2c3d", "the-app-secret", "feishu"};
  setup.Permission = "read_write";
  // The server complains naming its secret; the kept error must not.
  testing::ScopedEnv fail("ORVI_FAKE_MCP_EXIT_EARLY", "1");
  testing::ScopedEnv complaint("ORVI_FAKE_MCP_STDERR", "bad secret the-app-secret");
  // The setup leaves its Probe field untouched, and that default has to probe, or saved.Probe
  // would be empty.
  const SavedApp saved = UpsertAndSyncFeishuMCP(*store_, {}, command, setup);
  ASSERT_TRUE(saved.Probe.has_value());
  EXPECT_FALSE(saved.Probe->OK);
  EXPECT_EQ(saved.Probe->Error.find("the-app-secret"), std::string::npos) << saved.Probe->Error;
  EXPECT_NE(saved.Probe->Error.find("bad secret ***"), std::string::npos) << saved.Probe->Error;
  EXPECT_EQ(saved.App.LastError, saved.Probe->Error);
  EXPECT_EQ(saved.App.LastStatus, "error");
  EXPECT_EQ(saved.App.Permission, "read_write");
  EXPECT_EQ(saved.App.Args.back(), "--oauth");
  // One start with mcp as its first argument shows that the linked program ran directly; through
  // npx the package arguments would come before it.
  const auto starts = records(mcp_record_, "start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"][0], "mcp");
}

}  // namespace
}  // namespace orvi::mcpapps
