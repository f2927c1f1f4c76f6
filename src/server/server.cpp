#include "server/server.h"

#include <utility>

#include "scheduler/scheduler.h"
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
  // its job runner, the periodic update check and the launch ping; with a
  // bridge Manager, the inbound and card-action handlers.
  auto server = std::make_unique<Server>(PrivateTag{}, store, sched, bridge, std::move(version));
  if (sched != nullptr) {
    // What the scheduler changes on its own (fired reminders, scan alerts,
    // the Friday review) reaches every open workbench.
    Services& services = server->services_;
    sched->SetOnChange([&services](const std::string& reason) {
      services.broadcastSync(reason, "scheduler", "主动提醒与巡检已更新");
    });
  }
  RegisterRoutes(server->mux_, server->services_);
  return server;
}

HttpHandler Server::Handler() {
  return GuardedHandler(mux_);
}

}  // namespace orvi::server
