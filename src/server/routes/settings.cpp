#include "store/settings.h"

#include <chrono>
#include <string>
#include <vector>

#include "ai/agy_worker.h"
#include "ai/engine_status.h"
#include "ai/local_cli.h"
#include "ai/openai_compat.h"
#include "autostart/autostart.h"
#include "base/text.h"
#include "server/body.h"
#include "server/bootstrap.h"
#include "server/client_watch.h"
#include "server/fresh_lists.h"
#include "server/handler.h"
#include "server/records_sources.h"
#include "server/reply.h"
#include "server/routes/routes.h"
#include "server/services.h"
#include "server/settings_mask.h"
#include "store/export.h"
#include "store/mcp_apps.h"
#include "store/mounts_store.h"
#include "store/onboarding.h"
#include "store/sectors.h"
#include "updater/manager.h"

namespace orvi::server {
namespace {

constexpr char kNoUpdater[] = "updater unavailable";
constexpr char kBadAvatar[] = "头像图片格式无效或体积过大（请上传普通图片）";
// A custom avatar is a data URL of at most 320 KiB.
constexpr std::size_t kAvatarLimit = 327680;

// The settings, or none when they cannot be read: the tests of the back ends
// and the settings page still answer with what they have.
store::Settings settingsOrEmpty(Services& s) {
  return orEmpty([&] { return store::GetSettings(s.store); });
}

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

// The trimmed body value, else the stored setting of the same key.
std::string valueOrStored(const ObjectBody& body, const store::Settings& stored,
                          const std::string& key) {
  std::string value = base::TrimSpace(body.Text(key));
  return value.empty() ? store::Setting(stored, key) : value;
}

// Sets `key` to the trimmed body value unless that is blank.
void overwriteIfGiven(store::Settings& settings, const ObjectBody& body, const std::string& key) {
  std::string value = base::TrimSpace(body.Text(key));
  if (!value.empty()) settings[key] = std::move(value);
}

void handleGetAutostart(Services& /*s*/, Request& /*req*/, Response& res) {
  writeJSON(res, 200, {{"autostart", autostart::ToJson(autostart::GetStatus())}});
}

void handleSetAutostart(Services& /*s*/, Request& req, Response& res) {
  const bool enabled = ObjectBody(req).Bool("enabled");
  const autostart::Status status = orReply(500, [&] { return autostart::SetEnabled(enabled); });
  writeJSON(res, 200, {{"autostart", autostart::ToJson(status)}});
}

updater::Manager& updaterOf(Services& s) {
  if (!s.updater) throw ReplyError(503, kNoUpdater);
  return *s.updater;
}

// A check or apply for `req`: within `limit`, and ended when its client goes.
updater::Context requestContext(const ClientWatch& watch, std::chrono::milliseconds limit) {
  return {base::SteadyClock::now() + limit, watch.token()};
}

// {"error"?, "update"}: a check reports its failure beside the status.
void replyChecked(Response& res, updater::Manager& u, const ClientWatch& watch) {
  try {
    const updater::Status status = u.CheckNow(requestContext(watch, u.options().check_limit));
    writeJSON(res, 200, {{"update", updater::ToJson(status)}});
  } catch (const updater::UpdateError& e) {
    writeJSON(res, 200, {{"error", e.what()}, {"update", updater::ToJson(e.status())}});
  }
}

void handleGetUpdateStatus(Services& s, Request& req, Response& res) {
  updater::Manager& u = updaterOf(s);
  if (req.Query("check") == "1") {
    const ClientWatch watch(req);
    replyChecked(res, u, watch);
    return;
  }
  writeJSON(res, 200, {{"update", updater::ToJson(u.GetStatus())}});
}

void handleCheckUpdate(Services& s, Request& req, Response& res) {
  updater::Manager& u = updaterOf(s);
  const ClientWatch watch(req);
  replyChecked(res, u, watch);
}

void handleApplyUpdate(Services& s, Request& req, Response& res) {
  updater::Manager& u = updaterOf(s);
  const ClientWatch watch(req);
  try {
    const updater::Status status = u.ApplyUpdate(requestContext(watch, u.options().apply_limit));
    writeJSON(res, 200, {{"ok", true}, {"update", updater::ToJson(status)}});
  } catch (const updater::UpdateError& e) {
    writeJSON(res, 400, {{"error", e.what()}, {"update", updater::ToJson(e.status())}});
  }
}

void handleUpdateSectors(Services& s, Request& req, Response& res) {
  const store::SectorList names = ObjectBody(req).TextList("sectors");
  const store::SectorList stored =
      orReply(500, [&] { return store::UpdateSectors(s.store, names); });
  replyWithLists(s, res, 200, {{"sectors", stored}}, {"stats"});
}

void handleRenameSector(Services& s, Request& req, Response& res) {
  const ObjectBody body(req);
  const std::string old_name = body.Text("oldname");
  const std::string new_name = body.Text("newname");
  const store::SectorList sectors =
      orReply(400, [&] { return store::RenameSector(s.store, old_name, new_name); });
  s.broadcastSync("sector_renamed", "manual", new_name);
  base::Json answer;
  addFreshLists(s.store, answer, {"projects"});
  answer["sectors"] = sectors;
  replyWithLists(s, res, 200, std::move(answer), {"stats", "tasks"});
}

void handleTestAPI(Services& s, Request& req, Response& res) {
  const store::Settings stored = settingsOrEmpty(s);
  const ObjectBody body(req);
  const std::string base_url = valueOrStored(body, stored, "api_base_url");
  const std::string key = valueOrStored(body, stored, "api_key");
  const std::string model = valueOrStored(body, stored, "api_model");
  try {
    const std::string message = ai::TestOpenAICompat(base_url, key, model);
    writeJSON(res, 200, {{"message", message}, {"ok", true}});
  } catch (const std::exception& e) {
    writeJSON(res, 200, {{"error", e.what()}, {"ok", false}});
  }
}

void handleTestCLI(Services& s, Request& req, Response& res) {
  store::Settings trial = settingsOrEmpty(s);
  const ObjectBody body(req);
  const std::string provider =
      std::string(ai::ProviderName(ai::NormalizeProvider(body.Text("provider"))));
  for (const char* key : {"cli_bin", "agy_bin", "cli_model", "dsh_profile"}) {
    overwriteIfGiven(trial, body, key);
  }
  trial["ai_provider"] = provider;

  const ai::EngineStatus status = ai::CheckEngineStatus(trial);
  const auto entry = status.CLIs.find(provider);
  if (entry != status.CLIs.end() && entry->second.OK) {
    writeJSON(res, 200,
              {{"engine", ai::ToJson(status)},
               {"ok", true},
               {"path", entry->second.Path},
               {"provider", provider},
               {"version", entry->second.Version}});
    return;
  }
  writeJSON(res, 200,
            {{"engine", ai::ToJson(status)},
             {"error", "本机未检测到可用的 " + provider + " CLI，请先安装或填写自定义可执行路径"},
             {"ok", false},
             {"provider", provider}});
}

void handleCompleteOnboarding(Services& s, Request& req, Response& res) {
  store::Settings change{{"onboarding_completed", "true"}};
  const ObjectBody body(req);
  for (const char* key : {"bot_name", "owner_name", "bot_avatar_preset", "bot_style", "ui_lang",
                          "ui_theme", "ai_provider", "api_base_url", "api_key", "api_model"}) {
    overwriteIfGiven(change, body, key);
  }
  const store::SectorList sectors = body.TextList("sectors");
  std::string starter_mode = base::TrimSpace(body.Text("startermode"));
  if (starter_mode.empty()) starter_mode = "keep";

  store::Settings settings = orReply(500, [&] {
    store::Settings written = store::UpdateSettings(s.store, change);
    // The owner of the starter tasks is the name now stored (this body's
    // when it gave one).
    store::InitializeWorkspace(s.store, starter_mode, sectors,
                               store::Setting(written, "owner_name"));
    return written;
  });
  try {
    settings = store::GetSettings(s.store);
  } catch (const std::exception&) {
    // The settings just written stand in for a failed read.
  }

  base::Json answer{{"engine", engineStatusJson(settings)}};
  addFreshLists(s.store, answer, {"memories"});
  answer["ok"] = true;
  // A starter board other than "keep" replaces the projects too, and no
  // "sync" follows, so the answer carries them for the page to redraw.
  addFreshLists(s.store, answer, {"projects", "recentUpdates", "reminders", "sectors"});
  answer["settings"] = maskSettings(settings);
  replyWithLists(s, res, 200, std::move(answer), {"stats", "tasks"});
}

void handleGetSettings(Services& s, Request& /*req*/, Response& res) {
  // A failed read answers what it has, as the page's background reads expect.
  writeJSON(res, 200, settingsAnswer(settingsOrEmpty(s)));
}

void handleUpdateSettings(Services& s, Request& req, Response& res) {
  store::Settings change = decodeSettingsChange(req);
  // The page sends the masked (blank) secrets back; blank keeps what is stored.
  for (const char* secret : {"api_key", "asr_api_key"}) {
    const auto it = change.find(secret);
    if (it != change.end() && it->second.empty()) change.erase(it);
  }
  if (const std::string& avatar = store::Setting(change, "bot_avatar_data"); !avatar.empty()) {
    if (!base::StartsWith(avatar, "data:image/") || avatar.size() > kAvatarLimit) {
      throw ReplyError(400, kBadAvatar);
    }
  }
  trimName(change, "bot_name", "Orvi");
  trimName(change, "owner_name", "Ilvo");

  const store::Settings fresh =
      orReply(500, [&] { return store::UpdateSettings(s.store, change); });

  // The resident agent worker follows the chosen back end: warmed for agy,
  // stopped for any other.
  if (ai::NormalizeProvider(store::Setting(fresh, "ai_provider")) == ai::ProviderID::Agy) {
    // A warm-up without the mounts or apps still serves; the next turn reads
    // them again.
    ai::WarmupAgy(fresh, orEmpty([&] { return store::ListMounts(s.store); }),
                  orEmpty([&] { return store::ListMCPApps(s.store); }));
  } else {
    ai::ShutdownAgyWorker();
  }
  writeJSON(res, 200, settingsAnswer(fresh));
}

void handleExport(Services& s, Request& /*req*/, Response& res) {
  writeJSON(res, 200, orReply(500, [&] { return store::ExportBackup(s.store); }));
}

void handleResetSeed(Services& s, Request& /*req*/, Response& res) {
  const std::vector<store::Task> tasks = orReply(500, [&] { return store::ResetToSeed(s.store); });
  base::Json answer;
  addFreshLists(s.store, answer, {"projects", "recentUpdates", "sectors", "stats"});
  answer["tasks"] = ListJson(tasks);
  writeJSON(res, 200, answer);
}

}  // namespace

void RegisterSettingsRoutes(Router& mux, Services& services) {
  AddRoute(mux, services, "GET /api/system/autostart", handleGetAutostart);
  AddRoute(mux, services, "POST /api/system/autostart", handleSetAutostart);
  AddRoute(mux, services, "GET /api/system/update", handleGetUpdateStatus);
  AddRoute(mux, services, "POST /api/system/update/check", handleCheckUpdate);
  AddRoute(mux, services, "POST /api/system/update/apply", handleApplyUpdate);
  AddRoute(mux, services, "PUT /api/sectors", handleUpdateSectors);
  AddRoute(mux, services, "POST /api/sectors/rename", handleRenameSector);
  AddRoute(mux, services, "POST /api/settings/test-api", handleTestAPI);
  AddRoute(mux, services, "POST /api/settings/test-cli", handleTestCLI);
  AddRoute(mux, services, "POST /api/onboarding/complete", handleCompleteOnboarding);
  AddRoute(mux, services, "GET /api/settings", handleGetSettings);
  AddRoute(mux, services, "PATCH /api/settings", handleUpdateSettings);
  AddRoute(mux, services, "GET /api/export", handleExport);
  AddRoute(mux, services, "POST /api/reset-seed", handleResetSeed);
}

}  // namespace orvi::server
