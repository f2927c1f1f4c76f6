/*
 * Checks the settings and autostart routes through real HTTP requests, then looks behind them at
 * the store, the resident worker and the file system. Tests send JSON with Patch or PatchJSON and
 * compare the reply with what Stored reads straight from the store. The worker and PATH belong to
 * the whole process, so the fixture's TearDown has to put them in order before the next test runs.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ai/agy_worker.h"
#include "base/json.h"
#include "server_fixture.h"
#include "store/settings.h"
#include "support/fakes.h"
#include "support/temp_home.h"

namespace orvi::server {
namespace {

class SettingsRoutesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The fake agy is what a warm-up starts.
    const char* path = std::getenv("PATH");
    // The fake folder goes in front so that a search of PATH meets it first, while the rest stays
    // reachable. When PATH is unset, the two usual system folders stand in, as streaming a null
    // pointer into a string is not allowed.
    path_ = std::make_unique<orvi::testing::ScopedEnv>(
        "PATH", orvi::testing::FakeBinDir() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  void TearDown() override {
    // The worker goes first, while the service and the changed PATH are still in place. It is
    // reached through a free function and not through the fixture, so destroying the server is not
    // relied on to end it.
    ai::ShutdownAgyWorker();
    ServiceTest::TearDown();
    path_.reset();
  }

  testing::HttpReply Patch(const std::string& body) {
    testing::HttpRequest request;
    request.method = "PATCH";
    request.target = "/api/settings";
    request.body = body;
    request.headers.push_back({"Content-Type", "application/json"});
    return testing::Fetch(port(), request);
  }
  base::Json PatchJSON(const base::Json& body) {
    const testing::HttpReply reply = Patch(body.dump());
    // A wrong status is recorded but does not stop the helper, so the body is parsed in either
    // case.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return base::Parse(reply.body);
  }
  // Reads past the HTTP layer, so secrets show here as stored and not masked. A missing key
  // throws.
  std::string Stored(const std::string& key) { return store::GetSettings(*store_).at(key); }

  // Whether the resident agent worker reaches `ready` within a deadline.
  static bool WorkerBecomes(bool ready) {
    // Polls every 20 ms for up to 20 seconds and returns at the first match, so a quick start
    // costs little time. The steady clock keeps the deadline right if the wall clock is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ai::ResidentAgyWorker().Status().Ready == ready) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::unique_ptr<orvi::testing::ScopedEnv> path_;
};

TEST_F(SettingsRoutesTest, ReadingMasksTheSecretsAndCarriesTheEngine) {
  store::UpdateSettings(*store_, {{"api_key", "sk-secret"}, {"bot_name", "小助"}});
  const base::Json answer = GetJSON("/api/settings");
  const base::Json& settings = answer.at("settings");
  EXPECT_EQ(settings.at("api_key"), "");
  EXPECT_EQ(settings.at("api_key_set"), true);
  EXPECT_EQ(settings.at("asr_api_key_set"), false);
  EXPECT_EQ(settings.at("bot_name"), "小助");
  EXPECT_TRUE(answer.at("engine").is_object());
  // Searches the raw text, so the secret would be caught in the engine part or under another key
  // too.
  EXPECT_EQ(Get("/api/settings").body.find("sk-secret"), std::string::npos);
}

TEST_F(SettingsRoutesTest, AChangeIsStoredWithItsRules) {
  store::UpdateSettings(*store_, {{"api_key", "sk-kept"}, {"asr_api_key", "asr-kept"}});
  // One request mixes several rules: blank secrets, a name of spaces that falls back to its
  // default, a name that is trimmed, and an unknown key that must not make the request fail.
  const base::Json answer = PatchJSON({{"ui_theme", "dark"},
                                       {"ui_lang", "en-US"},
                                       {"api_key", ""},
                                       {"asr_api_key", ""},
                                       {"bot_name", "   "},
                                       {"owner_name", "  小林 "},
                                       {"bot_avatar_data", ""},
                                       {"no_such_setting", "x"}});
  EXPECT_EQ(Stored("ui_theme"), "dark");
  EXPECT_EQ(Stored("ui_lang"), "en-US");
  EXPECT_EQ(Stored("api_key"), "sk-kept");  // the masked blank sent back keeps the secret
  EXPECT_EQ(Stored("asr_api_key"), "asr-kept");
  EXPECT_EQ(Stored("bot_name"), "Orvi");
  EXPECT_EQ(Stored("owner_name"), "小林");
  EXPECT_EQ(Stored("bot_avatar_data"), "");
  EXPECT_EQ(answer.at("settings").at("ui_theme"), "dark");
  EXPECT_EQ(answer.at("settings").at("api_key"), "");
  EXPECT_EQ(answer.at("settings").at("api_key_set"), true);
  EXPECT_TRUE(answer.at("engine").is_object());

  // The owner name was 小林 a moment ago, so a blank one brings back the default and does not keep
  // the old value as a blank secret does.
  PatchJSON({{"owner_name", ""}, {"bot_avatar_data", "data:image/png;base64,AAAA"}});
  EXPECT_EQ(Stored("owner_name"), "Ilvo");
  EXPECT_EQ(Stored("bot_avatar_data"), "data:image/png;base64,AAAA");
}

TEST_F(SettingsRoutesTest, BadBodiesAndAvatarsAreRefusedAndStoreNothing) {
  const store::Settings before = store::GetSettings(*store_);
  // 320 * 1024 = 327680 characters follow a prefix of 22, so the whole string has 327702.
  const std::string big = "data:image/png;base64," + std::string(327680, 'A');
  const struct {
    const char* label;
    std::string body;
    const char* error;
  } cases[] = {
      {"a number as a value", R"({"ui_theme":"dark","bot_name":7})", "JSON 格式无效"},
      {"an array", R"(["ui_theme"])", "JSON 格式无效"},
      {"not JSON", "{ui_theme", "JSON 格式无效"},
      {"an avatar that is no picture",
       base::Json{{"ui_theme", "dark"}, {"bot_avatar_data", "https://x/a.png"}}.dump(),
       "头像图片格式无效或体积过大（请上传普通图片）"},
      {"an avatar over 320 KiB", base::Json{{"ui_theme", "dark"}, {"bot_avatar_data", big}}.dump(),
       "头像图片格式无效或体积过大（请上传普通图片）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const testing::HttpReply reply = Patch(c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(base::Parse(reply.body).value("error", ""), c.error);
    // Several bodies pair a valid ui_theme with a bad value. Had the valid half been stored before
    // the refusal, this comparison with the first snapshot would show it.
    EXPECT_EQ(store::GetSettings(*store_), before);
  }
}

TEST_F(SettingsRoutesTest, TheResidentWorkerFollowsTheChosenBackEnd) {
  PatchJSON({{"ai_provider", "agy"}});
  EXPECT_TRUE(WorkerBecomes(true));
  PatchJSON({{"ai_provider", "codex"}});
  // Checked once without polling: the worker must have stopped being ready by the time the PATCH
  // is answered. Starting is waited for instead, since readiness may come after the reply.
  EXPECT_FALSE(ai::ResidentAgyWorker().Status().Ready);
  PatchJSON({{"ai_provider", ""}});  // blank is agy
  EXPECT_TRUE(WorkerBecomes(true));
}

TEST_F(SettingsRoutesTest, TheAutostartSwitchWritesTheEntryTheRecordsShow) {
  EXPECT_EQ(GetJSON("/api/system/autostart").at("autostart").at("enabled"), false);

  const auto post = [&](const std::string& body) {
    testing::HttpRequest request;
    request.method = "POST";
    request.target = "/api/system/autostart";
    request.body = body;
    request.headers.push_back({"Content-Type", "application/json"});
    return testing::Fetch(port(), request);
  };
  testing::HttpReply reply = post(R"({"enabled":true})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Kept whole, so that bootstrap and health can be compared with the same record, path included.
  const base::Json on = base::Parse(reply.body).at("autostart");
  EXPECT_EQ(on.at("enabled"), true);
  EXPECT_EQ(on.at("configPath"), home_.config_home() + "/autostart/orvi.desktop");
  EXPECT_TRUE(std::filesystem::exists(on.at("configPath").get<std::string>()));
  EXPECT_EQ(GetJSON("/api/bootstrap").at("autostart"), on);
  EXPECT_EQ(GetJSON("/api/health").at("autostart"), on);

  reply = post(R"({"enabled":"yes"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(base::Parse(reply.body).value("error", ""), "JSON 格式无效");
  // The refused request must leave the entry from the first one in place.
  EXPECT_TRUE(std::filesystem::exists(on.at("configPath").get<std::string>()));

  for (int i = 0; i < 2; ++i) {  // off, then off again when nothing is there
    reply = post(R"({"enabled":false})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(base::Parse(reply.body).at("autostart").at("enabled"), false);
  }
  // The path comes from the earlier "on" reply, so this looks at the very file that was seen to
  // exist.
  EXPECT_FALSE(std::filesystem::exists(on.at("configPath").get<std::string>()));
}

}  // namespace
}  // namespace orvi::server
