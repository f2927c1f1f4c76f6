/*
 * Checks how an MCP app is copied into agy's own list by running agy commands: an add followed by
 * enable or disable, or a single remove. A fake agy stands in for the program; environment
 * variables tell it how long to sleep, what to complain about and how to exit. It writes its
 * arguments to a record file, and commands() reads them back in the order they ran. A failure
 * arrives as AgyMirrorError, whose text must not show the app's secrets.
 */
#include "mcpclient/registry_mirror.h"

#include <thread>

#include <gtest/gtest.h>

#include "mcpclient/tool_launch.h"
#include "support/fakes.h"
#include "support/temp_home.h"

namespace orvi::mcpclient {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using orvi::testing::ScopedEnv;

// The fake agy records every command it is given.
class RegistryMirrorTest : public ::testing::Test {
 protected:
  // The order of these members matters: they are initialised from top to bottom, and the record
  // path needs the home directory while the environment variable needs the path.
  orvi::testing::TestHome home_;
  const std::string record_ = home_.root() + "/record.jsonl";
  ScopedEnv record_env_{"ORVI_FAKE_RECORD", record_};
  const std::string agy_ = orvi::testing::FakeTool("agy");

  // The arguments of each agy command run so far.
  std::vector<Args> commands() const {
    std::vector<Args> out;
    for (const auto& r : orvi::testing::FakeRecordsOf(record_, "start")) {
      out.push_back(r["argv"].get<Args>());
    }
    return out;
  }

  static store::MCPApp httpApp() {
    store::MCPApp a;
    a.ID = "github";
    a.Transport = "http";
    a.URL = "https://mcp.example.test/mcp?tenant=1";
    a.AuthType = "bearer";
    a.APIKey = "sk-secret";
    a.Enabled = true;
    return a;
  }

  static store::MCPApp stdioApp(const std::string& command,
                                std::map<std::string, std::string> env = {}) {
    store::MCPApp a;
    a.ID = "mail";
    a.Transport = "stdio";
    a.Command = command;
    a.Args = {"-y", "imap-mcp-server"};
    a.Env = std::move(env);
    a.Enabled = true;
    return a;
  }

  // Holds a secret in both shapes an argument can take: a value following its flag, and a value
  // joined to it with an equals sign.
  static store::MCPApp secretArgsApp() {
    store::MCPApp a = stdioApp("lark-mcp");
    a.Args = {"mcp", "-a", "cli_app", "-s", "app-secret-1", "--token=tok-2"};
    return a;
  }

  // An empty string means success. Other exception types are left to fail the test.
  std::string syncError(const store::MCPApp& app) {
    try {
      SyncAgyMCP(agy_, app);
    } catch (const AgyMirrorError& e) {
      return e.what();
    }
    return "";
  }
};

// Headers come out in name order because they are kept in a map. Variable names are trimmed but
// values are not, so " TOKEN " with " t 1 " becomes "TOKEN= t 1 ". The cache variable is added
// when the command's trimmed file name is exactly npx, unless the app sets one in any case. The
// "--" keeps arguments such as -y from being read as options of agy itself.
TEST_F(RegistryMirrorTest, AnAppIsAddedThenSwitched) {
  store::MCPApp disabled = httpApp();
  disabled.Enabled = false;
  disabled.APIKey = "";
  disabled.Headers = {{"X-B", "2"}, {"X-A", "1"}};
  store::MCPApp other_transport = httpApp();
  other_transport.Transport = "sse";
  const std::string cache = IsolatedNPMCacheDir();
  const struct {
    const char* label;
    store::MCPApp app;
    Args add;
    Args then;
  } cases[] = {
      {"enabled HTTP app with a bearer key",
       httpApp(),
       {"mcp", "add", "-t", "http", "--header", "Authorization: Bearer sk-secret", "github",
        "https://mcp.example.test/mcp?tenant=1"},
       {"mcp", "enable", "github"}},
      {"disabled app with extra headers",
       disabled,
       {"mcp", "add", "-t", "http", "--header", "X-A: 1", "--header", "X-B: 2", "github",
        "https://mcp.example.test/mcp?tenant=1"},
       {"mcp", "disable", "github"}},
      {"neither stdio nor http: the HTTP form",
       other_transport,
       {"mcp", "add", "-t", "http", "--header", "Authorization: Bearer sk-secret", "github",
        "https://mcp.example.test/mcp?tenant=1"},
       {"mcp", "enable", "github"}},
      {"stdio through npx gets the isolated cache",
       stdioApp(" npx ", {{" TOKEN ", " t 1 "}, {"  ", "dropped"}}),
       {"mcp", "add", "-t", "stdio", "--env", "TOKEN= t 1 ", "--env", "npm_config_cache=" + cache,
        "mail", "--", " npx ", "-y", "imap-mcp-server"},
       {"mcp", "enable", "mail"}},
      {"stdio with a cache of its own",
       stdioApp("/usr/bin/npx", {{"NPM_CONFIG_CACHE", "/mine"}}),
       {"mcp", "add", "-t", "stdio", "--env", "NPM_CONFIG_CACHE=/mine", "mail", "--",
        "/usr/bin/npx", "-y", "imap-mcp-server"},
       {"mcp", "enable", "mail"}},
      {"npx.cmd is not npx",
       stdioApp("C:/node/npx.cmd"),
       {"mcp", "add", "-t", "stdio", "mail", "--", "C:/node/npx.cmd", "-y", "imap-mcp-server"},
       {"mcp", "enable", "mail"}},
      {"stdio without variables",
       stdioApp("imap-mcp-server"),
       {"mcp", "add", "-t", "stdio", "mail", "--", "imap-mcp-server", "-y", "imap-mcp-server"},
       {"mcp", "enable", "mail"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row starts with an empty record, so the comparison sees its own two commands alone.
    std::filesystem::remove(record_);
    EXPECT_EQ(syncError(c.app), "");
    EXPECT_EQ(commands(), (std::vector<Args>{c.add, c.then}));
  }
}

TEST_F(RegistryMirrorTest, AFailedAddStopsAndHidesTheSecrets) {
  ScopedEnv exit_code("ORVI_FAKE_EXIT", "1");
  const struct {
    const char* label;
    store::MCPApp app;
    std::string complaint;
    std::string want;
  } cases[] = {
      {"the key and its header", httpApp(),
       "error: bad header 'Authorization: Bearer sk-secret' (key sk-secret)",
       "error: bad header 'Authorization: ***' (key ***) (exit status 1)"},
      {"environment values", stdioApp("npx", {{"TOKEN", "tv-secret"}}),
       "error: cannot use TOKEN=tv-secret", "error: cannot use TOKEN=*** (exit status 1)"},
      {"secret arguments, whole and joined", secretArgsApp(),
       "error: bad args -s app-secret-1 --token=tok-2",
       "error: bad args -s *** --token=*** (exit status 1)"},
      {"a value too short to recognise is not hunted for", stdioApp("npx", {{"DEBUG", "1"}}),
       "error: line 12 of 1001", "error: line 12 of 1001 (exit status 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(record_);
    ScopedEnv complaint("ORVI_FAKE_ERROR", c.complaint);
    EXPECT_EQ(syncError(c.app), c.want);
    EXPECT_EQ(commands().size(), 1u);  // no enable after a failed add
  }
}

// Covers a program that does not exist and one that sleeps for 20 seconds against a limit of 300
// ms, which is killed.
TEST_F(RegistryMirrorTest, AnAgyThatCannotRunOrHangs) {
  const std::string missing = home_.root() + "/no-agy";
  try {
    SyncAgyMCP(missing, httpApp());
    // Without this the test would pass when nothing is thrown, since the checks sit in the catch
    // block.
    ADD_FAILURE() << "no error";
  } catch (const AgyMirrorError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("cannot start")) << e.what();
  }

  ScopedEnv slow("ORVI_FAKE_SLEEP_MS", "20000");
  try {
    SyncAgyMCP(agy_, httpApp(), 300ms);
    ADD_FAILURE() << "no error";
  } catch (const AgyMirrorError& e) {
    EXPECT_STREQ(e.what(), "signal: killed");
  }
}

// The id is trimmed first, and a blank one starts no command at all.
TEST_F(RegistryMirrorTest, RemoveRunsOnlyForAnId) {
  RemoveAgyMCP(agy_, "   ");
  EXPECT_TRUE(commands().empty());

  RemoveAgyMCP(agy_, " github ");
  EXPECT_EQ(commands(), (std::vector<Args>{{"mcp", "remove", "github"}}));
}

// The 100 ms sleep makes each command long enough for the two threads to overlap. Add and enable
// must therefore run as one unit; a lock around single commands would let the other app's add slip
// in between.
TEST_F(RegistryMirrorTest, TwoMirrorsAtOnceDoNotInterleave) {
  ScopedEnv slow("ORVI_FAKE_SLEEP_MS", "100");
  store::MCPApp first = httpApp();
  store::MCPApp second = httpApp();
  second.ID = "second";
  {
    // Both threads are joined at the end of this block, so the record is complete before it is
    // read.
    std::jthread a([&] { SyncAgyMCP(agy_, first); });
    std::jthread b([&] { SyncAgyMCP(agy_, second); });
  }

  const std::vector<Args> got = commands();
  ASSERT_EQ(got.size(), 4u);
  // Either app may go first, so the steps are checked in pairs. In the HTTP form the id stands
  // just before the address: index 6 of the 8 arguments.
  for (std::size_t i = 0; i < 4; i += 2) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i][1], "add");
    EXPECT_EQ(got[i + 1], (Args{"mcp", "enable", got[i][got[i].size() - 2]}));
  }
}

}  // namespace
}  // namespace orvi::mcpclient
