#include "channels_state.h"

#include "host/service_host.h"

namespace orvi::tray {

// FIXME: the host makes no bridge Manager yet, so no channel runs. Once it
// does, read the Manager's Status ("reachable", "connectedCount") here.
ChannelsState ReadChannels(host::ServiceHost& /*host*/) {
  return {};
}

// FIXME: Restart of the host's bridge Manager, once the host makes one.
void RestartChannels(host::ServiceHost& /*host*/) {}

}  // namespace orvi::tray
