#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/request.h"
#include "server/router.h"
#include "server/services.h"
#include "updater/manager.h"

namespace orvi::server {

// What Server::New starts in the background and how. The hosts keep the
// defaults; tests set them.
struct ServerOptions {
  // Whether the periodic update check and the launch ping start. Unset:
  // when a scheduler is given, which both hosts give.
  std::optional<bool> background_updates;
  // The updater's options; unset: EnvironmentOptions of the version.
  std::optional<updater::Options> updater;
  // How long after New the launch ping goes.
  std::chrono::milliseconds launch_ping_delay{std::chrono::seconds(8)};
};

// The local web server of the service: the components the host gave it,
// the event broker and the route table, whose handlers live in the route
// groups (routes/). One per process, never copied. Its fields are set in New
// and only read afterwards, so handlers run on many threads at once.
class Server {
 public:
  // Builds the server and registers its routes; starts no listener, but the
  // updater's periodic check and the launch ping (see ServerOptions). `store`
  // must outlive it; `sched` and `bridge` may be null (a host without them),
  // else they too must outlive it. A scheduler's change hook publishes on
  // this server, so the scheduler is stopped before the server goes.
  static std::unique_ptr<Server> New(store::Store& store, scheduler::Scheduler* sched,
                                     bridge::Manager* bridge, std::string version,
                                     ServerOptions options = {});

  // Only New makes a Server.
  class PrivateTag {
    friend class Server;
    PrivateTag() = default;
  };
  Server(PrivateTag, store::Store& store, scheduler::Scheduler* sched, bridge::Manager* bridge,
         std::string version);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The API guard in front of the route table, for the host's HTTP server.
  // The Server must outlive every server that calls it.
  HttpHandler Handler();

  // Publishes a "sync" event ({"at", "channel", "reason", "summary"}).
  void broadcastSync(std::string_view reason, std::string_view channel, std::string_view summary) {
    services_.broadcastSync(reason, channel, summary);
  }
  // Publishes an "assistant_progress" event ({"at", "channel", "phase", "text"}).
  void broadcastProgress(std::string_view phase, std::string_view channel, std::string_view text) {
    services_.broadcastProgress(phase, channel, text);
  }

  EventBroker& events() { return *services_.events; }
  const Router& mux() const { return mux_; }
  // The engine status behind the health record (see EngineStatusCache).
  EngineStatusCache& engineStatus() { return services_.engine_status; }
  updater::Manager& updater() { return *services_.updater; }

 private:
  Services services_;
  Router mux_;
};

}  // namespace orvi::server
