#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace orvi::platform {

// A desktop notice that was not shown; what() says why (no session bus, no
// notification service, a refusal, or no answer in time).
class NoticeError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// Shows a desktop notice with `title` and `text` through the freedesktop
// notification service on the session bus, from this process (the texts never
// reach a command line). Waits for the service's answer up to `time_limit`.
// Notices are shown one after another on one thread of their own; any number
// of threads may call this. A notice still queued when its caller gave up is
// dropped. Throws NoticeError.
void ShowNotice(const std::string& title, const std::string& text,
                std::chrono::milliseconds time_limit);

}  // namespace orvi::platform
