/*
 * Drives the manager's apply step against a local release server, from the manifest through
 * download and digest check to the start of the installer. A test publishes a release, decides how
 * its file is served and applies it, then compares the stages the hook saw, the requests the
 * server got and the folders left behind. ApplyError holds the checks shared by the applies that
 * must fail. The manager keeps its status and the known release between calls, so the table tests
 * run a new check in each case to load that case's manifest.
 */
#include <filesystem>
#include <future>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fakes.h"
#include "updater/download.h"
#include "updater/manager.h"
#include "updater_fixture.h"

namespace orvi::updater {
namespace {

using Send = testing::FakeReleaseServer::Send;

class ApplyTest : public UpdaterTest {
 protected:
  // The error of an apply that must fail.
  std::string ApplyError() {
    try {
      M().ApplyUpdate(Soon());
    } catch (const UpdateError& e) {
      // A failed apply has to clear this flag, since a set flag goes with the refusal of further
      // applies.
      EXPECT_FALSE(e.status().Applying);
      // LastError is filled exactly when the stage is "error". An apply that finds nothing newer
      // also throws, but ends as "up_to_date" with no error recorded.
      EXPECT_EQ(e.status().LastError.empty(), e.status().Stage != "error");
      return e.what();
    }
    // ADD_FAILURE does not leave the function; the empty string then fails the caller's own
    // comparison as well.
    ADD_FAILURE() << "the apply passed";
    return "";
  }
};

TEST_F(ApplyTest, AVerifiedInstallerIsStartedOnceAndEndsTheUpdater) {
  const std::string bytes = InstallerBytes();
  // A digest written in upper case still matches.
  std::string upper = Sha256Hex(bytes);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Publish("0.10.0", upper);
  site_.ServeFile("orvi-setup", bytes);

  const Status got = M().ApplyUpdate(Soon());

  EXPECT_EQ(got.Stage, "restarting");
  EXPECT_TRUE(got.Applying);
  // "available" comes from the check that the apply runs itself, as no CheckNow went before it.
  EXPECT_EQ(hook_.Stages(), (std::vector<std::string>{"available", "downloading", "verifying",
                                                      "installing", "restarting"}));
  // The installer writes its line and ends; then exactly one run is on record.
  const nlohmann::ordered_json run = testing::WaitForFakeRecord(
      record_, [](const nlohmann::ordered_json& r) { return r.contains("pid"); });
  ASSERT_TRUE(testing::WaitProcessGone(run.at("pid").get<int>()));
  EXPECT_EQ(InstallerRuns().size(), 1u);

  // Started without arguments, from a private folder of its own that stays.
  ASSERT_EQ(run.at("argv").size(), 1u);
  const std::filesystem::path installer = run.at("argv").at(0).get<std::string>();
  EXPECT_EQ(installer.filename(), "Orvi-0.10.0-Setup");
  // The expected layout is temp_/orvi-installer-.../Orvi-0.10.0-Setup, so the grandparent of the
  // program is temp_.
  EXPECT_EQ(installer.parent_path().parent_path(), temp_.path());
  struct stat st {};
  ASSERT_EQ(::stat(installer.parent_path().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; 0700 leaves access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ReadWhole(installer), bytes);
  // The download folder is gone; only the installer's folder is left.
  const std::vector<std::string> left = Leftovers();
  ASSERT_EQ(left.size(), 1u);
  // With a start position of 0, rfind can match only at the beginning, so the result is 0 for the
  // prefix and npos otherwise.
  EXPECT_EQ(left[0].rfind("orvi-installer-", 0), 0u) << left[0];

  // The updater is done: it neither checks nor applies again.
  try {
    M().CheckNow(Soon());
    ADD_FAILURE() << "a check after the installer started passed";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "正在执行升级，请稍候");
    // The refused check leaves the stage alone and does not turn it into "error".
    EXPECT_EQ(e.status().Stage, "restarting");
  }
  try {
    M().ApplyUpdate(Soon());
    ADD_FAILURE() << "a second apply passed";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "更新正在进行中，请勿重复点击");
  }
  // Still one download and one run: both refused calls ended before they reached the server or
  // started anything.
  EXPECT_EQ(site_.RequestsTo("/files/").size(), 1u);
  EXPECT_EQ(InstallerRuns().size(), 1u);
}

TEST_F(ApplyTest, ARefusedDownloadStartsNothingAndLeavesNothing) {
  const std::string bytes = InstallerBytes();
  const std::string digest = Sha256Hex(bytes);
  // An empty digest in a case is published as 64 times 'b'. That is well formed, so the two
  // oversized cases must be stopped by their size and not by a missing digest. The error is only
  // the beginning of the expected text, as a transfer error goes on after the address.
  const struct {
    const char* label;
    std::string digest;
    Send how;
    std::string error;
    std::uint64_t generated = 0;  // serve this many made bytes instead
  } cases[] = {
      {"wrong digest", std::string(64, 'a'), Send::Whole,
       "安装包 SHA-256 校验不通过（期望 aaaaaaaaaaaa，实际 " + digest.substr(0, 12) +
           "），已中止升级"},
      {"truncated", digest, Send::Truncated, "GET http://127.0.0.1"},
      {"stated over the limit", "", Send::Whole, "更新包超过安全体积上限", kMaxInstallerBytes + 1},
      {"arriving over the limit", "", Send::Chunked, "更新包超过安全体积上限",
       kMaxInstallerBytes + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Publish("0.10.0", c.digest.empty() ? std::string(64, 'b') : c.digest);
    if (c.generated > 0) {
      site_.ServeGenerated("orvi-setup", c.generated, c.how);
    } else {
      site_.ServeFile("orvi-setup", bytes, c.how);
    }
    // Loads the manifest just published; without it the apply could use the release of the
    // previous case.
    M().CheckNow(Soon());
    const std::string error = ApplyError();
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    const Status status = M().GetStatus();
    EXPECT_EQ(status.Stage, "error");
    // A download failure keeps its prefix in the status only.
    const bool download_failed = c.how != Send::Whole || c.generated > 0;
    EXPECT_EQ(status.LastError, download_failed ? "下载更新包失败：" + error : error);
    EXPECT_TRUE(Leftovers().empty());
  }
  EXPECT_TRUE(InstallerRuns().empty());
}

// The upper edge of the size limit: exactly kMaxInstallerBytes passes, while one byte more is
// refused in the test above.
TEST_F(ApplyTest, AnInstallerOfExactlyTheLimitIsTaken) {
  const std::string bytes(kMaxInstallerBytes, 'x');
  Publish("0.10.0", Sha256Hex(bytes));
  // The generated bytes have to equal the run of 'x' hashed above, or verification would end the
  // apply before "installing".
  site_.ServeGenerated("orvi-setup", kMaxInstallerBytes);

  // Downloaded and verified; only starting it fails, as it is no program.
  const std::string error = ApplyError();
  EXPECT_EQ(M().GetStatus().LastError, "启动安装程序失败：" + error);
  // The hook is not told of the failure: its last stage stays "installing" while the status
  // already holds the error.
  EXPECT_EQ(hook_.Stages().back(), "installing");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(ApplyTest, UnsafeReleasesAreRefusedBeforeAnyDownload) {
  const std::string digest = std::string(64, 'c');
  // Apart from the field its label names, each manifest is complete, so no other rule can cause
  // the refusal. The version matters because it becomes part of a file name, as in
  // "Orvi-0.10.0-Setup". The first three versions still count as newer than the running one, which
  // is what brings them to this rule and not to "up_to_date". Plain http is refused for
  // example.org, although the local test server is reached over it.
  const struct {
    const char* label;
    std::string manifest;
    std::string error;
  } cases[] = {
      {"hostile version",
       R"({"linux_amd64":{"version":"../../9.9.9","exe_url":")" + site_.FileUrl("orvi-setup") +
           R"(","exe_sha256":")" + digest + R"("}})",
       "新版本号含有不安全的字符，已按安全策略拒绝自动升级"},
      {"hostile version after a path",
       R"({"linux_amd64":{"version":"9.9.9/../../x","exe_url":")" + site_.FileUrl("orvi-setup") +
           R"(","exe_sha256":")" + digest + R"("}})",
       "新版本号含有不安全的字符，已按安全策略拒绝自动升级"},
      {"version naming a hidden file",
       R"({"linux_amd64":{"version":".9.9.9","exe_url":")" + site_.FileUrl("orvi-setup") +
           R"(","exe_sha256":")" + digest + R"("}})",
       "新版本号含有不安全的字符，已按安全策略拒绝自动升级"},
      {"plain http elsewhere",
       R"({"linux_amd64":{"version":"0.10.0","exe_url":"http://example.org/setup","exe_sha256":")" +
           digest + R"("}})",
       "安装包下载地址无效或非 HTTPS"},
      {"short digest",
       R"({"linux_amd64":{"version":"0.10.0","exe_url":")" + site_.FileUrl("orvi-setup") +
           R"(","exe_sha256":"abc"}})",
       "缺少有效的 SHA-256 校验值，已按安全策略拒绝自动升级"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    site_.SetManifest(200, c.manifest);
    // The check accepts these releases without an exception; the refusal comes from the apply.
    M().CheckNow(Soon());
    EXPECT_EQ(ApplyError(), c.error);
    EXPECT_EQ(M().GetStatus().LastError, c.error);
  }
  // Checked over all cases together: no installer was ever requested.
  EXPECT_TRUE(site_.RequestsTo("/files/").empty());
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(ApplyTest, AVersionWithoutNumbersIsNoUpdateEvenWhenHostile) {
  site_.SetManifest(200, R"({"linux_amd64":{"version":"../../x","exe_url":")" +
                             site_.FileUrl("orvi-setup") + R"(","exe_sha256":")" +
                             std::string(64, 'd') + R"("}})");
  // The version holds no number to compare, so the question of an update is settled before the
  // rule on unsafe characters is reached.
  EXPECT_EQ(ApplyError(), "当前已是最新版本，无需升级");
  EXPECT_EQ(M().GetStatus().Stage, "up_to_date");
  EXPECT_TRUE(site_.RequestsTo("/files/").empty());
}

TEST_F(ApplyTest, DownloadFailuresOfTheTransfer) {
  // A second server that really has the file. As its content matches the published digest, a
  // redirect that was followed would end in a verified download, and the request would show up
  // here.
  testing::FakeReleaseServer other;
  other.ServeFile("orvi-setup", "bytes");
  const struct {
    const char* label;
    bool redirect;
    std::string error;
  } cases[] = {
      {"missing file", false, "HTTP 404"},
      {"redirect to plain http", true, "plain http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // "absent" is never served, which gives the 404; "moved" is answered with the redirect set on
    // the next line.
    Publish("0.10.0", Sha256Hex("bytes"), c.redirect ? "moved" : "absent");
    if (c.redirect) site_.Redirect("moved", other.FileUrl("orvi-setup"));
    M().CheckNow(Soon());
    const std::string error = ApplyError();
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(M().GetStatus().LastError, "下载更新包失败：" + error);
  }
  EXPECT_TRUE(other.Requests().empty());
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(ApplyTest, AnApplyChecksFirstWhenNoInstallerIsKnown) {
  // A check that fails ends the apply with the check's failure.
  site_.SetManifest(503, "");
  EXPECT_EQ(ApplyError(), "更新服务返回 HTTP 503");
  EXPECT_EQ(M().GetStatus().Stage, "error");

  // The running version itself, so this second check succeeds but finds nothing to install.
  Publish("0.9.5", std::string(64, 'e'));
  EXPECT_EQ(ApplyError(), "当前已是最新版本，无需升级");
  const Status status = M().GetStatus();
  EXPECT_EQ(status.Stage, "up_to_date");
  // The good check has wiped the 503 recorded by the first apply.
  EXPECT_TRUE(status.LastError.empty());
  // One manifest request for each apply: after a failed check no release is known, so the second
  // apply has to ask again.
  EXPECT_EQ(site_.RequestsTo("/releases/").size(), 2u);
  EXPECT_TRUE(site_.RequestsTo("/files/").empty());
}

TEST_F(ApplyTest, ASecondApplyWhileDownloadingIsRefusedAndAStopEndsTheFirst) {
  Publish("0.10.0", std::string(64, 'f'));
  // The server takes the request and does not finish it, which holds the first apply in
  // "downloading" while the others are tried.
  site_.ServeFile("orvi-setup", "never sent", Send::Hang);
  M().CheckNow(Soon());
  std::stop_source stop;
  // The exception is turned into text inside the thread, so first.get() returns it. The future is
  // declared after stop and its destructor waits for the thread, so the token's source outlives
  // the apply even when an ASSERT leaves the test early.
  auto first = std::async(std::launch::async, [&] {
    try {
      M().ApplyUpdate({base::SteadyClock::now() + std::chrono::seconds(60), stop.get_token()});
      return std::string("passed");
    } catch (const UpdateError& e) {
      return std::string(e.what());
    }
  });
  ASSERT_TRUE(hook_.WaitForStage("downloading"));
  // The stage alone does not prove that the file was asked for; the second request does, so the
  // stop below hits a running transfer.
  ASSERT_TRUE(site_.loopback().WaitForRequests(2));  // the manifest and the file

  try {
    M().ApplyUpdate(Soon());
    ADD_FAILURE() << "a second apply passed";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "更新正在进行中，请勿重复点击");
    EXPECT_TRUE(e.status().Applying);
  }
  try {
    M().CheckNow(Soon());
    ADD_FAILURE() << "a check during the download passed";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "正在执行升级，请稍候");
    EXPECT_EQ(e.status().Stage, "downloading");
  }

  stop.request_stop();
  // get() waits for the apply to end. The status and the folders may be looked at only after that.
  EXPECT_NE(first.get().find("cancelled"), std::string::npos);
  EXPECT_FALSE(M().GetStatus().Applying);
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace orvi::updater
