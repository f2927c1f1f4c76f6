/*
 * Starts, stops and reports on the background service, and opens its address in the browser. Start
 * and web open the store once and close it again before they launch anything, so a database that
 * cannot be opened ends the command early with 1. Status combines the PID file, a health probe and
 * the database. It needs the store to open, but a query that fails after that is replaced by a
 * message, a zero, default settings or an empty list, and the report goes on.
 */
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "ai/engine_status.h"
#include "base/version.h"
#include "command_support.h"
#include "commands.h"
#include "daemon/daemon.h"
#include "store/mounts_store.h"
#include "store/reminders.h"
#include "store/settings.h"
#include "store/tasks.h"

namespace orvi::cli {

namespace {

std::string boolText(bool value) {
  return value ? "true" : "false";
}

// Looks the quadrant up without inserting it, as a const Stats requires; one that has no entry
// counts as 0.
std::int64_t quadCount(const store::Stats& stats, const std::string& quad) {
  auto it = stats.ByQuad.find(quad);
  return it == stats.ByQuad.end() ? 0 : it->second;
}

}  // namespace

int runStart(const config::Paths& paths, const std::vector<std::string>& args) {
  std::string host;
  int port = 0;
  FlagSet flags("start");
  addAddressFlags(flags, &host, &port);
  FlagParse parsed = flags.Parse(args);
  if (!parsed.ok()) return *parsed.exit_status;

  // Opening creates the folders and the schema before the service starts.
  auto store = openStoreOrReport(paths, "初始化失败: ");
  if (store == nullptr) return 1;
  store->Close();

  pid_t pid = 0;
  try {
    // Unlike web, start does not probe the address for a running service first; a launch that
    // throws becomes one line on standard error and status 1.
    pid = daemon::StartBackground(paths, host, port);
  } catch (const std::exception& e) {
    std::cerr << "后台启动失败: " << e.what() << "\n";
    return 1;
  }
  std::cout << "Orvi 已在后台运行 (PID " << pid << "): http://" << host << ":" << port << "\n";
  return 0;
}

int runStop(const config::Paths& paths, const std::vector<std::string>& /*args*/) {
  // Finding nothing to stop is not a failure: both branches end with 0, so restart can call this
  // whether or not a service runs.
  if (daemon::StopBackground(paths)) {
    std::cout << "Orvi 后台服务已停止\n";
  } else {
    std::cout << "Orvi 当前未在后台运行\n";
  }
  return 0;
}

int runStatus(const config::Paths& paths, const std::vector<std::string>& args) {
  std::string host;
  int port = 0;
  FlagSet flags("status");
  addAddressFlags(flags, &host, &port);
  FlagParse parsed = flags.Parse(args);
  if (!parsed.ok()) return *parsed.exit_status;

  // The two answers are independent: the PID comes from the file, the health from the host and
  // port asked for. A service that answers without a recorded PID is shown as running without one,
  // while a PID whose address does not answer is shown as not running.
  const std::optional<pid_t> pid = daemon::ReadPID(paths.PIDFile);
  const bool up = daemon::IsHealthy(host, port);
  auto store = openStoreOrReport(paths, "无法读取数据库: ");
  if (store == nullptr) return 1;

  std::cout << "Orvi " << kVersion << "\n";
  if (up && pid) {
    std::cout << "  Web 服务:  运行中 (PID " << *pid << ") -> http://" << host << ":" << port
              << "\n";
  } else if (up) {
    std::cout << "  Web 服务:  运行中 -> http://" << host << ":" << port << "\n";
  } else {
    std::cout << "  Web 服务:  未运行（运行 `orvi start` 或 `orvi web` 启动）\n";
  }
  std::cout << "  SQLite:    " << store->DBPath() << "\n";

  std::int64_t memories = 0;
  try {
    const store::Stats stats = store::GetStats(*store);
    // Kept for the memory line further down, which shows 0 when GetStats throws.
    memories = stats.MemoriesCount;
    std::cout << "  事项统计:  共 " << stats.Total << " 项（进行中 " << stats.Open << " · 已完成 "
              << stats.Done << " · Q1=" << quadCount(stats, "q1")
              << " Q2=" << quadCount(stats, "q2") << " Q3=" << quadCount(stats, "q3")
              << " Q4=" << quadCount(stats, "q4") << "）\n";
  } catch (const std::exception& e) {
    std::cout << "  事项统计:  读取失败: " << e.what() << "\n";
  }

  store::Settings settings;
  try {
    settings = store::GetSettings(*store);
  } catch (const std::exception&) {
    // The defaults stand in because the reminder line and the engine check below both read the
    // settings.
    settings = store::DefaultSettings();
  }
  std::int64_t reminders = 0;
  try {
    reminders = store::CountActiveReminders(*store);
  } catch (const std::exception&) {
    // Shown as 0: the status line is a glance, not a record.
  }
  std::cout << "  记忆/提醒: 个人记忆 " << memories << " 条 · 活跃提醒 " << reminders
            << " 条（每日晨报 " << store::Setting(settings, "morning_remind_time")
            << " · macOS 通知=" << store::Setting(settings, "macos_notify") << "）\n";

  const ai::EngineStatus engine = ai::CheckEngineStatus(settings);
  std::cout << "  AI 引擎:   " << engine.ActiveProvider << " (agy=" << boolText(engine.Agy.OK)
            << " " << engine.Agy.Version << " | API已配置=" << boolText(engine.APIConfigured)
            << ")\n";

  std::vector<store::Mount> mounts;
  try {
    mounts = store::ListMounts(*store);
  } catch (const std::exception&) {
    // Shown as none: the status line is a glance, not a record.
  }
  std::cout << "  挂载目录:  " << mounts.size() << " 个\n";
  for (const store::Mount& m : mounts) {
    std::cout << "             - @" << m.Alias << " -> " << m.Path << "\n";
  }
  store->Close();
  return 0;
}

int runWeb(const config::Paths& paths, const std::vector<std::string>& args) {
  std::string host;
  int port = 0;
  bool no_browser = false;
  FlagSet flags("web");
  addAddressFlags(flags, &host, &port);
  flags.Switch("no-browser", &no_browser, "仅启动不自动打开浏览器");
  FlagParse parsed = flags.Parse(args);
  if (!parsed.ok()) return *parsed.exit_status;

  auto store = openStoreOrReport(paths, "初始化失败: ");
  if (store == nullptr) return 1;
  // The open serves only as a check here. It also runs when the service is already up, so a store
  // that cannot be opened ends web before the browser does.
  store->Close();

  const std::string url = "http://" + host + ":" + std::to_string(port);
  // A service that answers at this address is reused. Otherwise one is launched, and a failed
  // launch returns before the browser step.
  if (daemon::IsHealthy(host, port)) {
    std::cout << "Orvi 运行中: " << url << "\n";
  } else {
    pid_t pid = 0;
    try {
      pid = daemon::StartBackground(paths, host, port);
    } catch (const std::exception& e) {
      std::cerr << "启动失败: " << e.what() << "\n";
      return 1;
    }
    std::cout << "Orvi 已启动 (PID " << pid << "): " << url << "\n";
  }
  // Flushed so that the address is on the screen before the browser is opened.
  std::cout.flush();
  if (!no_browser) daemon::OpenBrowser(url);
  return 0;
}

}  // namespace orvi::cli
