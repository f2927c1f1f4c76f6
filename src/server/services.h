#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai/prompt.h"
#include "base/task_threads.h"
#include "mcpapps/conversation_resets.h"
#include "mcpapps/feishu_signin.h"
#include "server/engine_status.h"
#include "server/events.h"
#include "server/running_jobs.h"
#include "store/kept.h"
#include "updater/manager.h"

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

struct HealthStoreText;

// The board's lines in the command prompt and the ids of its tasks, as the
// command road read them (assistant_road.h).
struct BoardLines {
  ai::TaskLines::Written lines;
  std::vector<std::string> ids;
};

// What the route handlers share: the components the host gave the Server,
// the event broker and the little state the service keeps between requests.
// Owned by the Server and passed to every handler; the references it holds
// are set once and only read afterwards, so handlers use it on many threads
// at once. `store`, `sched` and `bridge` must outlive it.
struct Services {
  Services(store::Store& store_ref, scheduler::Scheduler* sched_ptr, bridge::Manager* bridge_ptr,
           std::string version_text);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Publishes a "sync" event ({"at", "channel", "reason", "summary"}).
  void broadcastSync(std::string_view reason, std::string_view channel, std::string_view summary);
  // Publishes an "assistant_progress" event ({"at", "channel", "phase", "text"}).
  void broadcastProgress(std::string_view phase, std::string_view channel, std::string_view text);

  store::Store& store;
  scheduler::Scheduler* const sched;  // may be null (a host without one)
  bridge::Manager* const bridge;      // may be null
  const std::unique_ptr<EventBroker> events;
  const std::string version;
  // Raised by every new topic, so that a reply that was under way when the
  // owner started one is stored as stale.
  std::atomic<std::int64_t> topic_epoch{0};
  // The engine status behind the health record.
  EngineStatusCache engine_status;
  // The health record's members that come from the database alone, as
  // JSON text, kept until the database changes (routes/core.cpp).
  store::KeptValue<HealthStoreText> health_text;
  // The board's lines in the command prompt, kept until the board changes.
  store::KeptOnBoard<BoardLines> board_lines;
  // The project jobs whose runs are under way, by hand or on schedule.
  RunningJobs running_jobs;
  // Short tasks on threads of their own (deliveries after a button press);
  // joined before the members above go.
  base::TaskThreads tasks;
  // The self-updater, made by Server::New; null only in a Services made
  // without it.
  std::unique_ptr<updater::Manager> updater;
  // The launch ping's start-up task; stopped and joined first.
  std::jthread launch_ping;

  // Restarts the resident agent conversation on a thread of its own after a
  // change of the MCP apps; returns at once.
  void reloadWarmAgyAsync() {
    tasks.Start("agent conversation restart",
                [this](std::stop_token) { mcpapps::ResetConversation(store); });
  }
  // The sign-in of the built-in Feishu MCP app. Last, so that it ends first:
  // a finished sign-in restarts the conversation and publishes through the
  // members above.
  mcpapps::FeishuSignIn feishu_oauth;
};

}  // namespace orvi::server
