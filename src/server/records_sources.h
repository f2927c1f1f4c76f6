#pragma once

#include "base/json.h"
#include "store/settings.h"

namespace orvi::bridge {
class Manager;
}

namespace orvi::server {

// The members of the health and bootstrap records that come from components
// outside the store, in one place. Each gives the member's JSON form and
// never fails.

// The bridge Manager's status record; null when there is no Manager.
base::Json bridgeStatusJson(bridge::Manager* bridge);

// The log-on autostart status record; null while the service has none.
base::Json autostartStatusJson();

// The speech-to-text status for the settings; {} while the service has none.
base::Json asrStatusJson(const store::Settings& settings);

// The engine status for the settings. It may probe the local agent tools,
// so the health record reads it through EngineStatusCache.
base::Json engineStatusJson(const store::Settings& settings);

}  // namespace orvi::server
