/*
 * Fills in the state the route handlers share and turns two kinds of news into broker events. Each
 * broadcast builds its own JSON object, stamps it with the current time and passes it to `events`,
 * which the constructor has already made.
 */
#include "server/services.h"

#include <utility>

#include "base/json.h"
#include "base/time.h"
#include "server/records_sources.h"

namespace orvi::server {

// The engine status cache receives the function itself, not a status worked out here.
Services::Services(store::Store& store_ref, scheduler::Scheduler* sched_ptr,
                   bridge::Manager* bridge_ptr, std::string version_text)
    : store(store_ref),
      sched(sched_ptr),
      bridge(bridge_ptr),
      events(std::make_unique<EventBroker>()),
      version(std::move(version_text)),
      engine_status(engineStatusJson) {}

void Services::broadcastSync(std::string_view reason, std::string_view channel,
                             std::string_view summary) {
  base::Json payload = base::Json::object();
  payload["at"] = base::NowISO();
  // Copied into the payload, so the caller's views need only last for the call.
  payload["channel"] = std::string(channel);
  payload["reason"] = std::string(reason);
  payload["summary"] = std::string(summary);
  events->Publish("sync", payload);
}

void Services::broadcastProgress(std::string_view phase, std::string_view channel,
                                 std::string_view text) {
  base::Json payload = base::Json::object();
  payload["at"] = base::NowISO();
  payload["channel"] = std::string(channel);
  payload["phase"] = std::string(phase);
  payload["text"] = std::string(text);
  events->Publish("assistant_progress", payload);
}

}  // namespace orvi::server
