/*
 * Checks the paths ResolvePaths derives from ORVI_HOME and ORVI_DB, then the folders EnsureDirs
 * makes from them on disk. The fixture's home_ supplies the folders the expected strings are built
 * from, and a test that needs another environment overrides a variable with ScopedEnv before it
 * resolves.
 */
#include "config/paths.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace orvi::config {
namespace {

// The mask drops the file type bits, so a folder compares directly with 0700. A failed stat is
// recorded against the test, which goes on with the zeroed mode.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class PathsTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
};

TEST_F(PathsTest, LayoutUnderTheHomeFolder) {
  Paths p = ResolvePaths();
  const std::string h = home_.home();
  EXPECT_EQ(p.Home, h);
  EXPECT_EQ(p.DataDir, h + "/data");
  EXPECT_EQ(p.DBPath, h + "/data/orvi.db");
  EXPECT_EQ(p.LogsDir, h + "/logs");
  EXPECT_EQ(p.LogFile, h + "/logs/orvi.log");
  EXPECT_EQ(p.RunDir, h + "/run");
  EXPECT_EQ(p.PIDFile, h + "/run/orvi.pid");
  EXPECT_EQ(p.MountsDir, h + "/mounts");
  EXPECT_EQ(p.NotesDir, h + "/notes");
  EXPECT_EQ(p.InboxDir, h + "/inbox");
}

TEST_F(PathsTest, WithoutOrviHomeTheFolderIsDotOrviInTheUsersHome) {
  testing::ScopedEnv unset("ORVI_HOME", std::nullopt);
  EXPECT_EQ(ResolvePaths().Home, home_.user_home() + "/.orvi");
  // The first override is still in scope, so this one turns an unset variable into an empty one;
  // both must lead to the same default.
  testing::ScopedEnv empty("ORVI_HOME", "");
  EXPECT_EQ(ResolvePaths().Home, home_.user_home() + "/.orvi");
}

TEST_F(PathsTest, OrviDbReplacesOnlyTheDatabaseFile) {
  testing::ScopedEnv db("ORVI_DB", home_.root() + "/other/x.db");
  Paths p = ResolvePaths();
  EXPECT_EQ(p.DBPath, home_.root() + "/other/x.db");
  EXPECT_EQ(p.DataDir, home_.home() + "/data");
}

TEST_F(PathsTest, EnsureDirsMakesEveryFolderAndAPrivateHome) {
  testing::ScopedEnv db("ORVI_DB", home_.root() + "/other/deeper/x.db");
  Paths p = ResolvePaths();
  p.EnsureDirs();
  for (const auto& dir : {p.Home, p.DataDir, p.LogsDir, p.RunDir, p.MountsDir, p.NotesDir,
                          p.InboxDir, home_.root() + "/other/deeper"}) {
    SCOPED_TRACE(dir);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
  }
  EXPECT_EQ(modeOf(p.Home), 0700u);
  EXPECT_EQ(modeOf(p.DataDir), 0700u) << "the database's folder";
  EXPECT_EQ(modeOf(home_.root() + "/other/deeper"), 0700u) << "the folder of ORVI_DB";
  EXPECT_NO_THROW(p.EnsureDirs());
}

TEST_F(PathsTest, ExistingHomeKeepsItsPermissions) {
  // The chmod sets the mode exactly, whatever the umask left, and 0755 differs from the 0700 a new
  // home gets.
  std::filesystem::create_directories(home_.home());
  ::chmod(home_.home().c_str(), 0755);
  ResolvePaths().EnsureDirs();
  EXPECT_EQ(modeOf(home_.home()), 0755u);
}

TEST_F(PathsTest, FirstFailureIsReported) {
  std::filesystem::create_directories(home_.home());
  // The temporary stream closes at the end of the statement, leaving a regular file in the way of
  // the logs folder. The checks below rely on the order data, logs, run.
  std::ofstream(home_.home() + "/logs") << "a file where a folder belongs";
  Paths p = ResolvePaths();
  EXPECT_THROW(p.EnsureDirs(), orvi::Error);
  EXPECT_TRUE(std::filesystem::is_directory(p.DataDir)) << "folders before it were made";
  EXPECT_FALSE(std::filesystem::exists(p.RunDir)) << "folders after it were not attempted";
}

}  // namespace
}  // namespace orvi::config
