/*
 * Runs the engine status check against fake command line tools in a temporary home and compares
 * the provider, API, tool and worker parts of the answer with the settings and variables a case
 * sets. Calls go through the fixture's check(), and the fakes note their starts in a record file
 * that probes() counts, which tells a fresh probe from a cached answer. The probe cache is shared
 * by the whole process, so the fixture clears it before and after a test. Changes to the
 * environment are held by scoped objects and end with them.
 */
#include "ai/engine_status.h"

#include <fstream>
#include <future>
#include <list>
#include <time.h>

#include <gtest/gtest.h>

#include "support/fakes.h"
#include "support/temp_home.h"

namespace orvi::ai {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A probe that runs out of time reports its tool as missing, so a tight limit would fail the cases
// that expect a working agy.
constexpr CLIProbeLimits kPatient{.run = 20s};

// Keeps the order in which the object yields its members, so comparing the result with a list
// checks order as well as presence.
std::vector<std::string> keysOf(const base::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A home with the fake agy and claude in ~/.local/bin, no other tool on
// PATH, none of the key variables, and a worker of the test's own.
class EngineStatusTest : public ::testing::Test {
 protected:
  // Declared first because the members below build their paths from it. Members are destroyed in
  // reverse order, so the variables are restored before the home goes away.
  orvi::testing::TestHome home_;
  orvi::testing::ScopedEnv path_{"PATH", home_.root() + "/path-bin"};
  orvi::testing::ScopedEnv tmpdir_{"TMPDIR", home_.root()};
  const std::string record_ = home_.root() + "/record.jsonl";
  orvi::testing::ScopedEnv record_env_{"ORVI_FAKE_RECORD", record_};
  // Unset, since a key from the developer's own shell would make the API look configured in cases
  // that expect it not to be.
  orvi::testing::ScopedEnv deepseek_{"DEEPSEEK_API_KEY", std::nullopt};
  orvi::testing::ScopedEnv dashscope_{"DASHSCOPE_API_KEY", std::nullopt};
  orvi::testing::ScopedEnv openai_{"OPENAI_API_KEY", std::nullopt};
  // For variables that a single test adds. A list builds its elements in place and does not move
  // them afterwards. It stands before worker_, so the worker is gone before these variables are
  // restored.
  std::list<orvi::testing::ScopedEnv> envs_;
  AgyWorker worker_;

  void SetUp() override {
    ClearCLIProbeCache();
    // codex, dsh and kimi get no link, which gives the status missing tools to show.
    for (const char* name : {"agy", "claude"}) {
      orvi::testing::LinkFake(name, agyHome(std::string(".local/bin/") + name));
    }
  }
  void TearDown() override { ClearCLIProbeCache(); }

  std::string agyHome(const std::string& rel) const { return home_.user_home() + "/" + rel; }

  EngineStatus check(const store::Settings& settings) {
    return CheckEngineStatus(settings, worker_, kPatient);
  }
  std::size_t probes() const { return orvi::testing::FakeRecordsOf(record_, "start").size(); }
};

TEST_F(EngineStatusTest, ProviderAndAPIComeFromTheSettingsAndTheKeyVariables) {
  // The API counts as configured when an address and a key are both left after trimming; the key
  // may come from api_key or from a key variable. An address with " sk-1 " in OPENAI_API_KEY gives
  // true, while two spaces in api_key and blank variables give false. The chosen provider does not
  // matter, as the claude case shows. Without api_model the model is qwen-plus.
  const struct {
    const char* label;
    store::Settings settings;
    std::vector<std::pair<std::string, std::string>> env;
    std::string provider;
    bool configured;
    std::string model;
  } cases[] = {
      {"agy: a key but no address",
       {{"ai_provider", "agy"}, {"api_key", "k"}},
       {},
       "agy",
       false,
       "qwen-plus"},
      {"another tool: an address and only OPENAI_API_KEY",
       {{"ai_provider", " Claude "}, {"api_base_url", "https://api.example/v1"}},
       {{"OPENAI_API_KEY", " sk-1 "}},
       "claude",
       true,
       "qwen-plus"},
      {"openai_compat: an address, blank key and blank variables",
       {{"ai_provider", "openai_compat"}, {"api_base_url", "https://x"}, {"api_key", "  "}},
       {{"DASHSCOPE_API_KEY", "  "}, {"OPENAI_API_KEY", ""}},
       "openai_compat",
       false,
       "qwen-plus"},
      {"openai_compat: an address and DEEPSEEK_API_KEY",
       {{"ai_provider", "openai_compat"},
        {"api_base_url", "https://x"},
        {"api_model", " deepseek-chat "}},
       {{"DEEPSEEK_API_KEY", "d"}},
       "openai_compat",
       true,
       "deepseek-chat"},
      {"openai_compat: a key but a blank address",
       {{"ai_provider", "openai_compat"}, {"api_base_url", " "}, {"api_key", "k"}},
       {},
       "openai_compat",
       false,
       "qwen-plus"},
      {"an unknown provider is agy", {{"ai_provider", "openai"}}, {}, "agy", false, "qwen-plus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Laid over the fixture's unset key variables; the end of the loop body restores them, so a
    // key does not leak into the next case.
    std::list<orvi::testing::ScopedEnv> env;
    for (const auto& [name, value] : c.env) env.emplace_back(name, value);

    EngineStatus status = check(c.settings);

    EXPECT_EQ(status.ActiveProvider, c.provider);
    EXPECT_EQ(status.APIConfigured, c.configured);
    EXPECT_EQ(IsAPIConfigured(c.settings), c.configured);
    EXPECT_EQ(status.APIModel, c.model);
  }
}

TEST_F(EngineStatusTest, StatusShowsTheToolsAndTheIdleWorker) {
  const store::Settings settings = {{"ai_provider", "agy"}};

  EngineStatus status = check(settings);
  const std::size_t probed = probes();
  EngineStatus again = check(settings);

  EXPECT_TRUE(status.Agy.OK);
  EXPECT_EQ(status.Agy.Path, agyHome(".local/bin/agy"));
  // agy appears twice, on its own and in the map, and the two entries must agree.
  EXPECT_EQ(status.Agy, status.CLIs.at("agy"));
  EXPECT_TRUE(status.CLIs.at("claude").OK);
  EXPECT_FALSE(status.CLIs.at("codex").OK);
  EXPECT_EQ(status.AgyWarm, worker_.Status());
  EXPECT_EQ(again, status);
  EXPECT_EQ(probes(), probed);  // the second answer came from the probe cache

  base::Json j = ToJson(status);
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"activeProvider", "agy", "clis", "agyWarm",
                                                 "apiConfigured", "apiModel"}));
  EXPECT_EQ(keysOf(j["clis"]), (std::vector<std::string>{"agy", "claude", "codex", "dsh", "kimi"}));
  // An idle worker reports turns, here 0. The member disappears during a turn, as the next test
  // shows.
  EXPECT_EQ(base::Dump(j["agyWarm"]), R"({"busy":false,"maxTurns":12,"ready":false,"turns":0})");
  EXPECT_EQ(base::Dump(j["clis"]["codex"]),
            R"j({"ok":false,"version":"","label":"OpenAI Codex CLI (codex)"})j");
}

TEST_F(EngineStatusTest, WorkerInATurnShowsOnlyReadyAndBusy) {
  // The turn waits halfway until the gate file is there.
  const std::string gate = home_.root() + "/gate";
  // Set before Warmup(), because a child process takes its environment at the moment it starts.
  envs_.emplace_back("ORVI_FAKE_GATE", gate);
  const store::Settings settings = {{"ai_provider", "agy"},
                                    {"agy_bin", orvi::testing::FakeTool("agy")}};
  worker_.Warmup(settings, {}, {});
  check(settings);  // the probe is cached from here on, so the next check is quick
  // RunTurn() blocks until the gate file exists, so it needs its own thread while this one asks
  // for the status.
  auto running =
      std::async(std::launch::async, [&] { return worker_.RunTurn("slow", settings, {}, false); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // A missing Turns is the sign that the other thread has entered the turn. The deadline stops
  // this loop if that does not happen; the comparison at the end then fails.
  while (worker_.Status().Turns && std::chrono::steady_clock::now() < deadline) {
    timespec ts{0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }

  EngineStatus status = check(settings);

  // The gate is opened and the turn joined before the first assertion. A failed ASSERT returns at
  // once, and the future's destructor would then wait for a turn that still waits for the gate.
  std::ofstream(gate).put('\n');
  running.get();
  ASSERT_TRUE(status.AgyWarm);
  EXPECT_EQ(base::Dump(ToJson(*status.AgyWarm)), R"({"busy":true,"maxTurns":12,"ready":true})");
}

// The fakes are in place, so a probe would leave a start record. None means the answer came
// without running a tool.
TEST_F(EngineStatusTest, AskingAboutTheAPIStartsNoTool) {
  EXPECT_FALSE(IsAPIConfigured({{"ai_provider", "agy"}}));
  EXPECT_EQ(probes(), 0u);
}

}  // namespace
}  // namespace orvi::ai
