#include "tray_app.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <unistd.h>
#include <utility>

#include "base/log.h"
#include "base/version.h"
#include "channels_state.h"
#include "daemon/daemon.h"
#include "menu_texts.h"
#include "scheduler/notice.h"
#include "scheduler/scheduler.h"
#include "server/listener.h"
#include "store/store.h"
#include "tray_icon.h"

namespace orvi::tray {
namespace {

// Ends the process without static destructors: other threads (connections,
// the agent worker, the desktop's loop) may still be running.
[[noreturn]] void exitNow(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

// A notice that cannot be shown is dropped; the log says why.
void notice(const std::string& title, const std::string& subtitle, const std::string& body) {
  try {
    scheduler::SendNotification(title, subtitle, body);
  } catch (const std::exception&) {
    base::LogCaught("tray notice");
  }
}

// The default material folder offered to the store: only an explicit choice
// counts, as for the command line.
std::string defaultTormelMountPath() {
  const char* value = std::getenv("ORVI_DEFAULT_MOUNT");
  return value != nullptr ? std::string(value) : std::string();
}

// Waits `pause` unless `stop` comes first; false when it came.
bool pauseUnlessStopped(std::stop_token stop, std::chrono::milliseconds pause) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

TrayApp::TrayApp(platform::Tray& tray, TrayOptions options)
    : tray_(tray), options_(std::move(options)) {
  address_item_ = tray_.AddItem({RunningLine(options_.address), kAddressHover, false});
  channels_item_ = tray_.AddItem({kChecking, kChannelsHover, false});
  tray_.AddSeparator();
  addAction(Action::Overview, "打开 Orvi 工作台", "在浏览器打开主界面");
  addAction(Action::ChannelsPage, "微信 / 飞书通道（扫码绑定）", "打开通道桥接管理页");
  addAction(Action::Memory, "个人长期记忆库", "打开本地私密记忆库");
  tray_.AddSeparator();
  addAction(Action::Scan, "立即主动巡检", "检查过期、阻塞和滞留事项并推送通知");
  addAction(Action::Restart, "重启多通道中心", "重启本地原生多通道服务");
  tray_.AddSeparator();
  addAction(Action::Quit, "退出 Orvi", "停止 Orvi 本地助理服务");
}

TrayApp::~TrayApp() = default;

void TrayApp::addAction(Action action, const char* title, const char* hover) {
  // Quitting touches no component, so it may come while the service starts;
  // the others wait for what they reach.
  const platform::Tray::ItemId id = tray_.AddItem({title, hover, action == Action::Quit});
  actions_[id] = action;
}

void TrayApp::quit() {
  // The tray is asked once, however often quit is clicked.
  if (!quit_asked_.exchange(true)) tray_.Quit();
}

void TrayApp::Start() {
  start_up_ = std::jthread([this](std::stop_token stop) {
    try {
      startUp(stop);
    } catch (...) {
      // A component that could not be made: the tray cannot serve, and ends.
      base::LogCaught("tray start");
      status_ = 1;
      quit();
    }
  });
}

void TrayApp::startUp(std::stop_token stop) {
  try {
    paths_ = config::ResolvePaths();
  } catch (const std::exception&) {
    // Nothing to show without a home folder: the program just ends.
    status_ = 1;
    quit();
    return;
  }
  try {
    paths_.EnsureDirs();
  } catch (const std::exception&) {
    // Opening the store below reports what is missing.
  }
  // A background service holds the port; it is ended and its port taken.
  daemon::StopBackground(paths_);
  if (!pauseUnlessStopped(stop, options_.take_over_pause)) return;

  try {
    store_ = store::Store::Open(paths_.DBPath, paths_.MountsDir, defaultTormelMountPath());
  } catch (const std::exception& e) {
    tray_.SetItemTitle(address_item_, StoreFailedLine());
    notice("Orvi 启动失败", "无法打开 SQLite", e.what());
    status_ = 1;
    quit();
    return;
  }
  if (stop.stop_requested()) return;

  host_ = std::make_unique<host::ServiceHost>(*store_, paths_, options_.address, kVersion);
  port_ = options_.address.port;
  try {
    port_ = host_->Listen();
    tray_.SetItemTitle(address_item_, RunningLine({options_.address.host, port_}));
    serving_ = std::jthread([this] { serve(); });
  } catch (const server::ListenError& e) {
    // The tray stays, without a service: only the notice and the first item
    // tell. There is no retry.
    reportListenFailure(e.what());
  }

  ready_ = true;
  for (const auto& [id, action] : actions_) tray_.SetItemEnabled(id, true);
  poller_ = std::jthread([this, context = host_->context()] { pollStatus(context); });
}

void TrayApp::serve() {
  try {
    host_->Serve();
  } catch (const server::ListenError& e) {
    if (!stopping_) reportListenFailure(e.what());
  }
  {
    std::lock_guard lock(serve_mu_);
    serve_done_ = true;
  }
  serve_cv_.notify_all();
}

void TrayApp::reportListenFailure(const std::string& error) {
  tray_.SetItemTitle(address_item_, PortFailedLine(options_.address.port));
  notice("Orvi 端口冲突", "端口 " + std::to_string(options_.address.port) + " 启动失败", error);
}

void TrayApp::pollStatus(std::stop_token context) {
  const auto update = [this] {
    tray_.SetItemTitle(channels_item_, ChannelStatusLine(ReadChannels(*host_)));
  };
  if (!pauseUnlessStopped(context, options_.first_status)) return;
  update();
  while (pauseUnlessStopped(context, options_.status_every)) update();
}

std::string TrayApp::rootURL() const {
  return "http://" + options_.address.host + ":" + std::to_string(port_);
}

void TrayApp::OnClick(platform::Tray::ItemId id) {
  const auto found = actions_.find(id);
  if (found == actions_.end()) return;
  if (found->second == Action::Quit) {
    quit();
    return;
  }
  // The items are enabled only once the service is up; a click that raced
  // the enabling finds nothing to act on yet.
  if (!ready_) return;
  switch (found->second) {
    case Action::Overview:
      daemon::OpenBrowser(rootURL() + "/overview");
      break;
    case Action::ChannelsPage:
      daemon::OpenBrowser(rootURL() + "/channels");
      break;
    case Action::Memory:
      daemon::OpenBrowser(rootURL() + "/memory");
      break;
    case Action::Scan:
      // The scan shows and pushes its own notice when it finds something;
      // a failure is only logged.
      workers_.Run("tray scan", [this] { host_->scheduler().RunProactiveScan(true, true); });
      break;
    case Action::Restart:
      workers_.Run("tray restart", [this] {
        RestartChannels(*host_);
        notice("Orvi", "多通道中心已重启", "本地微信/飞书通道服务已重新就绪。");
      });
      break;
    case Action::Quit:
      break;
  }
}

int TrayApp::Exit() {
  // What the start-up made is known once it has ended; it skips what it has
  // not begun yet.
  start_up_.request_stop();
  if (start_up_.joinable()) start_up_.join();
  stopping_ = true;
  // The agent worker, the service context (scheduler loop, status poller)
  // and the listener, then the channels.
  if (host_ != nullptr) host_->Stop();
  workers_.Close();
  if (poller_.joinable()) poller_.join();
  if (serving_.joinable()) {
    std::unique_lock lock(serve_mu_);
    if (!serve_cv_.wait_for(lock, options_.drain, [this] { return serve_done_; })) {
      // Requests still running after the drain time: end without them.
      // SQLite keeps every committed transaction; an unfinished one is rolled
      // back on the next open.
      exitNow(status_);
    }
    lock.unlock();
    serving_.join();
  }
  if (host_ != nullptr) host_->Close();
  host_.reset();
  if (store_ != nullptr) store_->Close();
  store_.reset();
  return status_;
}

int RunTray(platform::Tray& tray, const TrayOptions& options) {
  TrayApp app(tray, options);
  app.Start();
  tray.Run([&app](platform::Tray::ItemId id) { app.OnClick(id); });
  return app.Exit();
}

void Main(const TrayOptions& options) {
  std::unique_ptr<platform::Tray> tray;
  try {
    tray = platform::OpenTray({"orvi-tray", kTitle, TrayIcon()});
  } catch (const platform::TrayError& e) {
    std::cerr << "orvi-tray: " << e.what() << "\n";
    exitNow(1);
  }
  const int status = RunTray(*tray, options);
  tray.reset();
  exitNow(status);
}

}  // namespace orvi::tray
