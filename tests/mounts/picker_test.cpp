/*
 * Checks the choice of an alias for a folder and the system dialog that picks one. The dialog is
 * this same program: a link named "zenity" in a folder that is the whole PATH makes
 * PickLocalFolders start it again, and kPlaysZenity then acts as the dialog before main is
 * reached. Environment variables set by the fixture tell that second process what to print and how
 * to end, and a file of its arguments comes back.
 */
#include "mounts/picker.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/time.h"
#include "support/temp_home.h"

namespace orvi::mounts {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Started under the name "zenity", this test program plays the folder dialog
// instead of running the tests: it writes its arguments, one a line, to the
// file ORVI_FAKE_ZENITY_ARGS, then ORVI_FAKE_ZENITY_OUT to standard output
// and ORVI_FAKE_ZENITY_ERR to standard error, and exits with
// ORVI_FAKE_ZENITY_EXIT; with ORVI_FAKE_ZENITY_HANG set it waits to be killed.
const bool kPlaysZenity = [] {
  // A static initialiser is not given argv, so the arguments are read from /proc, where each ends
  // with a zero byte.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  for (std::string arg; std::getline(cmdline, arg, '\0');) argv.push_back(arg);
  // In an ordinary test run the name differs, so this returns and the tests go ahead.
  if (argv.empty() || std::filesystem::path(argv[0]).filename() != "zenity") return false;
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  if (const std::string file = env("ORVI_FAKE_ZENITY_ARGS"); !file.empty()) {
    std::ofstream out(file);
    for (std::size_t i = 1; i < argv.size(); ++i) out << argv[i] << "\n";
  }
  const std::string out = env("ORVI_FAKE_ZENITY_OUT");
  const std::string err = env("ORVI_FAKE_ZENITY_ERR");
  (void)!::write(1, out.data(), out.size());
  (void)!::write(2, err.data(), err.size());
  // Comes after the output is written, so a dialog killed at the limit has already printed a path
  // that must not count as a choice.
  if (!env("ORVI_FAKE_ZENITY_HANG").empty()) {
    for (;;) ::pause();
  }
  const std::string code = env("ORVI_FAKE_ZENITY_EXIT");
  // Leaves before main, so no test runs in the child. _Exit does not flush stream buffers, which
  // is why the output above goes through write.
  std::_Exit(code.empty() ? 0 : std::atoi(code.c_str()));
}();

TEST(SuggestAliasTest, MakesAFreeAliasFromTheFolderName) {
  // Shared by all cases on purpose: each call adds its result, so "my-docs" leads to "my-docs-2"
  // and then "my-docs-3".
  std::set<std::string> used = {"taken"};
  // Letters become lower case, a run of other characters becomes one hyphen, and hyphens at the
  // ends are dropped: "C:\work\" gives "c-work". The last name is cut to 24 characters.
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/home/me/My Docs", "my-docs"},
      {"/home/me/My Docs/", "my-docs-2"},
      {"/srv/My Docs//", "my-docs-3"},
      {"C:\\work\\", "c-work"},
      {"/x/_Report.v2-", "report-v2"},
      {"/x/Taken", "taken-2"},
      {"/x/aBcDeFgHiJkLmNoPqRsTuVwXyZaBcDeFgHiJkLmN", "abcdefghijklmnopqrstuvwx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SuggestAlias(c.path, used), c.want);
    EXPECT_TRUE(used.contains(c.want));
  }
}

TEST(SuggestAliasTest, ANameWithoutUsableCharactersGetsANumberedAlias) {
  // The number is the last four digits of the time in seconds: 1772353800 gives 3800. Holding the
  // clock still makes the later calls collide and take -2 and -3.
  base::SetNowForTest(base::TimePoint(std::chrono::seconds(1772353800)));
  std::set<std::string> used;

  EXPECT_EQ(SuggestAlias("/home/me/资料", used), "dir-3800");
  EXPECT_EQ(SuggestAlias("/", used), "dir-3800-2");
  EXPECT_EQ(SuggestAlias("", used), "dir-3800-3");
  base::SetNowForTest(std::nullopt);
  // With the real clock the remainder can be small and is not padded, hence one to four digits.
  EXPECT_THAT(SuggestAlias("/-_-", used), MatchesRegex("dir-[0-9]{1,4}"));
}

class PickLocalFoldersTest : public ::testing::Test {
 protected:
  testing::TempDir bin_;
  testing::ScopedEnv path_{"PATH", bin_.path()};
  testing::ScopedEnv args_{"ORVI_FAKE_ZENITY_ARGS", bin_.Sub("args")};
  // Empty until a test fills them. The started dialog inherits whatever is set at that time.
  std::optional<testing::ScopedEnv> out_, err_, exit_, hang_;

  void SetUp() override {
    // The link is resolved first because /proc/self/exe means whichever process follows it. The
    // name "zenity" is what kPlaysZenity looks for.
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"),
                                    bin_.Sub("zenity"));
  }

  void Dialog(const std::string& out, int exit_code = 0, const std::string& err = "") {
    // emplace destroys the old value before making the new one, so a test may call Dialog several
    // times.
    out_.emplace("ORVI_FAKE_ZENITY_OUT", out);
    err_.emplace("ORVI_FAKE_ZENITY_ERR", err);
    exit_.emplace("ORVI_FAKE_ZENITY_EXIT", std::to_string(exit_code));
  }

  static store::Mount MountWithAlias(const std::string& alias) {
    store::Mount m;
    m.Alias = alias;
    return m;
  }

  // Gives the error message, or an empty string if the call succeeds.
  std::string Failure(std::chrono::milliseconds limit = kPickerTimeLimit) {
    try {
      (void)PickLocalFolders({}, limit);
    } catch (const orvi::Error& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(PickLocalFoldersTest, AChosenFolderComesWithAFreeAlias) {
  Dialog("/home/me/Project Docs/\n");

  // The alias in use differs only in case, yet it counts as taken, so the suggestion ends in -2.
  FolderPick pick = PickLocalFolders({MountWithAlias("Project-Docs")});

  EXPECT_FALSE(pick.Canceled);
  EXPECT_THAT(pick.Folders,
              ElementsAre(PickedFolder{"/home/me/Project Docs", "Project Docs", "project-docs-2"}));
  std::ifstream args(bin_.Sub("args"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(args, line);) lines.push_back(line);
  EXPECT_THAT(lines, ElementsAre("--file-selection", "--directory",
                                 "--title=选择要挂载到 Orvi 的本地资料目录"));
}

TEST_F(PickLocalFoldersTest, TheRootIsAChoice) {
  // Trimming closing slashes must not turn the root into an empty path, which would look like a
  // cancel.
  Dialog("/\n");

  FolderPick pick = PickLocalFolders({});

  EXPECT_FALSE(pick.Canceled);
  ASSERT_EQ(pick.Folders.size(), 1u);
  EXPECT_EQ(pick.Folders[0].Path, "/");
  EXPECT_EQ(pick.Folders[0].Name, "/");
  EXPECT_THAT(pick.Folders[0].SuggestedAlias, StartsWith("dir-"));
}

TEST_F(PickLocalFoldersTest, ClosingTheDialogCancels) {
  // Exit code 1 cancels even when a path was printed, and so does a successful exit with only
  // blanks.
  for (auto [out, code] : {std::pair{"", 1}, std::pair{"/ignored\n", 1}, std::pair{" \n", 0}}) {
    SCOPED_TRACE(code);
    Dialog(out, code);
    FolderPick pick = PickLocalFolders({});
    EXPECT_TRUE(pick.Canceled);
    EXPECT_TRUE(pick.Folders.empty());
  }
}

TEST_F(PickLocalFoldersTest, ADialogThatFailsReportsItsMessage) {
  // The message is the trimmed error output. Without any, as in the second dialog, the exit status
  // takes its place.
  Dialog("", 255, "  cannot open display: \n");
  EXPECT_EQ(Failure(), "打开系统文件夹选择器失败: cannot open display:");

  Dialog("", 3);
  EXPECT_EQ(Failure(), "打开系统文件夹选择器失败: exit status 3");
}

TEST_F(PickLocalFoldersTest, AMissingDialogProgramIsAFailureWithItsReason) {
  std::filesystem::remove(bin_.Sub("zenity"));

  std::string failure = Failure();

  EXPECT_THAT(failure, StartsWith("打开系统文件夹选择器失败: "));
  EXPECT_THAT(failure, ::testing::HasSubstr("zenity"));
}

TEST_F(PickLocalFoldersTest, ADialogLeftOpenIsKilledAtTheLimit) {
  Dialog("/too/late\n");
  hang_.emplace("ORVI_FAKE_ZENITY_HANG", "1");

  // A limit of 300 ms keeps the test short. The path already printed must not be returned.
  EXPECT_THAT(Failure(std::chrono::milliseconds(300)), StartsWith("打开系统文件夹选择器失败: "));
}

}  // namespace
}  // namespace orvi::mounts
