/*
 * Assembles the server in one factory: the updater goes in first, then the hooks on the scheduler
 * and the bridge where the host gave them, then the optional background updates and finally the
 * routes. Hooks and handlers share the one Services object inside the Server, so events raised
 * outside a request reach the same broker.
 */
#include "server/server.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "bridge/manager.h"
#include "scheduler/scheduler.h"
#include "server/guard.h"
#include "server/inbound_turn.h"
#include "server/project_job_runner.h"
#include "server/routes/routes.h"
#include "server/updates.h"

namespace orvi::server {

Server::Server(PrivateTag, store::Store& store, scheduler::Scheduler* sched,
               bridge::Manager* bridge, std::string version)
    : services_(store, sched, bridge, std::move(version)) {}

Server::~Server() = default;

std::unique_ptr<Server> Server::New(store::Store& store, scheduler::Scheduler* sched,
                                    bridge::Manager* bridge, std::string version,
                                    ServerOptions options) {
  auto server = std::make_unique<Server>(PrivateTag{}, store, sched, bridge, std::move(version));
  // The callbacks below capture this reference. It stays valid after New returns because the
  // Server lives on the heap and only the owning pointer moves.
  Services& s = server->services_;
  // The default options read s.version because the version parameter has already been moved from.
  installUpdater(
      s, options.updater ? std::move(*options.updater) : updater::EnvironmentOptions(s.version));
  if (sched != nullptr) {
    // What the scheduler changes on its own (fired reminders, scan alerts,
    // the Friday review) reaches every open workbench.
    sched->SetOnChange([&s](const std::string& reason) {
      s.broadcastSync(reason, "scheduler", "主动提醒与巡检已更新");
    });
    installProjectJobRunner(s);
  }
  if (bridge != nullptr) {
    // The chat channels' messages and reply buttons take the inbound road.
    bridge->SetHandlers(
        [&s](const channels::CallContext&, const channels::InboundEvent& event) {
          return std::optional<channels::InboundReply>(processInboundChannelEvent(s, event));
        },
        [&s](const channels::CallContext&, const std::string& action, std::int64_t message_id,
             int index) { return handleNativeCardAction(s, action, message_id, index); });
  }
  // An explicit choice wins either way: true starts them even without a scheduler, false holds
  // them back with one.
  if (options.background_updates.value_or(sched != nullptr)) {
    startBackgroundUpdates(s, options.launch_ping_delay);
  }
  RegisterRoutes(server->mux_, server->services_);
  return server;
}

HttpHandler Server::Handler() {
  return GuardedHandler(mux_);
}

}  // namespace orvi::server
