/*
 * Runs RunTray on a thread of its own against a FakeTray, so that starting, clicking and quitting
 * are driven without a desktop. Start launches the thread, WaitServing blocks until the actions
 * are on and reads the port from the address line, and Click queues item ids that are delivered on
 * the tray's thread. The effects are seen from outside: in menu snapshots, the file written by the
 * recording xdg-open, notices on a private session bus and health requests over HTTP. A test ends
 * the tray with a click on quit or lets it end by itself, and reads status_ after the join.
 */
#include "orvi-tray/tray_app.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/time.h"
#include "config/paths.h"
#include "fake_tray.h"
#include "fakes/fake_notifications.h"
#include "orvi-tray/menu_texts.h"
#include "server/listener.h"
#include "store/store.h"
#include "store/tasks.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/reserved_port.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace orvi::tray {
namespace {

using testing::FakeTray;
using Entries = std::vector<FakeTray::Entry>;

// Menu positions as the tray shows them (separators count).
constexpr int kAddress = 0;
// FakeTray uses an entry's index as its ItemId, separators included, so these positions serve both
// to read the menu and to click in it.
constexpr int kChannels = 1;
constexpr int kOverview = 3;
constexpr int kChannelsPage = 4;
constexpr int kMemory = 5;
constexpr int kScan = 7;
constexpr int kRestart = 8;
constexpr int kQuit = 10;

constexpr char kBridgeDown[] = "通道桥：未启动（点击下方重启）";
constexpr char kBridgeWaiting[] = "通道桥：运行中 · 等待扫码绑定";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The status of GET /api/health on the port, or 0 when nothing answers.
int healthStatus(int port) {
  try {
    orvi::testing::HttpRequest request;
    request.target = "/api/health";
    return orvi::testing::Fetch(port, request).status;
  } catch (const std::exception&) {
    return 0;
  }
}

// The port in "… 127.0.0.1:<port>".
int portIn(const std::string& line) {
  return std::atoi(line.substr(line.rfind(':') + 1).c_str());
}

// The size comes first because WaitFor also tries this on a menu that is still being built. It
// shows that the actions are on, not that the tray's own service answers: the taken-port test
// passes it as well.
bool serving(const Entries& menu) {
  return menu.size() == 11 && menu[kOverview].enabled;
}

class TrayAppTest : public ::testing::Test {
 protected:
  // Members are built in this order: opened_ needs scratch_, notices_ needs the address of bus_,
  // and paths_ is resolved once home_ is in place.
  orvi::testing::TestHome home_;
  orvi::testing::TempDir scratch_;
  orvi::testing::PrivateSessionBus bus_;
  orvi::testing::FakeNotificationService notices_{bus_.address()};
  // Pages open through a recording xdg-open, never a real browser.
  orvi::testing::ScopedEnv path_{
      "PATH", orvi::testing::FakeBinDir() + "/../xdg-open:" + std::getenv("PATH")};
  orvi::testing::ScopedEnv opened_{"ORVI_FAKE_XDG_OPEN_RECORD", scratch_.Sub("opened.txt")};
  config::Paths paths_ = config::ResolvePaths();
  FakeTray tray_;
  // Declared after tray_, so it is destroyed first and its join happens while the menu still
  // exists. The lambda takes no stop token, so the join waits until RunTray returns; a test has to
  // quit the tray or have it end by itself.
  std::jthread running_;
  // Written by the tray's thread and read after a join, which makes the value visible without a
  // lock; -1 means RunTray has not returned.
  int status_ = -1;

  // Static so that Start can use it in a default argument, which a non-static member function
  // would not allow.
  static TrayOptions Options(int port = 0) {
    TrayOptions options;
    options.address.port = port;
    options.take_over_pause = std::chrono::milliseconds(0);
    options.first_status = std::chrono::milliseconds(300);
    options.status_every = std::chrono::milliseconds(50);
    return options;
  }

  void Start(TrayOptions options = Options()) {
    running_ = std::jthread([this, options] { status_ = RunTray(tray_, options); });
  }

  // Waits until the service is up and gives its port.
  int WaitServing() { return portIn(tray_.WaitFor(serving)[kAddress].title); }

  // Clicks quit and gives the exit status once the tray has ended.
  int Quit() {
    tray_.Click(kQuit);
    running_.join();
    return status_;
  }

  // The addresses the browser was asked to open, once there are `count`.
  std::vector<std::string> WaitOpened(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      std::vector<std::string> lines;
      std::istringstream in(readFile(scratch_.Sub("opened.txt")));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      // After the deadline it returns whatever lines there are, so the caller's comparison fails
      // and shows them instead of hanging.
      if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

TEST_F(TrayAppTest, MenuListsTheItemsAndTurnsTheActionsOnOnceTheServiceIsUp) {
  Start();
  const Entries menu = tray_.WaitFor(serving);
  const int port = portIn(menu[kAddress].title);

  const struct {
    const char* title;  // nullptr for a separator
    const char* hover;
    bool enabled_at_first;
    bool enabled;
  } expected[] = {
      {nullptr, "", false, false},  // replaced below: the address line
      {nullptr, "", false, false},  // replaced below: the channel line
      {nullptr, nullptr, false, false},
      {"打开 Orvi 工作台", "在浏览器打开主界面", false, true},
      {"微信 / 飞书通道（扫码绑定）", "打开通道桥接管理页", false, true},
      {"个人长期记忆库", "打开本地私密记忆库", false, true},
      {nullptr, nullptr, false, false},
      {"立即主动巡检", "检查过期、阻塞和滞留事项并推送通知", false, true},
      {"重启多通道中心", "重启本地原生多通道服务", false, true},
      {nullptr, nullptr, false, false},
      {"退出 Orvi", "停止 Orvi 本地助理服务", true, true},
  };
  ASSERT_EQ(menu.size(), std::size(expected));
  for (std::size_t i = 3; i < menu.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].separator, expected[i].title == nullptr);
    if (menu[i].separator) continue;
    EXPECT_EQ(menu[i].title, expected[i].title);
    EXPECT_EQ(menu[i].hover, expected[i].hover);
    EXPECT_EQ(menu[i].enabled_at_first, expected[i].enabled_at_first);
    EXPECT_EQ(menu[i].enabled, expected[i].enabled);
  }
  EXPECT_EQ(menu[kAddress].title, RunningLine({"127.0.0.1", port}));
  EXPECT_EQ(menu[kAddress].hover, kAddressHover);
  EXPECT_EQ(menu[kChannels].hover, kChannelsHover);
  EXPECT_FALSE(menu[kAddress].enabled);
  EXPECT_FALSE(menu[kChannels].enabled);
  EXPECT_EQ(healthStatus(port), 200);

  EXPECT_EQ(Quit(), 0);
  EXPECT_EQ(healthStatus(port), 0);
  // The last connection to close takes the write-ahead log with it.
  EXPECT_FALSE(std::filesystem::exists(paths_.DBPath + "-wal"));
}

TEST_F(TrayAppTest, ChannelLineReadsCheckingUntilTheFirstStatusThenIsRefreshed) {
  Start();
  // The channel hub starts on a thread of its own: the first reads may come
  // before it, every later one finds it running with no channel bound.
  const Entries menu = tray_.WaitFor([](const Entries& m) {
    // Three titles are the initial one and two statuses, enough to show that the line is set again
    // after the first status.
    return m.size() == 11 && m[kChannels].titles.size() >= 3 &&
           m[kChannels].titles.back() == kBridgeWaiting;
  });
  const std::vector<std::string>& titles = menu[kChannels].titles;
  EXPECT_EQ(titles[0], kChecking);
  // kChecking must not come back once a status was read, and which of the other two an early read
  // gives depends on thread timing.
  for (std::size_t i = 1; i < titles.size(); ++i) {
    EXPECT_TRUE(titles[i] == kBridgeDown || titles[i] == kBridgeWaiting) << titles[i];
  }
  EXPECT_EQ(Quit(), 0);
}

TEST(ChannelStatusLineTest, SaysWhetherTheHubRunsAndHowManyChannelsAreOnline) {
  const struct {
    ChannelsState state;
    const char* line;
  } cases[] = {
      {{false, 0}, "通道桥：未启动（点击下方重启）"},
      {{false, 2}, "通道桥：未启动（点击下方重启）"},
      {{true, 2}, "通道桥：运行中 · 2 个通道在线"},
      {{true, 0}, "通道桥：运行中 · 等待扫码绑定"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ChannelStatusLine(c.state), c.line);
  }
}

TEST_F(TrayAppTest, WorkbenchItemsOpenTheirPagesOnTheServedPort) {
  Start();
  const int port = WaitServing();
  tray_.Click({kOverview, kChannelsPage, kMemory});
  const std::string root = "http://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> opened = WaitOpened(3);
  std::sort(opened.begin(), opened.end());  // each opens on a process of its own
  EXPECT_EQ(opened,
            (std::vector<std::string>{root + "/channels", root + "/memory", root + "/overview"}));
  EXPECT_EQ(Quit(), 0);
}

TEST_F(TrayAppTest, QuitClickedTwiceQuitsOnce) {
  Start();
  WaitServing();
  // Both clicks are queued before the first is delivered, and Run still delivers the second after
  // Quit, so ignoring it is up to RunTray.
  tray_.Click({kQuit, kQuit});
  running_.join();
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(tray_.QuitCalls(), 1);
}

TEST_F(TrayAppTest, ScanItemRunsTheProactiveScanWithItsNotice) {
  {
    // The task has to be in the database before the tray starts, and the store is closed and freed
    // at the end of this block so that the two do not hold the file at once.
    paths_.EnsureDirs();
    auto store = store::Store::Open(paths_.DBPath, paths_.MountsDir, "");
    store::Task overdue;
    overdue.Title = "交季度报告";
    overdue.Quad = "q1";
    // 48 hours back is an earlier local day at whatever hour the test runs, so the task is overdue
    // by date.
    overdue.DueDate = base::LocalDate(base::Now() - std::chrono::hours(48));
    store::CreateTask(*store, "manual", "", overdue);
    store->Close();
  }
  Start();
  WaitServing();
  tray_.Click(kScan);
  const auto notices = notices_.WaitForNotices(1);
  EXPECT_EQ(notices[0].summary, "Orvi · 主动巡检");
  EXPECT_NE(notices[0].body.find("已过期 1 项"), std::string::npos) << notices[0].body;
  EXPECT_EQ(Quit(), 0);
}

TEST_F(TrayAppTest, RestartItemRestartsTheChannelsAndSaysSo) {
  Start();
  WaitServing();
  tray_.Click(kRestart);
  const auto notices = notices_.WaitForNotices(1);
  EXPECT_EQ(notices[0].summary, "Orvi");
  EXPECT_EQ(notices[0].body, "多通道中心已重启 - 本地微信/飞书通道服务已重新就绪。");
  EXPECT_EQ(Quit(), 0);
}

TEST_F(TrayAppTest, TakenPortLeavesTheTrayRunningWithANoticeAndSaysSo) {
  server::HttpServer other([](server::Request&, server::Response&) {});
  // Port 0 lets the system choose a free port, and the bound listener keeps it taken while the
  // tray tries to bind the same one.
  const int port = other.Bind("127.0.0.1", 0);
  Start(Options(port));

  const auto notices = notices_.WaitForNotices(1);
  EXPECT_EQ(notices[0].summary, "Orvi 端口冲突");
  EXPECT_EQ(notices[0].body.rfind("端口 " + std::to_string(port) + " 启动失败 - listen tcp", 0), 0u)
      << notices[0].body;
  const Entries menu = tray_.WaitFor(serving);
  EXPECT_EQ(menu[kAddress].title, PortFailedLine(port));
  // The pages open all the same; they just do not load.
  tray_.Click(kOverview);
  EXPECT_EQ(WaitOpened(1),
            std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port) + "/overview"});
  EXPECT_EQ(Quit(), 0);
}

TEST_F(TrayAppTest, StoreThatCannotOpenEndsTheTrayWithANotice) {
  // The database's folder would have to be made inside a plain file.
  std::ofstream(scratch_.Sub("plain-file")) << "x";
  // Must be set before Start, as the tray resolves the path itself. paths_ was resolved earlier
  // and does not follow the change.
  orvi::testing::ScopedEnv db("ORVI_DB", scratch_.Sub("plain-file/orvi.db"));
  Start();

  running_.join();  // ends by itself
  EXPECT_EQ(status_, 1);
  const auto notices = notices_.WaitForNotices(1);
  EXPECT_EQ(notices[0].summary, "Orvi 启动失败");
  EXPECT_EQ(notices[0].body.rfind("无法打开 SQLite - ", 0), 0u) << notices[0].body;
  const Entries menu = tray_.Entries();
  EXPECT_EQ(menu[kAddress].title, StoreFailedLine());
  EXPECT_FALSE(menu[kOverview].enabled);
  EXPECT_EQ(tray_.QuitCalls(), 1);
}

TEST_F(TrayAppTest, TakesTheAddressOverFromABackgroundService) {
  // The number has to be known beforehand, because the background service and the tray are given
  // the same port.
  orvi::testing::ReservedPort reserved;
  const int port = reserved.port();
  paths_.EnsureDirs();
  base::SpawnOptions spawn;
  spawn.argv = {orvi::testing::OrviBinary(), "serve", "--port", std::to_string(port)};
  spawn.group = base::ProcessGroup::NewSession;
  base::Child background = base::Child::Spawn(spawn);
  // The test writes the PID file itself so that it is there when the tray starts; its removal is
  // checked at the end.
  std::ofstream(paths_.PIDFile) << background.pid() << "\n";
  const auto up_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (healthStatus(port) != 200 && std::chrono::steady_clock::now() < up_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Without this check a service that failed to start would leave the port free, and the tray
  // could bind it with nothing to take over.
  ASSERT_EQ(healthStatus(port), 200);

  Start(Options(port));
  const Entries menu = tray_.WaitFor(serving);

  EXPECT_EQ(menu[kAddress].title, RunningLine({"127.0.0.1", port}));
  // The wait has a deadline so that a service left running fails the test rather than blocking it;
  // an empty result means it had not ended.
  const auto ended = background.WaitUntil(base::SteadyClock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(std::filesystem::exists(paths_.PIDFile));
  EXPECT_EQ(healthStatus(port), 200);  // the tray's own service now
  EXPECT_EQ(Quit(), 0);
}

}  // namespace
}  // namespace orvi::tray
