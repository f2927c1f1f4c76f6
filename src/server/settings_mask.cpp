#include "server/settings_mask.h"

#include <map>
#include <string>

#include "base/text.h"

namespace orvi::server {

base::Json maskSettings(const store::Settings& settings) {
  static constexpr const char* kSecrets[] = {"api_key", "asr_api_key", "bridge_secret"};
  std::map<std::string, base::Json> masked;
  for (const auto& [key, value] : settings) masked.emplace(key, value);
  for (const char* key : kSecrets) {
    const auto it = settings.find(key);
    const bool set = it != settings.end() && !base::TrimSpace(it->second).empty();
    masked[key] = "";
    masked[std::string(key) + "_set"] = set;
  }
  base::Json out = base::Json::object();
  for (auto& [key, value] : masked) out[key] = std::move(value);
  return out;
}

}  // namespace orvi::server
