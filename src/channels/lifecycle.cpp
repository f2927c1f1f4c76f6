#include "channels/lifecycle.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "channels/config_text.h"

namespace orvi::channels {

bool PauseFor(std::chrono::milliseconds delay, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any woken;
  std::unique_lock lock(mu);
  woken.wait_for(lock, stop, delay, [] { return false; });
  return !stop.stop_requested();
}

std::string MaskSecrets(std::string text, const std::vector<std::string_view>& secrets) {
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    const std::string shown = MaskToken(secret);
    // The masked form of a short secret is "***", which cannot hold it again;
    // a longer one keeps only 10 of its bytes, so it cannot either.
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + shown.size())) {
      text.replace(at, secret.size(), shown);
    }
  }
  return text;
}

base::Deadline DeadlineAfter(std::chrono::milliseconds d) {
  return base::SteadyClock::now() + d;
}

std::string EnvText(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace orvi::channels
