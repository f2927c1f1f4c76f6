#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "channels/types.h"

namespace orvi::channels {

// Pieces the token-based channels (Telegram, Slack) share in their
// configuration and connection lifecycle.

// What Configure gives back: the channel's status and, when the new settings
// were refused (missing or rejected credentials), why. The local channel API
// answers 400 with both in that case.
struct ConfigureOutcome {
  ChannelStatus status;
  std::optional<std::string> error;
};

// What Disconnect does to the stored configuration.
enum class Forget {
  Nothing,      // keep the credentials and the push target, only disable
  Credentials,  // also forget the credentials, the allowlist and the push target
};

// Waits `delay` or until `stop` is requested; false when stopped. The
// connection loops wait through one of these, so that tests can see and
// shorten their back-off.
using Pause = std::function<bool(std::chrono::milliseconds delay, std::stop_token stop)>;

// The real wait.
bool PauseFor(std::chrono::milliseconds delay, std::stop_token stop);

// `text` with every occurrence of each non-empty secret replaced by its
// MaskToken form. Platform addresses carry tokens, and so may the
// platforms' own error texts: every text a channel keeps or shows goes
// through this first.
std::string MaskSecrets(std::string text, const std::vector<std::string_view>& secrets);

// The deadline `d` from now.
base::Deadline DeadlineAfter(std::chrono::milliseconds d);

// A copy of the environment variable, "" when unset.
std::string EnvText(const char* name);

}  // namespace orvi::channels
