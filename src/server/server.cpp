#include "server/server.h"

#include <utility>

#include "server/guard.h"
#include "server/records_sources.h"

namespace orvi::server {

Server::Server(PrivateTag, store::Store& store, scheduler::Scheduler* sched,
               bridge::Manager* bridge, std::string version)
    : store_(store),
      sched_(sched),
      bridge_(bridge),
      events_(std::make_unique<EventBroker>()),
      version_(std::move(version)),
      engine_status_(engineStatusJson) {}

Server::~Server() = default;

std::unique_ptr<Server> Server::New(store::Store& store, scheduler::Scheduler* sched,
                                    bridge::Manager* bridge, std::string version) {
  // FIXME: make the updater and install its notify hook; with a scheduler,
  // its change hook and job runner, the periodic update check and the launch
  // ping; with a bridge Manager, the inbound and card-action handlers.
  auto server = std::make_unique<Server>(PrivateTag{}, store, sched, bridge, std::move(version));
  server->routes();
  return server;
}

HttpHandler Server::Handler() {
  return GuardedHandler(mux_);
}

void Server::route(std::string_view pattern, void (Server::*handler)(Request&, Response&),
                   RouteOptions options) {
  mux_.Handle(
      pattern, [this, handler](Request& req, Response& res) { (this->*handler)(req, res); },
      options);
}

}  // namespace orvi::server
