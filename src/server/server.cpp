#include "server/server.h"

#include <utility>

#include "server/guard.h"
#include "server/routes/routes.h"

namespace orvi::server {

Server::Server(PrivateTag, store::Store& store, scheduler::Scheduler* sched,
               bridge::Manager* bridge, std::string version)
    : services_(store, sched, bridge, std::move(version)) {}

Server::~Server() = default;

std::unique_ptr<Server> Server::New(store::Store& store, scheduler::Scheduler* sched,
                                    bridge::Manager* bridge, std::string version) {
  // FIXME: make the updater and install its notify hook; with a scheduler,
  // its change hook and job runner, the periodic update check and the launch
  // ping; with a bridge Manager, the inbound and card-action handlers.
  auto server = std::make_unique<Server>(PrivateTag{}, store, sched, bridge, std::move(version));
  RegisterRoutes(server->mux_, server->services_);
  return server;
}

HttpHandler Server::Handler() {
  return GuardedHandler(mux_);
}

}  // namespace orvi::server
