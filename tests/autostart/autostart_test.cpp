#include "autostart/autostart.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/temp_home.h"

namespace orvi::autostart {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string execLine(const std::string& entry) {
  std::istringstream lines(entry);
  for (std::string line; std::getline(lines, line);) {
    if (base::StartsWith(line, "Exec=")) return line.substr(5);
  }
  return {};
}

class AutostartTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
  testing::ScopedEnv data_home_{"XDG_DATA_HOME", home_.root() + "/data"};

  std::string entry() const { return home_.config_home() + "/autostart/orvi.desktop"; }
  std::string installTray(const std::string& data_home) const {
    fs::create_directories(data_home + "/orvi");
    const std::string tray = data_home + "/orvi/orvi-tray";
    std::ofstream(tray) << "#!/bin/true\n";
    return tray;
  }
};

TEST_F(AutostartTest, AFreshDesktopHasNoEntryAndStartsTheRunningProgram) {
  const Status status = GetStatus();
  EXPECT_FALSE(status.Enabled);
  EXPECT_EQ(status.ConfigPath, entry());
  EXPECT_EQ(status.Target, fs::read_symlink("/proc/self/exe").string());
  const base::Json j = ToJson(status);
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"supported", "enabled", "platform", "mechanism",
                                            "target", "configPath", "note"}));
  EXPECT_EQ(j.at("supported"), true);
  EXPECT_EQ(j.at("platform"), "linux");
}

TEST_F(AutostartTest, SwitchingOnWritesTheEntryAndOffRemovesIt) {
  const Status on = SetEnabled(true);
  EXPECT_TRUE(on.Enabled);
  const std::string text = readFile(entry());
  EXPECT_TRUE(base::StartsWith(text, "[Desktop Entry]\n")) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_EQ(execLine(text), "\"" + on.Target + "\"");
  EXPECT_TRUE(GetStatus().Enabled);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.config_home() + "/autostart"),
                          fs::directory_iterator()),
            1);

  EXPECT_FALSE(SetEnabled(false).Enabled);
  EXPECT_FALSE(fs::exists(entry()));
  // Switching off what is off is no error.
  EXPECT_FALSE(SetEnabled(false).Enabled);
}

TEST_F(AutostartTest, TheInstalledTrayProgramIsTheTarget) {
  const std::string data = home_.root() + "/data";
  fs::create_directories(data + "/orvi/orvi-tray");  // a folder is no program
  EXPECT_EQ(resolveTarget(), fs::read_symlink("/proc/self/exe").string());
  fs::remove(data + "/orvi/orvi-tray");
  EXPECT_EQ(resolveTarget(), installTray(data));
}

TEST_F(AutostartTest, ChangesMadeByOthersShowAtOnce) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string data = home_.root() + "/data";
  const std::string tray = data + "/orvi/orvi-tray";
  const std::string elsewhere = home_.root() + "/elsewhere/orvi-tray";
  // One after another, each on what the steps before left.
  const struct {
    const char* label;
    std::function<void()> change;
    bool enabled;
    std::string target;
  } steps[] = {
      {"nothing there yet", [] {}, false, self},
      {"the entry written by another program",
       [&] {
         fs::create_directories(home_.config_home() + "/autostart");
         std::ofstream(entry()) << "[Desktop Entry]\n";
       },
       true, self},
      {"the tray program installed", [&] { installTray(data); }, true, tray},
      {"the entry removed", [&] { fs::remove(entry()); }, false, tray},
      {"the tray program removed", [&] { fs::remove(tray); }, false, self},
      {"the tray program a link to a file elsewhere",
       [&] {
         fs::create_directories(fs::path(elsewhere).parent_path());
         std::ofstream(elsewhere) << "#!/bin/true\n";
         fs::create_symlink(elsewhere, tray);
       },
       false, tray},
      {"the link's target removed", [&] { fs::remove(elsewhere); }, false, self},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    step.change();
    for (int ask = 0; ask < 2; ++ask) {
      const Status status = GetStatus();
      EXPECT_EQ(status.Enabled, step.enabled);
      EXPECT_EQ(status.Target, step.target);
      EXPECT_EQ(resolveTarget(), step.target);
    }
  }
}

TEST_F(AutostartTest, TheExecLineKeepsAnOddPathOneArgument) {
  const std::string data = home_.root() + "/a \"b\" $HOME `x` 100% c\\d";
  testing::ScopedEnv odd("XDG_DATA_HOME", data);
  const std::string tray = installTray(data);
  SetEnabled(true);
  // Quoted with '"', '`', '$' and '\' escaped, backslashes doubled again at
  // the string level and '%' doubled.
  std::string want = "\"";
  for (const char c : tray) {
    if (c == '"' || c == '`' || c == '$') want += "\\\\";
    if (c == '\\') want += "\\\\\\";
    if (c == '%') want += '%';
    want += c;
  }
  want += '"';
  EXPECT_EQ(execLine(readFile(entry())), want);
}

TEST_F(AutostartTest, AFolderThatCannotBeMadeFailsWithTheStatus) {
  // The configuration folder is a file, so the autostart folder cannot exist.
  std::ofstream(home_.config_home()) << "not a folder\n";
  try {
    SetEnabled(true);
    FAIL() << "no error";
  } catch (const AutostartError& e) {
    EXPECT_TRUE(base::StartsWith(e.what(), "写入开机启动项失败: ")) << e.what();
    EXPECT_FALSE(e.status().Enabled);
  }
}

TEST_F(AutostartTest, ARelativeConfigFolderIsIgnored) {
  testing::ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(GetStatus().ConfigPath, home_.user_home() + "/.config/autostart/orvi.desktop");
}

}  // namespace
}  // namespace orvi::autostart
