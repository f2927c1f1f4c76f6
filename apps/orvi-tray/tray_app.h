#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/workers.h"
#include "config/paths.h"
#include "host/service_host.h"
#include "platform/tray.h"

namespace orvi::store {
class Store;
}

namespace orvi::tray {

struct TrayOptions {
  // The program always serves 127.0.0.1:3789; tests pick a free port.
  host::Address address;
  // After a background service was ended, before the store opens.
  std::chrono::milliseconds take_over_pause{150};
  // The channel status line: first update, then one every period.
  std::chrono::milliseconds first_status{1500};
  std::chrono::milliseconds status_every{std::chrono::seconds(8)};
  // How long open requests may run on once the tray quits.
  std::chrono::milliseconds drain{std::chrono::seconds(2)};
};

// The tray program over a tray surface: the menu, the service started behind
// it (taking over from a background `orvi` service), the channel status
// poller, the menu's actions, and the ordered exit. Thread rule: the
// constructor, Start and Exit run on the thread that runs the tray; OnClick on
// the tray's loop thread.
class TrayApp {
 public:
  // Fills the menu; the action items stay disabled until the service is up,
  // quit excepted. `tray` must outlive the app.
  TrayApp(platform::Tray& tray, TrayOptions options);
  // Exit() must have run.
  ~TrayApp();
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;

  // Starts the service on a thread of its own and returns.
  void Start();

  // One click on a menu item. Never blocks: scans and restarts run on
  // threads of their own.
  void OnClick(platform::Tray::ItemId id);

  // After the tray's loop has ended: stops what the start made, in order,
  // and closes the database. Gives the exit status: 1 when the service could
  // not start (no home folder, no database), else 0. When open requests
  // outlast the drain time the process ends here, with that status.
  int Exit();

 private:
  enum class Action { Overview, ChannelsPage, Memory, Scan, Restart, Quit };

  void addAction(Action action, const char* title, const char* hover);
  void quit();
  void startUp(std::stop_token stop);
  void serve();
  void pollStatus(std::stop_token context);
  void reportListenFailure(const std::string& error);
  std::string rootURL() const;

  platform::Tray& tray_;
  const TrayOptions options_;
  platform::Tray::ItemId address_item_ = 0;
  platform::Tray::ItemId channels_item_ = 0;
  std::map<platform::Tray::ItemId, Action> actions_;
  std::atomic<bool> quit_asked_{false};

  // Written by the start-up thread only; read by clicks once ready_ is set,
  // and by Exit once that thread has been joined.
  config::Paths paths_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<host::ServiceHost> host_;
  int port_ = 0;
  int status_ = 0;
  std::atomic<bool> ready_{false};

  std::atomic<bool> stopping_{false};
  std::mutex serve_mu_;
  std::condition_variable serve_cv_;
  bool serve_done_ = false;  // guarded by serve_mu_

  base::Workers workers_;  // scans and restarts clicked
  std::jthread serving_;
  std::jthread poller_;
  std::jthread start_up_;  // last: the threads above are started from it
};

// Runs the tray program on `tray` until it quits: TrayApp's start, the
// tray's loop, then the exit. Gives the exit status.
int RunTray(platform::Tray& tray, const TrayOptions& options);

// The tray program: opens the desktop's tray and runs on it; without a
// display or a session bus prints one line on standard error and gives 1.
// Ends the process.
[[noreturn]] void Main(const TrayOptions& options);

}  // namespace orvi::tray
