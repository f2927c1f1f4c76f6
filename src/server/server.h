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

  // The mount, memory and reminder endpoints (record_routes.cpp).
  void handleListMounts(Request& req, Response& res);
  void handleAddMount(Request& req, Response& res);
  void handleBatchAddMounts(Request& req, Response& res);
  void handlePickFolder(Request& req, Response& res);
  void handleRemoveMount(Request& req, Response& res);
  void handleBrowseMount(Request& req, Response& res);
  void handlePreviewMount(Request& req, Response& res);
  void handleSearchMounts(Request& req, Response& res);
  void handleListLocalDirs(Request& req, Response& res);
  void handleServeMountFile(Request& req, Response& res);
  void handleListMemories(Request& req, Response& res);
  void handleCreateMemory(Request& req, Response& res);
  void handleDistillMemories(Request& req, Response& res);
  void handleUpdateMemory(Request& req, Response& res);
  void handleDeleteMemory(Request& req, Response& res);
  void handleListReminders(Request& req, Response& res);
  void handleCreateReminder(Request& req, Response& res);
  void handleUpdateReminder(Request& req, Response& res);
  void handleDeleteReminder(Request& req, Response& res);

  // The project, task, progress-log and review endpoints (task_routes.cpp).
  void handleListProjects(Request& req, Response& res);
  void handleCreateProject(Request& req, Response& res);
  void handleUpdateProject(Request& req, Response& res);
  void handleDeleteProject(Request& req, Response& res);
  void handleListTasks(Request& req, Response& res);
  void handleCreateTask(Request& req, Response& res);
  void handleGetTask(Request& req, Response& res);
  void handleUpdateTask(Request& req, Response& res);
  void handleDeleteTask(Request& req, Response& res);
  void handleAddTaskUpdate(Request& req, Response& res);
  void handleListUpdates(Request& req, Response& res);
  void handleListReviews(Request& req, Response& res);
  void handleSaveReview(Request& req, Response& res);
  void handleGenerateReview(Request& req, Response& res);
  void handleUpdateReview(Request& req, Response& res);
  void handleDeleteReview(Request& req, Response& res);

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
