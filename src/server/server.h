#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/engine_status.h"
#include "server/events.h"
#include "server/request.h"
#include "server/router.h"

namespace orvi::store {
class Store;
}
namespace orvi::scheduler {
class Scheduler;
}
namespace orvi::bridge {
class Manager;
}

namespace orvi::server {

// The local web server of the service: the shared store, the scheduler and
// the bridge manager it was given, the event broker and the route table.
// One per process, never copied. Its fields are set in New and only read
// afterwards, so handlers run on many threads at once without a lock.
class Server {
 public:
  // Builds the server and registers its routes; starts no listener. `store`
  // must outlive it; `sched` and `bridge` may be null (a host without them),
  // else they too must outlive it.
  static std::unique_ptr<Server> New(store::Store& store, scheduler::Scheduler* sched,
                                     bridge::Manager* bridge, std::string version);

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
  void broadcastSync(std::string_view reason, std::string_view channel, std::string_view summary);
  // Publishes an "assistant_progress" event ({"at", "channel", "phase", "text"}).
  void broadcastProgress(std::string_view phase, std::string_view channel, std::string_view text);

  EventBroker& events() { return *events_; }
  const Router& mux() const { return mux_; }
  // The engine status behind the health record (see EngineStatusCache).
  EngineStatusCache& engineStatus() { return engine_status_; }

 private:
  // Registers the route table in its order.
  void routes();
  void route(std::string_view pattern, void (Server::*handler)(Request&, Response&),
             RouteOptions options = {});

  void handleHealth(Request& req, Response& res);
  void handleBootstrap(Request& req, Response& res);
  void handleEvents(Request& req, Response& res);
  void handleServeStaticFile(Request& req, Response& res);

  // The assistant command road and the endpoints on stored assistant
  // messages (assistant_routes.cpp).
  void handleAssistantCommand(Request& req, Response& res);
  void handleNewTopic(Request& req, Response& res);
  void handleApplyActions(Request& req, Response& res);
  void handleUndoActions(Request& req, Response& res);
  void handleSaveMemorySuggestion(Request& req, Response& res);
  void handleBrief(Request& req, Response& res);
  void handleTranscribe(Request& req, Response& res);

  // Reading and changing the settings, and the log-on autostart switch
  // (settings_routes.cpp).
  void handleGetSettings(Request& req, Response& res);
  void handleUpdateSettings(Request& req, Response& res);
  void handleGetAutostart(Request& req, Response& res);
  void handleSetAutostart(Request& req, Response& res);

  // The updater, sector, back-end test, onboarding, export and reset
  // endpoints (system_routes.cpp).
  void handleGetUpdateStatus(Request& req, Response& res);
  void handleCheckUpdate(Request& req, Response& res);
  void handleApplyUpdate(Request& req, Response& res);
  void handleUpdateSectors(Request& req, Response& res);
  void handleRenameSector(Request& req, Response& res);
  void handleTestAPI(Request& req, Response& res);
  void handleTestCLI(Request& req, Response& res);
  void handleCompleteOnboarding(Request& req, Response& res);
  void handleExport(Request& req, Response& res);
  void handleResetSeed(Request& req, Response& res);

  store::Store& store_;
  scheduler::Scheduler* sched_;
  bridge::Manager* bridge_;
  std::unique_ptr<EventBroker> events_;
  std::string version_;
  Router mux_;
  std::atomic<std::int64_t> topic_epoch_{0};
  EngineStatusCache engine_status_;
};

}  // namespace orvi::server
