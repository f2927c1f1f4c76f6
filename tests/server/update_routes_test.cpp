/*
 * Drives the update routes over a loopback HTTP listener and checks the JSON answers together with
 * the events they cause. A typical test publishes a manifest on the fake release site, calls Start
 * and sends requests through Answer; the updater behind the server then reads the manifest, and
 * for an apply the installer file, from that site. The fake installer writes to a record file, so
 * a test can tell that it ran and wait for its process to end. The last tests look past HTTP at
 * the background checks, the launch ping and the stored switch.
 */
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/ids.h"
#include "base/json.h"
#include "fakes/fake_release_server.h"
#include "server/updates.h"
#include "server_fixture.h"
#include "store/settings.h"
#include "support/fakes.h"
#include "support/temp_home.h"

namespace orvi::server {
namespace {

// Release 0.9.5 counts as current against this and 0.10.0 as newer, so the part after "-v"
// decides, and by number: as plain text "0.10.0" would sort before "0.9.5".
constexpr char kVersion[] = "2026.12.17-v0.9.5";

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // The length is passed along because the digest is raw bytes that may include zeros, and because
  // the buffer is larger than the 32 bytes SHA-256 fills. The result is 64 hex digits.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Keeps the object's own iteration order, so an expected list must match in order as well as in
// content.
std::vector<std::string> keys(const base::Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Checks the condition at once and then about every 5 ms, giving up after 20 seconds so that a
// condition that never holds fails the test instead of hanging it. The steady clock keeps the
// limit unaffected by changes to the system time.
bool waitUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The service with its updater reading a fake release site, on a real
// listener. Each test makes the Server with the options it needs.
class UpdateRoutesTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
  testing::TempDir temp_;  // the updater's temporary folder
  testing::TempDir records_;
  // Members are initialised in the order of declaration: records_ must come before this path, and
  // this path before record_env_, which hands it to the fake installer through the environment.
  const std::string record_ = records_.Sub("installer.jsonl");
  testing::ScopedEnv record_env_{"ORVI_FAKE_INSTALLER_RECORD", record_};
  testing::FakeReleaseServer site_;
  testing::FakeCollector collector_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<EventBroker::Subscription> events_;
  std::unique_ptr<LoopbackServer> http_;

  void SetUp() override {
    store_ = store::Store::Open(home_.home() + "/data/orvi.db", home_.home() + "/mounts", "");
  }
  // Takes things down in the reverse order of Start. The listener goes first so that no request
  // reaches a server being destroyed, and the store goes last because the server was built on a
  // reference to it. Tests that never call Start have null pointers here, for which reset does
  // nothing.
  void TearDown() override {
    http_.reset();
    events_.reset();
    server_.reset();
    store_.reset();
  }

  // Returns a fresh set on each call, so a test can change delays or switches before handing it to
  // Start without touching another test.
  ServerOptions Options() {
    updater::Options u;
    u.version = kVersion;
    u.manifest_url = site_.ManifestUrl();
    u.temp_dir = temp_.path();
    ServerOptions options;
    options.updater = u;
    return options;
  }
  // The subscription is made before the listener opens, so an event caused by a request cannot be
  // missed. Work the server starts by itself while being built may still publish before it.
  void Start(ServerOptions options) {
    server_ = Server::New(*store_, nullptr, nullptr, kVersion, std::move(options));
    events_ = server_->events().Subscribe();
    http_ = std::make_unique<LoopbackServer>(server_->Handler());
  }
  void Start() { Start(Options()); }

  testing::HttpReply Send(const std::string& method, const std::string& target) {
    testing::HttpRequest request;
    request.method = method;
    request.target = target;
    return testing::Fetch(http_->port(), request);
  }
  // A wrong status is recorded without stopping, since a fatal assertion cannot be used in a
  // function that returns a value; the body is parsed in either case.
  base::Json Answer(const std::string& method, const std::string& target, int want) {
    const testing::HttpReply reply = Send(method, target);
    EXPECT_EQ(reply.status, want) << target << ": " << reply.body;
    return base::Parse(reply.body);
  }

  // The manifest gets the digest of the very bytes served, so the download matches it. Other tests
  // publish 64 repeated letters, which will do where no download is completed.
  void PublishInstaller() {
    std::ifstream in(testing::FakeTool("fake-installer"), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PublishRelease("0.10.0", sha256Hex(bytes));
    site_.ServeFile("orvi-setup", bytes);
  }
  // Replaces the manifest published before. It names the URL of "orvi-setup" but does not serve
  // the file; that takes a separate ServeFile.
  void PublishRelease(const std::string& version, const std::string& digest) {
    const nlohmann::ordered_json manifest = {
        {"version", version},
        {"linux_amd64",
         {{"version", version}, {"exe_url", site_.FileUrl("orvi-setup")}, {"exe_sha256", digest}}},
    };
    site_.SetManifest(200, manifest.dump());
  }

  // The "sync" events with reason "update_available" so far.
  std::vector<base::Json> UpdateEvents() {
    std::vector<base::Json> out;
    for (base::Json& e : TakeEvents(*events_)) {
      // The default "" lets events without a reason be passed over instead of throwing.
      if (e.value("reason", "") == "update_available") out.push_back(std::move(e));
    }
    return out;
  }
};

TEST_F(UpdateRoutesTest, TheStatusIsReadWithoutAskingTheSiteUnlessACheckIsAsked) {
  PublishRelease("0.10.0", std::string(64, 'a'));
  Start();

  const base::Json plain = Answer("GET", "/api/system/update", 200);
  EXPECT_EQ(keys(plain), std::vector<std::string>{"update"});
  EXPECT_EQ(plain.at("update").at("stage"), "idle");
  EXPECT_EQ(plain.at("update").at("currentVersion"), kVersion);
  EXPECT_EQ(plain.at("update").at("manifestUrl"), site_.ManifestUrl());
  EXPECT_TRUE(site_.Requests().empty());

  for (const char* target : {"/api/system/update?check=1", "/api/system/update/check"}) {
    SCOPED_TRACE(target);
    // The target with a query is the GET form of the check, and the one without is the POST form.
    const std::string method = std::string(target).find('?') != std::string::npos ? "GET" : "POST";
    const base::Json checked = Answer(method, target, 200);
    EXPECT_EQ(keys(checked), std::vector<std::string>{"update"});
    EXPECT_EQ(checked.at("update").at("stage"), "available");
    EXPECT_EQ(checked.at("update").at("latestVersion"), "0.10.0");
  }
  // One manifest request per check: the second check asks the site again, and the plain status
  // read added none.
  EXPECT_EQ(site_.Requests().size(), 2u);
  // Each check that finds the update tells the workbench.
  const std::vector<base::Json> events = UpdateEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("channel"), "updater");
  EXPECT_EQ(events[0].at("summary"), "发现新版本 0.10.0");
}

TEST_F(UpdateRoutesTest, AFailedCheckStillAnswersWithTheStatusBesideTheError) {
  site_.SetManifest(404, "");
  Start();
  for (const auto& [method, target] : {std::pair{"GET", "/api/system/update?check=1"},
                                       std::pair{"POST", "/api/system/update/check"}}) {
    SCOPED_TRACE(target);
    const base::Json answer = Answer(method, target, 200);
    // The parentheses around the vector are needed because the macro would take the comma inside
    // the braces as the start of another argument.
    EXPECT_EQ(keys(answer), (std::vector<std::string>{"error", "update"}));
    EXPECT_EQ(answer.at("error"), "更新服务返回 HTTP 404");
    EXPECT_EQ(answer.at("update").at("stage"), "error");
    EXPECT_EQ(answer.at("update").at("lastError"), "更新服务返回 HTTP 404");
  }
  EXPECT_TRUE(UpdateEvents().empty());
}

TEST_F(UpdateRoutesTest, AnApplyStartsTheInstallerAndAFailedOneAnswers400) {
  PublishRelease("0.9.5", std::string(64, 'a'));
  Start();
  // No check came before this, yet the answer knows that 0.9.5 is current, so an apply does not
  // depend on an earlier check. It is refused before the digest matters.
  const base::Json refused = Answer("POST", "/api/system/update/apply", 400);
  EXPECT_EQ(keys(refused), (std::vector<std::string>{"error", "update"}));
  EXPECT_EQ(refused.at("error"), "当前已是最新版本，无需升级");
  EXPECT_EQ(refused.at("update").at("stage"), "up_to_date");
  EXPECT_EQ(refused.at("update").at("applying"), false);

  PublishInstaller();
  Answer("POST", "/api/system/update/check", 200);
  const base::Json applied = Answer("POST", "/api/system/update/apply", 200);
  EXPECT_EQ(keys(applied), (std::vector<std::string>{"ok", "update"}));
  EXPECT_EQ(applied.at("ok"), true);
  EXPECT_EQ(applied.at("update").at("stage"), "restarting");
  EXPECT_EQ(applied.at("update").at("applying"), true);
  // Waits for the installer to report its pid and then for it to exit, so that it is finished
  // before its record is counted and the folders go away.
  const auto run = testing::WaitForFakeRecord(
      record_, [](const nlohmann::ordered_json& r) { return r.contains("pid"); });
  ASSERT_TRUE(testing::WaitProcessGone(run.at("pid").get<int>()));
  EXPECT_EQ(testing::ReadFakeRecords(record_).size(), 1u);

  std::vector<std::string> summaries;
  for (const base::Json& e : UpdateEvents()) summaries.push_back(e.at("summary"));
  // The check, then each stage of the apply.
  EXPECT_EQ(summaries, std::vector<std::string>(5, "发现新版本 0.10.0"));

  // The installer has exited by now, but the updater still counts as applying, so a second apply
  // is refused.
  const base::Json again = Answer("POST", "/api/system/update/apply", 400);
  EXPECT_EQ(again.at("error"), "更新正在进行中，请勿重复点击");
}

TEST_F(UpdateRoutesTest, AClientThatGoesAwayCancelsTheDownload) {
  PublishRelease("0.10.0", std::string(64, 'b'));
  // The hanging file keeps the download from completing, so the apply cannot end by success or by
  // a digest mismatch.
  site_.ServeFile("orvi-setup", "", testing::FakeReleaseServer::Send::Hang);
  Start();
  Answer("POST", "/api/system/update/check", 200);

  {
    testing::HttpConnection client(http_->port());
    testing::HttpRequest request;
    request.method = "POST";
    request.target = "/api/system/update/apply";
    client.Send(request);
    // The check above made the first request. Without this wait the client could leave before the
    // apply had reached the site.
    ASSERT_TRUE(site_.loopback().WaitForRequests(2));  // the download has begun
  }                                                    // the client leaves without its answer

  // The server notices the closed connection in its own time, so the status is polled.
  ASSERT_TRUE(waitUntil([&] {
    return Answer("GET", "/api/system/update", 200).at("update").at("stage") == "error";
  }));
  const base::Json status = Answer("GET", "/api/system/update", 200).at("update");
  EXPECT_NE(status.at("lastError").get<std::string>().find("cancelled"), std::string::npos)
      << status.dump();
  EXPECT_EQ(status.at("applying"), false);
}

TEST_F(UpdateRoutesTest, WithoutASchedulerThePeriodicCheckDoesNotStart) {
  testing::ScopedEnv url("ORVI_TELEMETRY_URL", collector_.Url());
  ServerOptions options = Options();
  options.launch_ping_delay = std::chrono::milliseconds(0);
  // With no delay, a periodic loop would have no reason to be late; background_updates is left at
  // its default.
  options.updater->first_check = std::chrono::milliseconds(0);
  Start(options);
  EXPECT_FALSE(server_->updater().PeriodicLoopStarted());
}

TEST_F(UpdateRoutesTest, TheBackgroundChecksAndTheLaunchPingStartWhenAsked) {
  testing::ScopedEnv url("ORVI_TELEMETRY_URL", collector_.Url());
  PublishRelease("0.10.0", std::string(64, 'c'));
  ServerOptions options = Options();
  options.background_updates = true;
  options.launch_ping_delay = std::chrono::milliseconds(0);
  options.updater->first_check = std::chrono::milliseconds(0);
  Start(options);

  EXPECT_TRUE(server_->updater().PeriodicLoopStarted());
  ASSERT_TRUE(waitUntil([&] { return server_->updater().GetStatus().Stage == "available"; }));
  // Makes index 1 below valid: the launch ping is the second request the collector receives.
  ASSERT_TRUE(collector_.WaitForRequests(2));
  const std::string id = store::GetSettings(*store_).at("anon_install_id");
  EXPECT_EQ(id.size(), 32u);
  const base::Json launch = base::Parse(collector_.Requests()[1].body);
  EXPECT_EQ(launch.at("payload").at("name"), "app_launch");
  // The ping carries the first 8 of the 32 characters of the install id, not the whole id.
  EXPECT_EQ(launch.at("payload").at("data").at("install_hash"), id.substr(0, 8));
  EXPECT_EQ(launch.at("payload").at("data").at("channels"), 0);
  // Whether the hook's "update_available" event is seen here depends on the
  // first check finishing after the test subscribed, which nothing orders;
  // the event itself is checked where a request starts the check.
}

TEST_F(UpdateRoutesTest, ThePeriodicCheckFollowsItsSwitch) {
  const struct {
    std::optional<std::string> stored;
    bool allowed;
  } cases[] = {
      {std::nullopt, true}, {"true", true},  {"false", false},
      {" false", true},     {"FALSE", true}, {"", true},
  };
  // The store is shared by the cases, so the one with nothing stored has to run first; a later one
  // would find the value left by its predecessor. Only the exact text "false" turns the check off:
  // " false", "FALSE" and "" leave it on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(default)"));
    if (c.stored) store::UpdateSettings(*store_, {{"auto_update_check", *c.stored}});
    EXPECT_EQ(updateCheckAllowed(*store_), c.allowed);
  }
}

}  // namespace
}  // namespace orvi::server
