/*
 * Checks the anonymous launch ping against a local collector: the two events, their headers and
 * the cases in which nothing is sent. LaunchPingTest hands SendAnonymousLaunchPing a filled
 * LaunchPing. StartupPingTest works one layer up, where SendStartupTelemetryOnce takes the
 * language, engine and install id from a store and creates the id when there is none. The
 * environment is an input as well: the startup tests set ORVI_TELEMETRY_URL to the collector, so
 * an empty collector means that the ping was held back and not that it had no address.
 */
#include "updater/launch_ping.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "fakes/fake_release_server.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/temp_home.h"

namespace orvi::updater {
namespace {

constexpr char kInstallID[] = "0123456789abcdef0123456789abcdef";

class LaunchPingTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
  // Both variables are unset for each test, so the settings of the machine cannot switch the ping
  // off or send it elsewhere.
  testing::ScopedEnv no_disable_{"ORVI_DISABLE_TELEMETRY", std::nullopt};
  testing::ScopedEnv no_url_{"ORVI_TELEMETRY_URL", std::nullopt};
  testing::FakeCollector collector_;

  // A complete ping that tests change field by field. The events carry only "v0.9.5" of this
  // version, and the language "auto" goes out as "zh-CN".
  LaunchPing Ping() {
    LaunchPing ping;
    ping.version = "2026.12.17-v0.9.5";
    ping.engine = "agy";
    ping.channels = 2;
    ping.install_id = kInstallID;
    ping.language = "auto";
    ping.endpoint = collector_.Url();
    return ping;
  }
  // A deadline of 60 seconds and an empty stop token, which never asks for a stop.
  static Context Soon() { return {base::SteadyClock::now() + std::chrono::seconds(60), {}}; }
  std::vector<std::string> Bodies() const {
    std::vector<std::string> bodies;
    for (const auto& seen : collector_.Requests()) bodies.push_back(seen.body);
    return bodies;
  }
};

TEST_F(LaunchPingTest, TwoEventsGoWithTheirKeysInOrder) {
  SendAnonymousLaunchPing(Soon(), Ping());

  // The bodies are compared as text, because parsing them would lose the order of the keys. The
  // expected part stops where the website identifier begins, so its value is not fixed here.
  const std::string page =
      R"({"hostname":"orvi.local","language":"zh-CN","referrer":"","screen":"1440x900",)"
      R"("title":"Orvi v0.9.5","url":"/launch/v0.9.5","website":")";
  const std::vector<std::string> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].rfind(R"({"payload":)" + page, 0), 0u) << bodies[0];
  EXPECT_NE(bodies[0].find(R"("},"type":"event"})"), std::string::npos) << bodies[0];
  // install_hash is the first 8 characters of kInstallID, "01234567"; the full id does not appear
  // in this part of the event.
  EXPECT_EQ(bodies[1].rfind(R"({"payload":{"data":{"channels":2,"engine":"agy",)"
                            R"("install_hash":"01234567","platform":"linux/amd64",)"
                            R"("version":"v0.9.5"},"hostname":"orvi.local","language":"zh-CN",)"
                            R"("name":"app_launch","referrer":"",)",
                            0),
            0u)
      << bodies[1];
  // The website identifier is a UUID.
  const base::Json first = base::Parse(bodies[0]);
  EXPECT_EQ(first.at("payload").at("website").get<std::string>().size(), 36u);
  EXPECT_EQ(base::Parse(bodies[1]).at("payload").at("website"), first.at("payload").at("website"));

  for (const auto& seen : collector_.Requests()) {
    EXPECT_EQ(seen.Header("Content-Type"), "application/json");
    // The blanks on both sides make sure that the product stands as a word of its own in the
    // header.
    EXPECT_NE(seen.Header("User-Agent").find(" OrviDesktop/v0.9.5 "), std::string::npos)
        << seen.Header("User-Agent");
  }
}

TEST_F(LaunchPingTest, BlankValuesHaveTheirStandIns) {
  const struct {
    const char* label;
    std::string install_id, language, engine, version;
    std::string hash, want_language, want_engine, want_version;
  } cases[] = {
      {"short install id", "0123456", "en", "codex", "nightly", "", "en", "codex", "nightly"},
      {"blanks", "", " ", " ", "  ", "", "zh-CN", "unknown", "dev"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LaunchPing ping = Ping();
    ping.install_id = c.install_id;
    ping.language = c.language;
    ping.engine = c.engine;
    ping.version = c.version;
    ping.website_id = "site";
    // The collector keeps the requests of earlier cases, so only the growth by two counts.
    const std::size_t before = Bodies().size();
    SendAnonymousLaunchPing(Soon(), ping);
    ASSERT_EQ(Bodies().size(), before + 2);
    // The last body is the second event, the one with a "data" object.
    const base::Json payload = base::Parse(Bodies().back()).at("payload");
    EXPECT_EQ(payload.at("data").at("install_hash"), c.hash);
    EXPECT_EQ(payload.at("data").at("engine"), c.want_engine);
    EXPECT_EQ(payload.at("data").at("version"), c.want_version);
    EXPECT_EQ(payload.at("language"), c.want_language);
    EXPECT_EQ(payload.at("url"), "/launch/" + c.want_version);
    EXPECT_EQ(payload.at("website"), "site");
  }
}

TEST_F(LaunchPingTest, ARefusedFirstEventEndsThePing) {
  // The 500 answers the first event.
  collector_.QueueStatus(500);
  try {
    SendAnonymousLaunchPing(Soon(), Ping());
    ADD_FAILURE() << "the ping passed";
  } catch (const orvi::Error& e) {
    EXPECT_STREQ(e.what(), "telemetry HTTP 500");
  }
  // The second event is not tried after the first was refused.
  EXPECT_EQ(Bodies().size(), 1u);
}

TEST_F(LaunchPingTest, NothingIsSentWhenSwitchedOffOrNotConfigured) {
  {
    // The blanks around the 1 must not matter. The block restores the variable at its end; if it
    // stayed set, the cases below would be silent for the wrong reason.
    testing::ScopedEnv off("ORVI_DISABLE_TELEMETRY", " 1 ");
    SendAnonymousLaunchPing(Soon(), Ping());
  }
  LaunchPing unconfigured = Ping();
  unconfigured.endpoint = "";
  SendAnonymousLaunchPing(Soon(), unconfigured);
  EXPECT_TRUE(Bodies().empty());

  LaunchPing plain = Ping();
  plain.endpoint = "http://collect.example.org/api/collect";
  // An address that is not allowed throws, while a missing one is passed over silently.
  EXPECT_THROW(SendAnonymousLaunchPing(Soon(), plain), orvi::Error);

  // The configured address comes from the environment.
  testing::ScopedEnv url("ORVI_TELEMETRY_URL", collector_.Url());
  // The same ping that sent nothing above: its empty endpoint is now filled from the variable.
  SendAnonymousLaunchPing(Soon(), unconfigured);
  EXPECT_EQ(Bodies().size(), 2u);
}

TEST(InstallIDTest, IsThirtyTwoLowerHexDigitsAndNew) {
  const std::string id = NewAnonInstallID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_NE(NewAnonInstallID(), id);
}

// The ping of a start, over a real store.
class StartupPingTest : public LaunchPingTest {
 protected:
  // A new store in the test's own home, so every test starts without an install id.
  void SetUp() override {
    store_ = store::Store::Open(home_.home() + "/data/orvi.db", home_.home() + "/mounts", "");
  }

  void Run(const std::stop_token& stop = {}) {
    StartupPing options;
    options.version = "2026.12.17-v0.9.5";
    options.connected_channels = [] { return 3; };
    // Removes the wait before the ping, so Run returns without a delay. The default stop token
    // never stops it.
    options.delay = std::chrono::milliseconds(0);
    SendStartupTelemetryOnce(*store_, options, stop);
  }
  std::string Stored(const std::string& key) { return store::GetSettings(*store_).at(key); }

  std::unique_ptr<store::Store> store_;
};

TEST_F(StartupPingTest, MakesAndKeepsTheInstallIDAndSendsTheSettings) {
  testing::ScopedEnv url("ORVI_TELEMETRY_URL", collector_.Url());
  // ui_lang becomes the language of the event, and ai_provider its engine.
  store::UpdateSettings(*store_, {{"ui_lang", "en"}, {"ai_provider", "kimi"}});

  Run();

  const std::string id = Stored("anon_install_id");
  ASSERT_EQ(id.size(), 32u);
  ASSERT_EQ(Bodies().size(), 2u);
  const base::Json payload = base::Parse(Bodies()[1]).at("payload");
  // The hash comes from the id just stored, which ties what was sent to what was kept.
  EXPECT_EQ(payload.at("data").at("install_hash"), id.substr(0, 8));
  EXPECT_EQ(payload.at("data").at("engine"), "kimi");
  EXPECT_EQ(payload.at("data").at("channels"), 3);
  EXPECT_EQ(payload.at("language"), "en");

  Run();  // the next start keeps the id
  EXPECT_EQ(Stored("anon_install_id"), id);
}

TEST_F(StartupPingTest, SwitchedOffSendsNothingAndMakesNoID) {
  testing::ScopedEnv url("ORVI_TELEMETRY_URL", collector_.Url());
  // The setting is looked at before the id is made, so nothing is left in the store. The
  // environment variable in the next test takes effect later, at sending, when the id is already
  // stored.
  store::UpdateSettings(*store_, {{"anonymous_telemetry", "false"}});
  Run();
  EXPECT_TRUE(Bodies().empty());
  EXPECT_EQ(Stored("anon_install_id"), "");
}

TEST_F(StartupPingTest, DisabledByTheEnvironmentStillMakesTheID) {
  testing::ScopedEnv url("ORVI_TELEMETRY_URL", collector_.Url());
  testing::ScopedEnv off("ORVI_DISABLE_TELEMETRY", "1");
  Run();
  EXPECT_TRUE(Bodies().empty());
  EXPECT_EQ(Stored("anon_install_id").size(), 32u);
}

TEST_F(StartupPingTest, AStopDuringTheWaitEndsIt) {
  testing::ScopedEnv url("ORVI_TELEMETRY_URL", collector_.Url());
  std::stop_source stop;
  // Requested before the call, so the wait of an hour has to end at once; a wait that ignored the
  // token would hang the test.
  stop.request_stop();
  StartupPing options;
  options.delay = std::chrono::hours(1);
  SendStartupTelemetryOnce(*store_, options, stop.get_token());
  EXPECT_TRUE(Bodies().empty());
  // The id is made only after the wait, so a start that is stopped early leaves the store as it
  // was.
  EXPECT_EQ(Stored("anon_install_id"), "");
}

}  // namespace
}  // namespace orvi::updater
