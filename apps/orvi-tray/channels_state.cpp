/*
 * Turns the bridge's JSON status into the two values behind the tray's channel line, and hands a
 * restart on to the same bridge.
 */
#include "channels_state.h"

#include <exception>

#include "base/json.h"
#include "base/log.h"
#include "bridge/manager.h"
#include "host/service_host.h"

namespace orvi::tray {

ChannelsState ReadChannels(host::ServiceHost& host) {
  ChannelsState state;
  try {
    const base::Json status = host.bridge().Status();
    const base::Json* reachable = base::FindMember(status, "reachable");
    const base::Json* connected = base::FindMember(status, "connectedCount");
    // The type is checked before the get, so a member that is missing or of another type leaves
    // its default instead of throwing.
    state.Running = reachable != nullptr && reachable->is_boolean() && reachable->get<bool>();
    if (connected != nullptr && connected->is_number_integer()) {
      state.ConnectedCount = connected->get<int>();
    }
  } catch (const std::exception& e) {
    // The line shows the channels as not running until the next read.
    base::LogLine("tray: channel status", e.what());
  }
  return state;
}

void RestartChannels(host::ServiceHost& host) {
  host.bridge().Restart();
}

}  // namespace orvi::tray
