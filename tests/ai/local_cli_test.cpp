/*
 * Checks how the command line tools are found, started for their version and reported.
 * resolveCLIBin() turns a setting or a default name into a path, probeSingleCLI() runs one program
 * under a time limit, and DetectLocalCLIs() does this for five tools and keeps the result for a
 * while. The fakes record their starts, and that count shows whether an answer came from the
 * cache. The cache and the test clock belong to the whole process, so the fixture resets both
 * around a test.
 */
#include "ai/local_cli.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/time.h"
#include "mcpclient/tool_launch.h"
#include "support/fakes.h"
#include "support/temp_home.h"

namespace orvi::ai {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Limits for probes that should succeed: generous, so a loaded machine does
// not turn a slow start into a failure.
constexpr CLIProbeLimits kPatient{.run = 20s};

// The text is trimmed and lower-cased before it is compared, so " Claude " gives Claude and "dsh"
// with a line break gives DSH. The whole word must match: "openai" is not openai_compat and falls
// back to Agy, as does an empty setting.
TEST(ProviderTest, SettingNormalisesToAProvider) {
  const struct {
    const char* text;
    ProviderID want;
  } cases[] = {
      {" Claude ", ProviderID::Claude},
      {"codex", ProviderID::Codex},
      {"KIMI", ProviderID::Kimi},
      {"dsh\n", ProviderID::DSH},
      {"openai_compat", ProviderID::OpenAICompat},
      {"openai", ProviderID::Agy},
      {"", ProviderID::Agy},
      {"agy", ProviderID::Agy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NormalizeProvider(c.text), c.want);
    // The name of a provider must lead back to the same provider, or a saved setting would change
    // its meaning when read again.
    EXPECT_EQ(NormalizeProvider(ProviderName(c.want)), c.want);
  }
}

TEST(CLIStatusTest, JsonLeavesOutEmptyPathAndLabel) {
  // The delimiter j is needed because the text has a closing bracket followed by a quote after
  // agy, which would end a plain raw string.
  EXPECT_EQ(base::Dump(ToJson({true, "1.2.3", "/bin/agy", "Antigravity CLI (agy)"})),
            R"j({"ok":true,"version":"1.2.3","path":"/bin/agy","label":"Antigravity CLI (agy)"})j");
  // The version stays in the JSON even when it is empty.
  EXPECT_EQ(base::Dump(ToJson({})), R"({"ok":false,"version":""})");
}

// A temporary HOME, PATH limited to a folder of the test's own, a record
// file for the fakes and a fixed clock.
class LocalCLITest : public ::testing::Test {
 protected:
  orvi::testing::TestHome home_;
  orvi::testing::ScopedEnv path_{"PATH", home_.root() + "/path-bin"};
  const std::string record_ = home_.root() + "/record.jsonl";
  orvi::testing::ScopedEnv record_env_{"ORVI_FAKE_RECORD", record_};

  void SetUp() override {
    ClearCLIProbeCache();
    base::SetNowForTest(*base::ParseRFC3339("2026-03-01T08:00:00Z"));
  }
  void TearDown() override {
    base::SetNowForTest(std::nullopt);
    ClearCLIProbeCache();
  }

  std::string user(const std::string& rel) const { return home_.user_home() + "/" + rel; }

  // Makes a file that has the executable bit but names an interpreter that does not exist. The
  // search accepts it, yet starting it fails, so it serves both the search cases and a failing
  // probe. The stream is a temporary that closes at the end of its statement, before the mode is
  // changed.
  static std::string tool(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/nonexistent\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Every fake in ~/.local/bin under its own name.
  void linkAllFakes() {
    for (const char* name : {"agy", "claude", "codex", "kimi", "dsh"}) {
      orvi::testing::LinkFake(name, user(std::string(".local/bin/") + name));
    }
  }

  std::size_t starts() const { return orvi::testing::FakeRecordsOf(record_, "start").size(); }
};

TEST_F(LocalCLITest, ResolveCLIBinSearchesTheToolFoldersInOrder) {
  const std::string name = "orvi-test-cli";  // in no system folder
  // Where a name lies in two folders, the one earlier in the search order must win. Node versions
  // under nvm are ordered as text with the greatest first: v9.11.2 comes before v22.3.0 because
  // the character 9 sorts after 2.
  const struct {
    const char* label;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::string want;
  } cases[] = {
      {"~/.local/bin first",
       {user(".local/bin/" + name), user(".kimi-code/bin/" + name)},
       {},
       user(".local/bin/" + name)},
      {"~/.kimi-code/bin before ~/.claude/local",
       {user(".kimi-code/bin/" + name), user(".claude/local/" + name)},
       {},
       user(".kimi-code/bin/" + name)},
      {"~/.claude/local before ~/.volta/bin",
       {user(".claude/local/" + name), user(".volta/bin/" + name)},
       {},
       user(".claude/local/" + name)},
      {"a folder of that name is passed over",
       {user(".volta/bin/" + name)},
       {user(".local/bin/" + name)},
       user(".volta/bin/" + name)},
      {"nvm after the per-user folders, byte order",
       {user(".nvm/versions/node/v9.11.2/bin/" + name),
        user(".nvm/versions/node/v22.3.0/bin/" + name)},
       {},
       user(".nvm/versions/node/v9.11.2/bin/" + name)},
      {"PATH last", {home_.root() + "/path-bin/" + name}, {}, home_.root() + "/path-bin/" + name},
      {"found nowhere: the name itself", {}, {}, name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both places are emptied first, or a file from an earlier case could win the search.
    fs::remove_all(home_.user_home());
    fs::remove_all(home_.root() + "/path-bin");
    for (const auto& f : c.files) tool(f);
    for (const auto& f : c.folders) fs::create_directories(f);
    // Each case runs twice. Here the trimmed override replaces the default name claude; in the
    // next line a blank override leaves the default in force.
    EXPECT_EQ(resolveCLIBin("claude", " " + name + " "), c.want) << "the override names it";
    EXPECT_EQ(resolveCLIBin(name, "  "), c.want) << "the default names it";
  }
  EXPECT_EQ(resolveCLIBin(" ", "\t"), "");
  // A full path comes back as given even though nothing is there. The search does not fall back to
  // another claude.
  EXPECT_EQ(resolveCLIBin("claude", "/nowhere/claude"), "/nowhere/claude");
}

TEST_F(LocalCLITest, ChildEnvironmentWidensPath) {
  // The per-user folders stand in the same order in which resolveCLIBin() searches them, ahead of
  // the system folders and the old PATH.
  const std::string folders = user(".local/bin") + ":" + user(".kimi-code/bin") + ":" +
                              user(".claude/local") + ":" + user(".volta/bin") +
                              ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";
  {
    orvi::testing::ScopedEnv path("PATH", "/old/bin");
    std::vector<std::string> env = expandedEnvWithCLIs();
    std::vector<std::string> before = base::CurrentEnv();
    // Equal sizes show that PATH is rewritten in its place and not added a second time; the other
    // variables must come through unchanged.
    ASSERT_EQ(env.size(), before.size());
    for (std::size_t i = 0; i < env.size(); ++i) {
      EXPECT_EQ(env[i],
                before[i].starts_with("PATH=") ? "PATH=" + folders + ":/old/bin" : before[i]);
    }
  }
  {
    // Without a PATH the entry is added at the end. It must not end in a colon, since an empty
    // part of PATH stands for the current folder.
    orvi::testing::ScopedEnv no_path("PATH", std::nullopt);
    std::vector<std::string> env = expandedEnvWithCLIs();
    EXPECT_EQ(env.back(), "PATH=" + folders);
  }
}

TEST_F(LocalCLITest, ProbeShowsTheFirstLineOfTheVersion) {
  // Blanks around the first line and a second line put trimming and cutting to the test: "claude
  // 2.0.1 (fake)" is what should be left.
  orvi::testing::ScopedEnv version("ORVI_FAKE_VERSION", "  claude 2.0.1 (fake)  \nbuilt today\n");
  const std::string path = orvi::testing::FakeTool("claude");

  EXPECT_EQ(probeSingleCLI("claude", path, "Claude", 20s),
            (CLIStatus{true, "claude 2.0.1 (fake)", path, "Claude"}));
}

TEST_F(LocalCLITest, ProbeFailuresShowTheToolAsMissing) {
  const std::string fake = orvi::testing::FakeTool("codex");
  // Whatever the cause, a failed probe gives the same status: not OK, with version and path empty
  // and just the label kept. The path is dropped even where the file exists.
  const struct {
    const char* label;
    std::string program;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"no such file", "/nowhere/codex", {}},
      {"not a program", tool(user("plain/codex")), {}},
      {"non-zero exit", fake, {{"ORVI_FAKE_EXIT", "1"}}},
      {"does not end within the limit", fake, {{"ORVI_FAKE_SLEEP_MS", "30000"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Held by pointer, so a growing vector moves pointers and not the scoped objects themselves.
    std::vector<std::unique_ptr<orvi::testing::ScopedEnv>> env;
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<orvi::testing::ScopedEnv>(name, value));
    }
    EXPECT_EQ(probeSingleCLI("codex", c.program, "Codex", 1s), (CLIStatus{false, "", "", "Codex"}));
  }
}

TEST_F(LocalCLITest, DetectProbesAllFiveAndMarksTheBrokenOnes) {
  linkAllFakes();
  // The tool's name in the variable limits it to that fake; the other tools must still succeed in
  // the same round.
  orvi::testing::ScopedEnv kimi_fails("ORVI_FAKE_KIMI_EXIT", "1");
  orvi::testing::ScopedEnv dsh_hangs("ORVI_FAKE_DSH_SLEEP_MS", "30000");

  // dsh sleeps for 30 seconds and uses up the whole limit, so this limit is shorter than kPatient
  // to keep the test quick.
  auto got =
      DetectLocalCLIs({{"ai_provider", "agy"}, {"agy_bin", ""}, {"cli_bin", ""}}, {.run = 3s});

  ASSERT_EQ(got.size(), 5u);
  for (const char* id : {"agy", "claude", "codex"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(got[id].OK);
    EXPECT_EQ(got[id].Version, std::string(id) + " 1.0.0 (fake)");
    EXPECT_EQ(got[id].Path, user(std::string(".local/bin/") + id));
  }
  EXPECT_EQ(got["kimi"], (CLIStatus{false, "", "", "Kimi Code CLI (kimi)"}));
  EXPECT_EQ(got["dsh"], (CLIStatus{false, "", "", "DeepSeek Harness (dsh)"}));
  EXPECT_EQ(got["agy"].Label, "Antigravity CLI (agy)");
  EXPECT_EQ(got["agy"].Path, mcpclient::resolveAgyBin("")) << "shown where it is started from";
}

TEST_F(LocalCLITest, OverridesGoToAgyAndToTheChosenProviderOnly) {
  linkAllFakes();
  const std::string my_codex = home_.root() + "/tools/my-codex";
  orvi::testing::LinkFake("codex", my_codex);

  // cli_bin applies to codex, the provider after trimming and lower-casing, so claude is still
  // found in ~/.local/bin. agy_bin applies to agy although another provider is chosen. Its bad
  // path gives a missing tool, not the working fake in ~/.local/bin.
  auto got = DetectLocalCLIs(
      {{"ai_provider", " Codex "}, {"cli_bin", my_codex}, {"agy_bin", "/nowhere/agy"}}, kPatient);

  EXPECT_EQ(got["codex"].Path, my_codex);
  EXPECT_EQ(got["claude"].Path, user(".local/bin/claude"));
  EXPECT_EQ(got["agy"], (CLIStatus{false, "", "", "Antigravity CLI (agy)"}));
}

TEST_F(LocalCLITest, ResultIsReusedForTheSameToolSettings) {
  linkAllFakes();
  store::Settings settings = {{"ai_provider", "codex"}, {"cli_bin", ""}, {"theme", "light"}};

  auto first = DetectLocalCLIs(settings, kPatient);
  const std::size_t one_round = starts();
  settings["theme"] = "dark";  // not a tool setting
  // 19 seconds after the first round, one short of the 20 after which a result is too old.
  base::SetNowForTest(*base::ParseRFC3339("2026-03-01T08:00:19Z"));
  EXPECT_EQ(DetectLocalCLIs(settings, kPatient), first);
  EXPECT_EQ(starts(), one_round);

  // This is the file that the empty cli_bin led to as well. The new round shows that the text of
  // the setting decides, not the program it resolves to.
  settings["cli_bin"] = user(".local/bin/codex");
  DetectLocalCLIs(settings, kPatient);
  EXPECT_EQ(starts(), 2 * one_round) << "a changed cli_bin probes again";

  // 21 seconds after the second round, which ran at 08:00:19.
  base::SetNowForTest(*base::ParseRFC3339("2026-03-01T08:00:40Z"));
  DetectLocalCLIs(settings, kPatient);
  EXPECT_EQ(starts(), 3 * one_round) << "after 20 s the probe runs again";
  // One start for each of the five tools. Were it zero, the multiples above would hold without
  // proving anything.
  EXPECT_EQ(one_round, 5u);
}

}  // namespace
}  // namespace orvi::ai
