/*
 * Tests the manager's check: the request for the manifest, the reading of its platform entry, the
 * status that follows and the loop that repeats it. A test sets the server's answer, calls
 * CheckNow and compares the returned status, or the one carried by the UpdateError. Tests that
 * need another address or other intervals build a Manager of their own from changed Opts(). A
 * failure stays in LastError until a good check clears it. The loop runs on its own, so its tests
 * wait for requests or conditions and do not assume a timing.
 */
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "updater/manager.h"
#include "updater_fixture.h"

namespace orvi::updater {
namespace {

using CheckTest = UpdaterTest;

// Lists the keys in the order the object yields them, so comparing the result pins the order as
// well as the set.
std::vector<std::string> keys(const base::Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST_F(CheckTest, ANewerReleaseIsShownWithItsInstaller) {
  // Blanks and upper case are on purpose: the status must show the digest trimmed and in lower
  // case.
  Publish("0.10.0", " ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789 ");

  const Status got = M().CheckNow(Soon());

  EXPECT_EQ(got.Stage, "available");
  EXPECT_TRUE(got.UpdateAvailable);
  EXPECT_FALSE(got.Checking);
  EXPECT_EQ(got.LatestVersion, "0.10.0");
  EXPECT_EQ(got.DownloadURL, site_.FileUrl("orvi-setup"));
  EXPECT_EQ(got.SHA256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  EXPECT_EQ(got.SizeMB, "1.5");
  EXPECT_EQ(got.ReleasedAt, "2026-12-20");
  EXPECT_EQ(got.ChangelogURL, "https://example.org/changes");
  EXPECT_EQ(got.Highlights, (std::vector<std::string>{"更快", "更稳"}));
  EXPECT_FALSE(got.LastCheckedAt.empty());
  // One check that finds an update calls the hook once.
  EXPECT_EQ(hook_.Stages(), std::vector<std::string>{"available"});
  const auto requests = site_.RequestsTo("/releases/");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("User-Agent"), "Orvi-Updater/2026.12.17-v0.9.5");

  // No key for the last error is expected, as a good check leaves it empty.
  EXPECT_EQ(keys(ToJson(got)),
            (std::vector<std::string>{
                "currentVersion", "latestVersion", "updateAvailable", "canAutoApply", "platform",
                "releasedAt", "highlights", "downloadUrl", "sha256", "sizeMb", "changelogUrl",
                "checking", "applying", "stage", "lastCheckedAt", "installTarget", "manifestUrl"}));
  const base::Json j = ToJson(got);
  EXPECT_EQ(j.at("platform"), "linux/amd64");
  EXPECT_EQ(j.at("canAutoApply"), true);
  EXPECT_EQ(j.at("currentVersion"), kRunningVersion);
  EXPECT_EQ(j.at("installTarget"), "/opt/orvi");
  EXPECT_EQ(j.at("manifestUrl"), site_.ManifestUrl());
}

TEST_F(CheckTest, TheSameOrAnOlderReleaseIsUpToDateAndCallsNoHook) {
  // "1.0" is expected to be up to date as well, although its first number is above that of the
  // running 0.9.5.
  for (const char* version : {"0.9.5", "0.9.4", "1.0"}) {
    SCOPED_TRACE(version);
    Publish(version, std::string(64, 'a'));
    const Status got = M().CheckNow(Soon());
    EXPECT_EQ(got.Stage, "up_to_date");
    EXPECT_FALSE(got.UpdateAvailable);
    // The published version is shown even when it is not offered as an update.
    EXPECT_EQ(got.LatestVersion, version);
  }
  EXPECT_TRUE(hook_.Stages().empty());
}

TEST_F(CheckTest, ThePlatformEntryVersionWinsUnlessBlank) {
  // Both keys are found despite their capitals, so their case does not matter. The entry's 0.11.0
  // wins over the 0.9.0 at the top.
  site_.SetManifest(200, R"({"VERSION":"0.9.0","Linux_AMD64":{"version":"0.11.0"}})");
  EXPECT_EQ(M().CheckNow(Soon()).LatestVersion, "0.11.0");

  // The entry's version is only blanks, so the one at the top is used, trimmed to "0.12.0". The
  // entry gives no exe_url, hence the empty address below.
  site_.SetManifest(200, R"({"version":" 0.12.0 ","linux_amd64":{"version":"  "}})");
  const Status got = M().CheckNow(Soon());
  EXPECT_EQ(got.LatestVersion, "0.12.0");
  EXPECT_TRUE(got.DownloadURL.empty());

  // Without the entry there is nothing to install, but the version shows.
  site_.SetManifest(200, R"({"version":"0.13.0","windows_amd64":{"version":"9.9.9"}})");
  // The 9.9.9 of the other platform must not leak into the result.
  EXPECT_EQ(M().CheckNow(Soon()).LatestVersion, "0.13.0");
}

TEST_F(CheckTest, AFailedCheckIsRecordedAndReported) {
  // Valid JSON with a good version: a million blanks and more in "pad" take it past 1 MiB, so only
  // its size can make the check fail.
  const std::string big = R"({"version":"0.10.0","pad":")" + std::string(1 << 20, ' ') + "\"}";
  const struct {
    const char* label;
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {"status", 404, "", "更新服务返回 HTTP 404"},
      {"not JSON", 200, "<html>", "版本清单解析失败："},
      {"not an object", 200, "[1]", "版本清单解析失败："},
      {"version of the wrong type", 200, R"({"version":3})", "版本清单解析失败："},
      {"entry of the wrong type", 200, R"({"linux_amd64":"x"})", "版本清单解析失败："},
      {"highlights of the wrong type", 200, R"({"highlights":[1]})", "版本清单解析失败："},
      {"over 1 MiB", 200, big, "版本清单解析失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    site_.SetManifest(c.status, c.body);
    try {
      M().CheckNow(Soon());
      ADD_FAILURE() << "the check passed";
    } catch (const UpdateError& e) {
      // Compared as a prefix, because a parse failure goes on with details after the colon.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
      EXPECT_EQ(e.status().Stage, "error");
      // For these failures the message and the recorded error are the same text, unlike for a
      // connection failure, where the status adds a prefix.
      EXPECT_EQ(e.status().LastError, e.what());
      EXPECT_FALSE(e.status().Checking);
      // A failed check counts as a check too, so its time is recorded.
      EXPECT_FALSE(e.status().LastCheckedAt.empty());
    }
  }

  // The next good check clears the failure.
  Publish("0.9.5", "");
  const Status got = M().CheckNow(Soon());
  EXPECT_EQ(got.Stage, "up_to_date");
  EXPECT_TRUE(got.LastError.empty());
}

TEST_F(CheckTest, AnUnreachableServiceKeepsThePrefixInTheStatusOnly) {
  // A bound socket that does not listen: every connection is refused, and
  // no other test can take the port meanwhile.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The zeroed address leaves the port at 0, which lets the system choose a free one; getsockname
  // then reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const base::Fd hold(fd);
  Options options = Opts();
  options.manifest_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x.json";
  Manager m(options);
  try {
    m.CheckNow(Soon());
    ADD_FAILURE() << "the check passed";
  } catch (const UpdateError& e) {
    // The exception holds the bare cause, and only LastError puts "无法连接更新服务：" before it.
    EXPECT_EQ(std::string(e.what()).find("无法连接更新服务"), std::string::npos) << e.what();
    EXPECT_EQ(e.status().LastError, std::string("无法连接更新服务：") + e.what());
    EXPECT_EQ(e.status().Stage, "error");
  }
}

TEST_F(CheckTest, AnAddressThatIsMissingOrNotHttpsIsNeverContacted) {
  // The loopback address is accepted over http elsewhere in these tests. The second case shows
  // that other hosts are not, and the third that loopback does not excuse another scheme.
  const struct {
    std::string url;
    const char* error;
  } cases[] = {
      {"", "未配置更新地址（ORVI_UPDATE_URL），无法检查更新"},
      {"http://releases.example.org/latest.json", "更新源地址必须为 HTTPS"},
      {"ftp://127.0.0.1/latest.json", "更新源地址必须为 HTTPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Options options = Opts();
    options.manifest_url = c.url;
    Manager m(options);
    try {
      m.CheckNow(Soon());
      ADD_FAILURE() << "the check passed";
    } catch (const UpdateError& e) {
      EXPECT_STREQ(e.what(), c.error);
      EXPECT_EQ(e.status().Stage, "error");
      EXPECT_EQ(e.status().LastError, c.error);
      // The status keeps the refused address, so the user can see which setting is at fault.
      EXPECT_EQ(e.status().ManifestURL, c.url);
    }
  }
}

TEST_F(CheckTest, ARedirectToPlainHttpIsRefused) {
  testing::FakeReleaseServer other;
  // A good manifest with a newer version: if the redirect were followed, the check would pass and
  // nothing would be thrown.
  other.SetManifest(200, R"({"version":"0.10.0"})");
  site_.Redirect("latest.json", other.ManifestUrl());
  Options options = Opts();
  // Redirects are set for file names, so the manifest address is a file of site_ here.
  options.manifest_url = site_.FileUrl("latest.json");
  Manager m(options);

  EXPECT_THROW(m.CheckNow(Soon()), UpdateError);
  EXPECT_TRUE(other.Requests().empty());
}

TEST_F(CheckTest, EnvironmentOptionsReadTheAddressesTrimmed) {
  testing::ScopedEnv url("ORVI_UPDATE_URL", "  https://releases.example.org/latest.json ");
  testing::ScopedEnv target("ORVI_APP_INSTALL_PATH", " /opt/orvi ");
  const Options options = EnvironmentOptions("v1");
  EXPECT_EQ(options.manifest_url, "https://releases.example.org/latest.json");
  EXPECT_EQ(options.install_target, "/opt/orvi");

  // These sit on top of the two values set above. Destructors run in reverse order, so the outer
  // objects still restore what was there before the test.
  testing::ScopedEnv no_url("ORVI_UPDATE_URL", std::nullopt);
  testing::ScopedEnv no_target("ORVI_APP_INSTALL_PATH", std::nullopt);
  testing::ScopedEnv data("XDG_DATA_HOME", "/data");
  const Options defaults = EnvironmentOptions("v1");
  EXPECT_EQ(defaults.manifest_url, "");
  // Without an install path the target is the "orvi" folder under XDG_DATA_HOME.
  EXPECT_EQ(defaults.install_target, "/data/orvi");
  // A new manager has checked nothing yet, and an empty address is no obstacle to creating it.
  EXPECT_EQ(Manager(defaults).GetStatus().Stage, "idle");
}

// The periodic loop with no wait and a tiny interval, so it turns quickly.
class PeriodicTest : public UpdaterTest {
 protected:
  Options Fast() {
    Options options = Opts();
    options.first_check = std::chrono::milliseconds(0);
    options.check_every = std::chrono::milliseconds(1);
    return options;
  }
};

TEST_F(PeriodicTest, TheLoopChecksOnlyWhileThePredicateAllows) {
  Publish("0.9.5", "");
  // The loop reads both values while it runs. They are declared before the manager, so the
  // manager, and its loop with it, is gone before they are.
  std::atomic<bool> allow{false};
  std::atomic<int> asked{0};
  Manager m(Fast());
  m.StartPeriodicLoop([&] {
    ++asked;
    return allow.load();
  });
  EXPECT_TRUE(m.PeriodicLoopStarted());

  // Three questions without a request show that the predicate is asked anew each round and that a
  // refusal does not end the loop.
  ASSERT_TRUE(WaitUntil([&] { return asked.load() >= 3; }));
  EXPECT_TRUE(site_.Requests().empty());

  allow = true;
  EXPECT_TRUE(site_.loopback().WaitForRequests(1));
  EXPECT_TRUE(site_.loopback().WaitForRequests(2));  // and again on the next round
}

TEST_F(PeriodicTest, WithoutAPredicateEveryRoundChecksAndFailuresDoNotEndIt) {
  site_.SetManifest(500, "");
  Manager m(Fast());
  m.StartPeriodicLoop(nullptr);
  m.StartPeriodicLoop(nullptr);  // a second start is ignored
  // All requests are answered with 500, so the second and third can only come from a loop that
  // survived the failure before them.
  EXPECT_TRUE(site_.loopback().WaitForRequests(3));
  // The server counts a request before the manager has recorded the answer, so the error has to be
  // waited for.
  EXPECT_TRUE(WaitUntil([&] { return m.GetStatus().LastError == "更新服务返回 HTTP 500"; }));
}

TEST_F(PeriodicTest, TheFirstCheckWaitsAndTheManagerEndsTheLoopAtOnce) {
  Options options = Fast();
  options.first_check = std::chrono::hours(1);
  // On the heap, so that the test itself picks the moment of destruction.
  auto m = std::make_unique<Manager>(options);
  m->StartPeriodicLoop(nullptr);
  m.reset();  // would hang for the hour if the wait ignored the stop
  EXPECT_TRUE(site_.Requests().empty());
}

}  // namespace
}  // namespace orvi::updater
