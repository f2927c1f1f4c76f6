/*
 * Blanks the secrets in a sorted map, then moves the result into the JSON object.
 */
#include "server/settings_mask.h"

#include <map>
#include <string>

namespace orvi::server {

base::Json maskSettings(const store::Settings& settings) {
  static constexpr const char* kSecrets[] = {"api_key", "asr_api_key", "bridge_secret"};
  std::map<std::string, base::Json> masked;
  for (const auto& [key, value] : settings) masked.emplace(key, value);
  for (const char* key : kSecrets) {
    // Runs for keys never stored too, giving "" and false; the flag reads `settings`, not the
    // blanked copy.
    masked[key] = "";
    masked[std::string(key) + "_set"] = !store::TrimmedSetting(settings, key).empty();
  }
  base::Json out = base::Json::object();
  for (auto& [key, value] : masked) out[key] = std::move(value);
  return out;
}

}  // namespace orvi::server
