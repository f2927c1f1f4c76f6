#include "host/service_host.h"

#include <string>
#include <utility>
#include <vector>

#include "ai/agy_worker.h"
#include "base/log.h"
#include "config/paths.h"
#include "scheduler/scheduler.h"
#include "server/listener.h"
#include "server/server.h"
#include "store/mcp_apps.h"
#include "store/mounts_store.h"
#include "store/settings.h"
#include "store/store.h"

namespace orvi::host {

ServiceHost::ServiceHost(store::Store& store, const config::Paths& /*paths*/, Address address,
                         std::string version)
    : store_(store), address_(std::move(address)), version_(version) {
  // The loop starts first; its pusher and hooks are set well before its
  // first beat, 3 seconds on.
  scheduler_ = scheduler::Scheduler::New(store_);
  scheduler_->Start(context_.get_token());
  // FIXME: make the bridge Manager with the paths and the address, make sure
  // the bridge secret exists and give the Manager to the scheduler as its
  // pusher. Until then the Server runs without one.
  server_ = server::Server::New(store_, scheduler_.get(), nullptr, std::move(version));
  // FIXME: start the channels (unless switched off) and the bridge watchdog.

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
}

std::string ServiceHost::Banner() const {
  // The components that run in the background, joined by " + ".
  // FIXME: "orvi-bridge supervisor" once it runs.
  const std::vector<std::string> running = {"proactive scheduler"};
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
  http_->Stop();
}

void ServiceHost::Close() {
  ai::ShutdownAgyWorker();
  context_.request_stop();
  // Its loop ended with the context; a beat, job run or push under way is
  // waited for here, before the owner closes the store.
  scheduler_->Stop();
}

}  // namespace orvi::host
