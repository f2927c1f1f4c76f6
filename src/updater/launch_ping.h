#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "updater/manager.h"

namespace orvi::store {
class Store;
}

namespace orvi::updater {

// The launch ping: one anonymous report of a start of the service, two
// events POSTed to a web-analytics collect endpoint. It carries the version,
// the platform, the back end's name, the number of connected channels, the
// language and 8 characters of a random install id; never names, files,
// tasks or chat content. The build has no endpoint of its own: without
// ORVI_TELEMETRY_URL nothing is sent.

struct LaunchPing {
  std::string version;  // the program's version text
  std::string engine;   // the setting ai_provider
  int channels = 0;     // connected chat channels
  std::string install_id;
  std::string language;    // the setting ui_lang
  std::string endpoint;    // the collect address; "" means ORVI_TELEMETRY_URL
  std::string website_id;  // the analytics site; "" means the built-in one
  std::chrono::milliseconds request_limit{std::chrono::seconds(8)};
};

// Sends the page-view event, then the app-launch event. Returns at once
// without sending when ORVI_DISABLE_TELEMETRY is "1" or no endpoint is
// configured. Throws orvi::Error: an endpoint that is not https (or plain
// http to the loopback), a transfer failure, or "telemetry HTTP %d" for a
// status of 400 or more, after which the second event is not sent.
void SendAnonymousLaunchPing(const Context& context, const LaunchPing& ping);

// 32 lower-case hexadecimal digits from 16 random bytes. Throws
// base::RandomError.
std::string NewAnonInstallID();

struct StartupPing {
  std::string version;
  // The number of connected chat channels at the time of the ping; none
  // counts 0.
  std::function<int()> connected_channels;
  std::chrono::milliseconds delay{std::chrono::seconds(8)};
  std::chrono::milliseconds limit{std::chrono::seconds(10)};
};

// The ping of one start: waits `delay` (ending at once on a stop), then,
// unless the settings cannot be read or anonymous_telemetry is "false",
// makes and stores the install id when there is none yet and sends the
// ping within `limit`. Never throws; a failure is logged and not retried.
// `store` must outlive the call.
void SendStartupTelemetryOnce(store::Store& store, const StartupPing& options,
                              const std::stop_token& stop);

}  // namespace orvi::updater
