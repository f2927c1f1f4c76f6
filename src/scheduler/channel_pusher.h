#pragma once

#include <string>

namespace orvi::scheduler {

// Where the scheduler's notices go besides the desktop: the chat channels
// (the bridge Manager implements it). Called on threads of the scheduler's
// own, any number at once.
class ChannelPusher {
 public:
  virtual ~ChannelPusher() = default;

  // Sends the title and the body to the chat channels the settings name.
  // Throws orvi::Error when that fails; the scheduler drops the failure.
  virtual void PushToChannels(const std::string& title, const std::string& body) = 0;
};

}  // namespace orvi::scheduler
