#include "host/service_host.h"

#include <string>
#include <utility>
#include <vector>

#include "ai/agy_worker.h"
#include "base/log.h"
#include "config/paths.h"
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
  // FIXME: make the scheduler over the store and start its loop with the
  // service context; make the bridge Manager with the paths and the address,
  // make sure the bridge secret exists and give the Manager to the scheduler
  // as its pusher. Until then the Server runs without either.
  server_ = server::Server::New(store_, nullptr, nullptr, std::move(version));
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
  // FIXME: "proactive scheduler" and "orvi-bridge supervisor" once they run.
  const std::vector<std::string> running;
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
}

}  // namespace orvi::host
