#include <string>
#include <vector>

#include "ai/agy_worker.h"
#include "ai/local_cli.h"
#include "autostart/autostart.h"
#include "base/text.h"
#include "server/body.h"
#include "server/records_sources.h"
#include "server/reply.h"
#include "server/server.h"
#include "server/settings_mask.h"
#include "store/mcp_apps.h"
#include "store/mounts_store.h"
#include "store/settings.h"

namespace orvi::server {
namespace {

constexpr char kBadAvatar[] = "头像图片格式无效或体积过大（请上传普通图片）";
// A custom avatar is a data URL of at most 320 KiB.
constexpr std::size_t kAvatarLimit = 327680;

// {"settings", "engine"} of `settings`, secrets masked.
base::Json settingsAnswer(const store::Settings& settings) {
  return {{"settings", maskSettings(settings)}, {"engine", engineStatusJson(settings)}};
}

// The body as setting key to text; a blank body changes nothing. Anything
// but an object of texts throws BodyError.
store::Settings decodeSettingsChange(Request& req) {
  const base::Json body = decodeBody(req);
  store::Settings change;
  if (body.is_null()) return change;
  if (!body.is_object()) throw BodyError();
  for (const auto& [key, value] : body.items()) {
    if (!value.is_string()) throw BodyError();
    change[key] = value.get<std::string>();
  }
  return change;
}

// A present name is trimmed, and a blank one becomes the default.
void trimName(store::Settings& change, const std::string& key, const char* fallback) {
  const auto it = change.find(key);
  if (it == change.end()) return;
  it->second = base::TrimSpace(it->second);
  if (it->second.empty()) it->second = fallback;
}

}  // namespace

void Server::handleGetSettings(Request& /*req*/, Response& res) {
  store::Settings settings;
  try {
    settings = store::GetSettings(store_);
  } catch (const std::exception&) {
    // A failed read answers what it has, as the page's background reads expect.
  }
  writeJSON(res, 200, settingsAnswer(settings));
}

void Server::handleUpdateSettings(Request& req, Response& res) {
  store::Settings change;
  try {
    change = decodeSettingsChange(req);
  } catch (const BodyError& e) {
    writeErr(res, 400, e.what());
    return;
  }
  // The page sends the masked (blank) secrets back; blank keeps what is stored.
  for (const char* secret : {"api_key", "asr_api_key"}) {
    const auto it = change.find(secret);
    if (it != change.end() && it->second.empty()) change.erase(it);
  }
  if (const auto it = change.find("bot_avatar_data"); it != change.end() && !it->second.empty()) {
    if (!base::StartsWith(it->second, "data:image/") || it->second.size() > kAvatarLimit) {
      writeErr(res, 400, kBadAvatar);
      return;
    }
  }
  trimName(change, "bot_name", "Orvi");
  trimName(change, "owner_name", "Ilvo");

  store::Settings fresh;
  try {
    fresh = store::UpdateSettings(store_, change);
  } catch (const std::exception& e) {
    writeErr(res, 500, e.what());
    return;
  }

  // The resident agent worker follows the chosen back end: warmed for agy,
  // stopped for any other.
  const auto provider = fresh.find("ai_provider");
  if (ai::NormalizeProvider(provider == fresh.end() ? "" : provider->second) ==
      ai::ProviderID::Agy) {
    std::vector<store::Mount> mounts;
    std::vector<store::MCPApp> apps;
    try {
      mounts = store::ListMounts(store_);
      apps = store::ListMCPApps(store_);
    } catch (const std::exception&) {
      // A warm-up without them still serves; the next turn reads them again.
    }
    ai::WarmupAgy(fresh, mounts, apps);
  } else {
    ai::ShutdownAgyWorker();
  }
  writeJSON(res, 200, settingsAnswer(fresh));
}

void Server::handleGetAutostart(Request& /*req*/, Response& res) {
  writeJSON(res, 200, {{"autostart", autostart::ToJson(autostart::GetStatus())}});
}

void Server::handleSetAutostart(Request& req, Response& res) {
  bool enabled = false;
  try {
    const base::Json body = decodeBody(req);
    if (!body.is_null()) {
      if (!body.is_object()) throw BodyError();
      if (const auto it = body.find("enabled"); it != body.end()) {
        if (!it->is_boolean()) throw BodyError();
        enabled = it->get<bool>();
      }
    }
  } catch (const BodyError& e) {
    writeErr(res, 400, e.what());
    return;
  }
  try {
    writeJSON(res, 200, {{"autostart", autostart::ToJson(autostart::SetEnabled(enabled))}});
  } catch (const autostart::AutostartError& e) {
    writeErr(res, 500, e.what());
  }
}

}  // namespace orvi::server
