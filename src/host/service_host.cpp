#include "host/service_host.h"

#include <string>
#include <utility>
#include <vector>

#include "ai/agy_worker.h"
#include "base/log.h"
#include "config/paths.h"
#include "scheduler/channel_pusher.h"
#include "scheduler/scheduler.h"
#include "server/listener.h"
#include "server/server.h"
#include "store/mcp_apps.h"
#include "store/mounts_store.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/tasks.h"

namespace orvi::host {
namespace {

// The scheduler's pushes go to the bridge Manager.
class BridgePusher : public scheduler::ChannelPusher {
 public:
  explicit BridgePusher(bridge::Manager& manager) : manager_(manager) {}
  void PushToChannels(const std::string& title, const std::string& body) override {
    manager_.PushToChannels(title, body);
  }

 private:
  bridge::Manager& manager_;
};

}  // namespace

ServiceHost::ServiceHost(store::Store& store, const config::Paths& paths, Address address,
                         std::string version, bridge::ManagerOptions bridge_options)
    : store_(store), address_(std::move(address)), version_(version) {
  // The first health probe reads the counts of the whole board, the longest
  // read of the start on a large one; it runs beside the rest of the start,
  // and a probe that comes before it ends waits for it rather than counting
  // again (store/kept.h).
  warm_up_ = std::jthread([this] {
    try {
      store_.OpenStampReader();
      store::GetStats(store_);
    } catch (const std::exception&) {
      // The first read that needs the counts makes them instead.
      base::LogCaught("board counts at start");
    }
  });
  // The loop starts first; its pusher and hooks are set well before its
  // first beat, 3 seconds on.
  scheduler_ = scheduler::Scheduler::New(store_);
  scheduler_->Start(context_.get_token());
  bridge_ = std::make_unique<bridge::Manager>(store_, paths, address_.host, address_.port,
                                              std::move(bridge_options));
  // The inbound route checks it; it must exist before the first request.
  bridge_->EnsureSecret();
  pusher_ = std::make_unique<BridgePusher>(*bridge_);
  scheduler_->SetPusher(pusher_.get());
  server_ = server::Server::New(store_, scheduler_.get(), bridge_.get(), std::move(version));
  // Telegram and Slack check their tokens while they start, which may take
  // a while: the service does not wait for them.
  bridge_start_ = std::jthread([this] {
    if (!context_.stop_requested()) bridge_->StartIfEnabled();
  });
  watchdog_ = std::jthread([this] { bridge_->StartWatchdog(context_.get_token()); });

  try {
    const store::Settings settings = store::GetSettings(store_);
    ai::WarmupAgy(settings, store::ListMounts(store_), store::ListMCPApps(store_));
  } catch (const std::exception&) {
    // The worker warms up on the first command instead.
  }
  http_ = std::make_unique<server::HttpServer>(server_->Handler());
}

ServiceHost::~ServiceHost() {
  Close();
  if (watchdog_.joinable()) watchdog_.join();
  http_.reset();
  // The channels' handlers answer through the server: the calls under way
  // end before it goes, and the server's own deliveries (which push through
  // the Manager) end with it, before the Manager goes.
  bridge_->ReleaseHandlers();
  server_.reset();
  bridge_->Stop();
}

std::string ServiceHost::Banner() const {
  // The components that run in the background, joined by " + ".
  std::vector<std::string> running = {"proactive scheduler"};
  if (bridge_ != nullptr) running.push_back("orvi-bridge supervisor");
  std::string banner = "Orvi " + version_ + " running at http://" + address_.host + ":" +
                       std::to_string(address_.port);
  for (std::size_t i = 0; i < running.size(); ++i) {
    banner += (i == 0 ? " (" : " + ") + running[i];
  }
  if (!running.empty()) banner += " active)";
  return banner + "\nSQLite DB: " + store_.DBPath() + "\n";
}

int ServiceHost::Listen() {
  return http_->Bind(address_.host, address_.port);
}

void ServiceHost::Serve() {
  http_->Serve();
}

void ServiceHost::Stop() {
  context_.request_stop();
  ai::ShutdownAgyWorker();
  bridge_->Stop();
  http_->Stop();
}

void ServiceHost::Close() {
  if (warm_up_.joinable()) warm_up_.join();
  ai::ShutdownAgyWorker();
  context_.request_stop();
  // A start under way ends first (a Stop would wait for it all the same),
  // and one not begun yet sees the cancelled context and starts nothing.
  if (bridge_start_.joinable()) bridge_start_.join();
  bridge_->Stop();
  // Its loop ended with the context; a beat, job run or push under way is
  // waited for here, before the owner closes the store.
  scheduler_->Stop();
}

}  // namespace orvi::host
