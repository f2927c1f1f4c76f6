/*
 * Ties the updater and the launch ping to the running service. installUpdater has to come first,
 * because startBackgroundUpdates uses the manager it creates. The callbacks hold references to the
 * Services object or its store, so those must outlive them.
 */
#include "server/updates.h"

#include <exception>
#include <memory>
#include <stop_token>
#include <utility>

#include "base/json.h"
#include "server/records_sources.h"
#include "store/settings.h"
#include "updater/launch_ping.h"

namespace orvi::server {
namespace {

int connectedChannels(Services& s) {
  const base::Json bridge = bridgeStatusJson(s.bridge);
  const base::Json* count =
      bridge.is_object() ? base::FindMember(bridge, "connectedCount") : nullptr;
  // A status that is no object, or a count that is missing or not an integer, is reported as 0.
  return count != nullptr && count->is_number_integer() ? count->get<int>() : 0;
}

}  // namespace

void installUpdater(Services& s, updater::Options options) {
  s.updater = std::make_unique<updater::Manager>(std::move(options));
  s.updater->SetNotifyHook([&s](const updater::Status& status) {
    if (status.UpdateAvailable) {
      s.broadcastSync("update_available", "updater", "发现新版本 " + status.LatestVersion);
    }
  });
}

void startBackgroundUpdates(Services& s, std::chrono::milliseconds ping_delay) {
  s.updater->StartPeriodicLoop([&store = s.store] { return updateCheckAllowed(store); });
  updater::StartupPing ping;
  ping.version = s.version;
  ping.connected_channels = [&s] { return connectedChannels(s); };
  ping.delay = ping_delay;
  // The thread takes ping over, since the local one ends with this function; the jthread supplies
  // the stop token.
  s.launch_ping = std::jthread([&store = s.store, ping = std::move(ping)](std::stop_token stop) {
    updater::SendStartupTelemetryOnce(store, ping, stop);
  });
}

bool updateCheckAllowed(store::Store& store) {
  try {
    return store::SwitchOn(store::GetSettings(store), "auto_update_check");
  } catch (const std::exception&) {
    // Unread settings do not switch the check off.
    return true;
  }
}

}  // namespace orvi::server
