// The tray program on a real desktop stack: GTK on an X display of the test's
// own, its indicator on a private session bus, read and clicked by a tray host
// of the test's own over D-Bus.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/paths.h"
#include "fakes/fake_notifications.h"
#include "fakes/fake_tray_host.h"
#include "orvi-tray/menu_texts.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace orvi::tray {
namespace {

using orvi::testing::IndicatorMenuEntry;
using Menu = std::vector<IndicatorMenuEntry>;

// A file that is missing or not yet written reads as "", so callers can poll it without checking
// first.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives 0 when the request throws, so that a port nobody listens on can be compared like any
// status.
int healthStatus(int port) {
  try {
    orvi::testing::HttpRequest request;
    request.target = "/api/health";
    return orvi::testing::Fetch(port, request).status;
  } catch (const std::exception&) {
    return 0;
  }
}

std::string trayProgram() {
  const char* bin = std::getenv("ORVI_TEST_BIN_DIR");
  // Checked first because building a std::string from a null pointer is undefined; gtest reports
  // the exception as a failure of the test.
  if (bin == nullptr) throw std::runtime_error("ORVI_TEST_BIN_DIR is not set");
  return std::string(bin) + "/orvi-tray";
}

std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class RealTrayTest : public ::testing::Test {
 protected:
  orvi::testing::TestHome home_;
  orvi::testing::TempDir scratch_;
};

TEST_F(RealTrayTest, WithoutADisplayItSaysSoInOneLineAndEnds) {
  orvi::testing::RunOptions options;
  // Both variables have to go, since GTK could otherwise reach a display through Wayland when X is
  // missing.
  options.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  const orvi::testing::ProgramResult result = orvi::testing::RunProgram({trayProgram()}, options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(lineCount(result.err), 1u) << result.err;
  EXPECT_EQ(result.err.rfind("orvi-tray: ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("DISPLAY"), std::string::npos) << result.err;
}

TEST_F(RealTrayTest, WithoutASessionBusItSaysSoInOneLineAndEnds) {
  // A display is supplied here so that the missing bus is the one thing left to fail.
  orvi::testing::VirtualDisplay display;
  orvi::testing::RunOptions options;
  // The address is well formed, but the test puts no socket at that path, so there is nothing to
  // connect to.
  options.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + scratch_.Sub("no-bus")}};
  const orvi::testing::ProgramResult result = orvi::testing::RunProgram({trayProgram()}, options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(lineCount(result.err), 1u) << result.err;
  EXPECT_EQ(result.err.rfind("orvi-tray: ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("D-Bus"), std::string::npos) << result.err;
}

TEST_F(RealTrayTest, IndicatorServesOpensAPageFromItsMenuAndQuitsFromIt) {
  orvi::testing::PrivateSessionBus bus;
  orvi::testing::VirtualDisplay display;
  orvi::testing::FakeStatusNotifierWatcher watcher(bus.address());
  const config::Paths paths = config::ResolvePaths();
  const std::string opened = scratch_.Sub("opened.txt");

  orvi::testing::RunOptions options;
  // The recording xdg-open is found first because its folder leads PATH; the rest of PATH stays
  // for whatever else the program runs.
  options.env = {
      {"PATH", orvi::testing::FakeBinDir() + "/../xdg-open:" + std::getenv("PATH")},
      {"ORVI_FAKE_XDG_OPEN_RECORD", opened},
  };
  // RunProgram gives its result once the tray has ended, so it runs on a thread of its own while
  // the test acts as the host. The future's destructor waits too, so the tray has to be told to
  // quit.
  auto tray = std::async(std::launch::async, [options] {
    return orvi::testing::RunProgram({ORVI_TRAY_UNDER_TEST, "0"}, options);
  });

  const orvi::testing::RegisteredIndicator item = watcher.WaitForItem();
  EXPECT_EQ(watcher.ItemProperty(item, "Title"), kTitle);
  EXPECT_EQ(readFile(watcher.ItemProperty(item, "IconThemePath") + "/" +
                     watcher.ItemProperty(item, "IconName") + ".png"),
            readFile(ORVI_TRAY_ICON));

  // The menu exists before the service is up. A bound port never starts with 0, so ":0" in the
  // first label means the port is not known yet. The size is tested first to keep the indexing in
  // range.
  const Menu menu = watcher.WaitForMenu(item, [](const Menu& m) {
    return m.size() == 11 && m[3].enabled && m[0].label.find(":0") == std::string::npos;
  });
  const struct {
    const char* label;  // nullptr for a separator
    bool enabled;
  } expected[] = {
      {"", false},  // the address line, below
      {"", false},  // the channel line
      {nullptr, true},
      {"打开 Orvi 工作台", true},
      {"微信 / 飞书通道（扫码绑定）", true},
      {"个人长期记忆库", true},
      {nullptr, true},
      {"立即主动巡检", true},
      {"重启多通道中心", true},
      {nullptr, true},
      {"退出 Orvi", true},
  };
  for (std::size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].type, expected[i].label == nullptr ? "separator" : "");
    if (expected[i].label == nullptr) continue;
    // The first two labels change at run time and are checked on their own below.
    if (i > 1) {
      EXPECT_EQ(menu[i].label, expected[i].label);
    }
    EXPECT_EQ(menu[i].enabled, expected[i].enabled);
  }
  const int port = std::atoi(menu[0].label.substr(menu[0].label.rfind(':') + 1).c_str());
  EXPECT_EQ(menu[0].label, RunningLine({"127.0.0.1", port}));
  EXPECT_EQ(healthStatus(port), 200);

  watcher.Click(item, menu[3].id);
  const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/overview\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The page is opened by another process, so the file is polled for up to 20 seconds; on a
  // timeout the check below shows what it held.
  while (readFile(opened) != page && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(readFile(opened), page);
  // The channel hub runs from the start; a fresh home has no channel bound.
  watcher.WaitForMenu(item, [](const Menu& m) {
    return m.size() > 1 && m[1].label == "通道桥：运行中 · 等待扫码绑定";
  });

  watcher.Click(item, menu[10].id);
  // Waits for the program to end, which has to come before the checks that the port is closed and
  // the log file gone.
  const orvi::testing::ProgramResult result = tray.get();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(healthStatus(port), 0);
  // The last connection to close takes the write-ahead log with it.
  EXPECT_TRUE(std::filesystem::exists(paths.DBPath));
  EXPECT_FALSE(std::filesystem::exists(paths.DBPath + "-wal"));
}

}  // namespace
}  // namespace orvi::tray
