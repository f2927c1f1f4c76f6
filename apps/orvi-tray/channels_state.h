#pragma once

namespace orvi::host {
class ServiceHost;
}

namespace orvi::tray {

// The chat channels as the menu's second item shows them.
struct ChannelsState {
  bool Running = false;    // the channel hub runs and can be reached
  int ConnectedCount = 0;  // channels connected at the moment
};

// The state of the channels that `host` runs. Never throws.
ChannelsState ReadChannels(host::ServiceHost& host);

// Restarts the channel hub that `host` runs: stops it, pauses briefly and
// starts it again. Never throws.
void RestartChannels(host::ServiceHost& host);

}  // namespace orvi::tray
