// The install step: the programs, the icon and a desktop entry go where the
// XDG rules put them, and the log-on autostart entry then starts the
// installed tray.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "autostart/autostart.h"
#include "support/fakes.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace orvi::tray {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

class InstallTest : public ::testing::Test {
 protected:
  orvi::testing::TestHome home_;
  // A blank in the path, as the Exec line must keep it in one argument.
  const std::string data_ = home_.root() + "/my data";
  const std::string source_ = std::getenv("ORVI_TEST_SOURCE_DIR");
  // Two small programs of their own stand in for the built ones (which the
  // sanitizers make hundreds of megabytes): the step copies whatever it is
  // given.
  orvi::testing::TempDir built_;
  const std::string bin_ = [this] {
    standIn(orvi::testing::FakeTool("fake-asr"), "orvi");
    standIn(orvi::testing::FakeTool("agy"), "orvi-service");
    standIn(orvi::testing::FakeTool("fake-installer"), "orvi-tray");
    return built_.path();
  }();

  void standIn(const std::string& program, const std::string& name) {
    fs::copy_file(program, built_.Sub(name));
    fs::permissions(built_.Sub(name), fs::perms::owner_all);
  }

  orvi::testing::ProgramResult Install() {
    orvi::testing::RunOptions options;
    options.env = {{"HOME", home_.user_home()}, {"XDG_DATA_HOME", data_}};
    return orvi::testing::RunProgram({"bash", source_ + "/scripts/install", bin_}, options);
  }
};

TEST_F(InstallTest, PutsTheProgramsIconAndDesktopEntryInTheUsersFolders) {
  const orvi::testing::ProgramResult result = Install();
  ASSERT_EQ(result.exit_status, 0) << result.err;

  const std::string tray = data_ + "/orvi/orvi-tray";
  EXPECT_TRUE(isExecutableFile(tray));
  EXPECT_EQ(readFile(tray), readFile(bin_ + "/orvi-tray"));
  EXPECT_TRUE(isExecutableFile(data_ + "/orvi/orvi"));
  EXPECT_EQ(readFile(data_ + "/orvi/orvi"), readFile(bin_ + "/orvi"));
  // `orvi serve` runs the service program beside the real file of the link.
  EXPECT_TRUE(isExecutableFile(data_ + "/orvi/orvi-service"));
  EXPECT_EQ(readFile(data_ + "/orvi/orvi-service"), readFile(bin_ + "/orvi-service"));
  EXPECT_EQ(fs::read_symlink(home_.user_home() + "/.local/bin/orvi"), data_ + "/orvi/orvi");
  EXPECT_EQ(readFile(data_ + "/icons/hicolor/32x32/apps/orvi-tray.png"),
            readFile(source_ + "/apps/orvi-tray/icons/orvi-tray.png"));

  const std::string entry = readFile(data_ + "/applications/orvi-tray.desktop");
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u) << entry;
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=\"" + tray + "\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=orvi-tray\n"), std::string::npos) << entry;

  // Again over the first install: replaced, not refused.
  EXPECT_EQ(Install().exit_status, 0);
}

TEST_F(InstallTest, AutostartEntryThenStartsTheInstalledTray) {
  ASSERT_EQ(Install().exit_status, 0);
  orvi::testing::ScopedEnv data("XDG_DATA_HOME", data_);
  EXPECT_EQ(autostart::GetStatus().Target, data_ + "/orvi/orvi-tray");
}

TEST_F(InstallTest, MissingProgramsAreRefusedBeforeAnythingIsInstalled) {
  orvi::testing::TempDir empty;
  orvi::testing::RunOptions options;
  options.env = {{"HOME", home_.user_home()}, {"XDG_DATA_HOME", data_}};
  const orvi::testing::ProgramResult result =
      orvi::testing::RunProgram({"bash", source_ + "/scripts/install", empty.path()}, options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("missing"), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(data_));
}

}  // namespace
}  // namespace orvi::tray
