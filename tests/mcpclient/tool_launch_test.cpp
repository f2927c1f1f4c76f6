/*
 * Checks how outside tools are found and started: the search order for a bare name, the
 * environment handed to a child, the separate npm cache and the killing of a child process. The
 * fixture points HOME, ORVI_HOME and PATH at temporary folders, so a test lays out the files it
 * needs and compares whole paths. Most tests look only at returned values. Two start fake tools,
 * which write what they saw to a record file that the test then reads.
 */
#include "mcpclient/tool_launch.h"

#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/text.h"
#include "support/fakes.h"
#include "support/temp_home.h"

namespace orvi::mcpclient {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A temporary HOME and ORVI_HOME, and PATH set to a folder of the test's own.
class ToolLaunchTest : public ::testing::Test {
 protected:
  // Must stay above path_: members are initialised in the order they are declared, and path_ calls
  // home_.root().
  orvi::testing::TestHome home_;
  // The folder itself is not made here. Until a test makes it, a search along PATH finds nothing.
  orvi::testing::ScopedEnv path_{"PATH", home_.root() + "/path-bin"};

  std::string user(const std::string& rel) const { return home_.user_home() + "/" + rel; }

  // An executable file at `path` (folders made on the way).
  static std::string tool(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    // The named interpreter does not exist, so these files can be found but not run. The stream is
    // a temporary, closed at the end of this statement, before the mode is changed.
    std::ofstream(path) << "#!/nonexistent\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  static std::string folder(const std::string& path) {
    fs::create_directories(path);
    return path;
  }
};

TEST_F(ToolLaunchTest, ResolveBinSearchesTheToolFoldersInOrder) {
  const std::string name = "orvi-test-tool";  // in no system folder
  // Version folders are compared as text: in "v9.11.2" and "v22.3.0" the second characters decide,
  // and '9' is above '2'. ".hidden" sorts below "v22.3.0", yet it wins its case because the bin
  // folder of v22.3.0 does not hold the tool.
  const struct {
    const char* label;
    std::vector<std::string> files;    // made executable
    std::vector<std::string> folders;  // made as folders
    std::string want;
  } cases[] = {
      {"~/.local/bin before ~/.volta/bin",
       {user(".local/bin/" + name), user(".volta/bin/" + name)},
       {},
       user(".local/bin/" + name)},
      {"a folder of that name is passed over",
       {user(".volta/bin/" + name)},
       {user(".local/bin/" + name)},
       user(".volta/bin/" + name)},
      {"the per-user folders before nvm",
       {user(".volta/bin/" + name), user(".nvm/versions/node/v22.3.0/bin/" + name)},
       {},
       user(".volta/bin/" + name)},
      {"nvm: the later version by text",
       {user(".nvm/versions/node/v18.20.4/bin/" + name),
        user(".nvm/versions/node/v22.3.0/bin/" + name)},
       {},
       user(".nvm/versions/node/v22.3.0/bin/" + name)},
      {"nvm: byte order, so v9 wins over v22",
       {user(".nvm/versions/node/v9.11.2/bin/" + name),
        user(".nvm/versions/node/v22.3.0/bin/" + name)},
       {},
       user(".nvm/versions/node/v9.11.2/bin/" + name)},
      {"nvm: a version without the tool does not count",
       {user(".nvm/versions/node/.hidden/bin/" + name)},
       {user(".nvm/versions/node/v22.3.0/bin")},
       user(".nvm/versions/node/.hidden/bin/" + name)},
      {"PATH last", {home_.root() + "/path-bin/" + name}, {}, home_.root() + "/path-bin/" + name},
      {"found nowhere: the name itself", {}, {}, name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All cases share one home, so each starts from nothing. Otherwise the ~/.local/bin file of
    // the first case would sit where the second case needs a folder.
    fs::remove_all(home_.user_home());
    fs::remove_all(home_.root() + "/path-bin");
    for (const auto& f : c.files) tool(f);
    for (const auto& f : c.folders) folder(f);
    // The spaces and the tab must be trimmed before the search. The last case shows that the
    // fallback is the trimmed name, not the raw text.
    EXPECT_EQ(ResolveBin("  " + name + "\t"), c.want);
  }
}

TEST_F(ToolLaunchTest, ResolveBinLeavesBlankAndAbsoluteNamesAlone) {
  // U+3000, the ideographic space, counts as blank just as the ASCII space does.
  EXPECT_EQ(ResolveBin(" \u3000"), "");
  // An absolute path is only trimmed. It comes back although no such file was made.
  EXPECT_EQ(ResolveBin(" /nowhere/npx "), "/nowhere/npx");
}

TEST_F(ToolLaunchTest, AgyIsResolvedLikeAnyTool) {
  const std::string volta = tool(user(".volta/bin/agy"));
  // A blank setting stands for the plain name "agy", which then goes through the usual folder
  // search.
  EXPECT_EQ(resolveAgyBin("   "), volta);
  EXPECT_EQ(resolveAgyBin(" /opt/agy/agy "), "/opt/agy/agy");
}

TEST_F(ToolLaunchTest, ExpandedEnvWidensPathInItsPlace) {
  // Brings the nvm version folder into being, which is why it stands third in the expected list.
  // The next test makes none and expects no nvm entry.
  tool(user(".nvm/versions/node/v20.1.0/bin/node"));
  orvi::testing::ScopedEnv path("PATH", "/old/bin");
  const std::string folders = user(".local/bin") + ":" + user(".volta/bin") + ":" +
                              user(".nvm/versions/node/v20.1.0/bin") +
                              ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";

  std::vector<std::string> env = ExpandedEnv();
  std::vector<std::string> before;
  for (const std::string& e : base::CurrentEnv()) {
    // "npm_config_cache=" is 17 characters long. The comparison ignores case, so an
    // NPM_CONFIG_CACHE of the machine running the test is left out of the expected list too.
    if (!base::EqualFoldAscii(e.substr(0, 17), "npm_config_cache=")) before.push_back(e);
  }

  // Four entries are added, not five, because PATH is rewritten where it stood. This has to be an
  // ASSERT: the loop and the end() - 4 below rely on the size.
  ASSERT_EQ(env.size(), before.size() + 4);
  for (std::size_t i = 0; i < before.size(); ++i) {
    // The tool folders go in front and the old value stays last. Other variables keep both their
    // text and their position.
    EXPECT_EQ(env[i], before[i].starts_with("PATH=") ? "PATH=" + folders + ":/old/bin" : before[i]);
  }
  EXPECT_EQ(std::vector<std::string>(env.end() - 4, env.end()),
            (std::vector<std::string>{"npm_config_cache=" + home_.home() + "/cache/npm",
                                      "npm_config_update_notifier=false", "npm_config_fund=false",
                                      "npm_config_audit=false"}));
}

TEST_F(ToolLaunchTest, ExpandedEnvWithoutPathAppendsOne) {
  // nullopt removes the variable altogether, which is a different case from the empty value tested
  // further down.
  orvi::testing::ScopedEnv no_path("PATH", std::nullopt);
  // Names differ by case here, so "Path" is another variable: it must neither be taken for PATH
  // nor be dropped.
  orvi::testing::ScopedEnv windows_name("Path", "C:\\Windows");

  std::vector<std::string> env = ExpandedEnv();

  ASSERT_GE(env.size(), 5u);
  // The new PATH goes in before the four npm settings, which makes it the fifth entry from the
  // end.
  EXPECT_EQ(env[env.size() - 5], "PATH=" + user(".local/bin") + ":" + user(".volta/bin") +
                                     ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
  EXPECT_NE(std::find(env.begin(), env.end(), "Path=C:\\Windows"), env.end());

  // An empty search path gets no empty entry (the current folder) at its end.
  orvi::testing::ScopedEnv empty_path("PATH", "");
  env = ExpandedEnv();
  // The match is on the whole entry, so a colon left at its end would make it fail. PATH exists
  // this time and is changed in place, so the test searches for it instead of counting from the
  // end.
  EXPECT_NE(std::find(env.begin(), env.end(),
                      "PATH=" + user(".local/bin") + ":" + user(".volta/bin") +
                          ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"),
            env.end());
}

TEST_F(ToolLaunchTest, ChildSeesTheIsolatedCacheAndTheLaterEntries) {
  const std::string record = home_.root() + "/record.jsonl";
  // The upper-case spelling must go as well, or the child would be given two cache settings.
  orvi::testing::ScopedEnv cache("NPM_CONFIG_CACHE", "/elsewhere/npm");
  orvi::testing::ScopedEnv fund("npm_config_fund", "true");
  std::vector<std::string> env = ExpandedEnv();
  env.push_back("ORVI_FAKE_RECORD=" + record);
  env.push_back("PATH=/app/own/path");  // an app's own variable wins

  // The list now holds PATH twice and npm_config_fund twice. The child should be left with the
  // later entry of each pair.
  ASSERT_TRUE(base::RunProcess({.argv = {orvi::testing::FakeTool("agy"), "--version"}, .env = env})
                  .Success());

  auto seen = orvi::testing::FakeRecordsOf(record, "start").at(0)["env"];
  auto has = [&seen](const std::string& entry) {
    return std::find(seen.begin(), seen.end(), entry) != seen.end();
  };
  EXPECT_TRUE(has("npm_config_cache=" + home_.home() + "/cache/npm"));
  EXPECT_FALSE(has("NPM_CONFIG_CACHE=/elsewhere/npm"));
  EXPECT_TRUE(has("npm_config_fund=false"));
  EXPECT_FALSE(has("npm_config_fund=true"));
  EXPECT_TRUE(has("PATH=/app/own/path"));
  // has() shows only that an entry is present. The count shows that the earlier PATH is really
  // gone.
  EXPECT_EQ(std::count_if(
                seen.begin(), seen.end(),
                [](const auto& e) { return e.template get<std::string>().starts_with("PATH="); }),
            1);
}

TEST_F(ToolLaunchTest, IsolatedCacheFollowsOrviHome) {
  // The call makes the folder as well as naming it, which the next check relies on.
  EXPECT_EQ(IsolatedNPMCacheDir(), home_.home() + "/cache/npm");
  EXPECT_TRUE(fs::is_directory(home_.home() + "/cache/npm"));
  {
    // A blank ORVI_HOME is treated as if it were not set, and the folder falls back to .orvi in
    // the user's home.
    orvi::testing::ScopedEnv blank("ORVI_HOME", "  ");
    EXPECT_EQ(IsolatedNPMCacheDir(), user(".orvi/cache/npm"));
    EXPECT_TRUE(fs::is_directory(user(".orvi/cache/npm")));
  }
}

TEST_F(ToolLaunchTest, CleaningEmptiesTheCache) {
  const std::string dir = IsolatedNPMCacheDir();
  // Used here only to put a file several folders deep, so that the removal has to go down the
  // tree.
  tool(dir + "/_cacache/content-v2/sha512/ab/cd");

  CleanIsolatedNPMCache();

  // The folder itself stays and only its contents go, so its path remains usable after cleaning.
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(NPMCacheErrorTest, TellsADamagedCache) {
  // EEXIST alone is not enough: it counts with a path inside _cacache, but not for a file under
  // /usr/lib. An invalid response body counts without any cache path.
  const struct {
    const char* text;
    bool want;
  } cases[] = {
      {"npm ERR! code EEXIST\nnpm ERR! path /h/.orvi/cache/npm/_cacache/tmp/x", true},
      {"npm ERR! code EEXIST\nnpm ERR! File exists: /usr/lib/node_modules/x", false},
      {"ENOENT: no such file, open '/c/_cacache/content-v2/sha512/aa/bb'", true},
      {"npm ERR! Invalid response body while trying to fetch https://registry/x", true},
      {"npm ERR! 404 Not Found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isNPMCacheError(c.text), c.want);
  }
}

TEST(KillProcessGroupTest, KillsTheChildButNotWhatItStarted) {
  // A null pointer and a child that was never spawned must both be harmless.
  KillProcessGroup(nullptr);
  base::Child never_started;
  KillProcessGroup(&never_started);

  orvi::testing::TempDir dir;
  const std::string record = dir.Sub("record.jsonl");
  std::vector<std::string> env = base::CurrentEnv();
  env.push_back("ORVI_FAKE_RECORD=" + record);
  env.push_back("ORVI_FAKE_HOLD_OUTPUT_MS=60000");
  // It waits for its prompt on standard input, which we never close.
  base::Child child = base::Child::Spawn({.argv = {orvi::testing::FakeTool("claude"), "-p"},
                                          .env = env,
                                          .in = base::Stdio::Pipe,
                                          .group = base::ProcessGroup::New});
  // Waiting for this record ensures that the grandchild exists before the kill, and supplies the
  // process id for the last check.
  const int grandchild = orvi::testing::WaitForFakeRecord(
      record, [](const auto& r) { return r.value("event", "") == "grandchild"; })["child"];

  KillProcessGroup(&child);

  // These are EXPECTs so that the kill at the end still runs after a failed check and leaves no
  // grandchild behind.
  EXPECT_EQ(child.Wait().signal, SIGKILL);
  EXPECT_TRUE(orvi::testing::ProcessAlive(grandchild));
  ::kill(grandchild, SIGKILL);
}

}  // namespace
}  // namespace orvi::mcpclient
