#pragma once

#include <chrono>
#include <string>

namespace orvi::scheduler {

// How long a desktop notice may take before it is given up.
inline constexpr std::chrono::milliseconds kNoticeTimeLimit = std::chrono::seconds(5);

// The system's one way of showing a desktop notice: `title` as given, and as
// its text the trimmed `subtitle` and `body` joined by " - " (only the one
// that is not blank when the other is, nothing when both are). Gives up after
// `time_limit`. Throws platform::NoticeError (no session bus, no notification
// service, a refusal, no answer in time).
void SendNotification(const std::string& title, const std::string& subtitle,
                      const std::string& body,
                      std::chrono::milliseconds time_limit = kNoticeTimeLimit);

}  // namespace orvi::scheduler
