/*
 * Answers the routes for sectors, back end tests, first-run setup, backup and reset. Where a
 * handler takes a body, it is decoded before anything is written, so a BodyError answers 400 with
 * the store unchanged. Handlers that change the store then gather the lists for the reply, so
 * these show the state after the change. The two test handlers lay the body's values over the
 * stored settings and save neither.
 */
#include <exception>
#include <string>
#include <vector>

#include "ai/engine_status.h"
#include "ai/local_cli.h"
#include "ai/openai_compat.h"
#include "base/error.h"
#include "base/text.h"
#include "server/body.h"
#include "server/bootstrap.h"
#include "server/fresh_lists.h"
#include "server/records_sources.h"
#include "server/reply.h"
#include "server/server.h"
#include "server/settings_mask.h"
#include "store/export.h"
#include "store/onboarding.h"
#include "store/sectors.h"
#include "store/settings.h"

namespace orvi::server {
namespace {

constexpr char kNoUpdater[] = "updater unavailable";

// The settings, or none when they cannot be read: the tests of the back ends
// still run on what the body gives.
store::Settings settingsOrEmpty(store::Store& store) {
  try {
    return store::GetSettings(store);
  } catch (const std::exception&) {
    return {};
  }
}

// The trimmed body value, else the stored setting of the same key.
std::string valueOrStored(const base::Json* body, const store::Settings& stored,
                          const std::string& key) {
  std::string value = base::TrimSpace(textMember(body, key));
  if (!value.empty()) return value;
  const auto it = stored.find(key);
  // The stored text is returned as it is; only the body's value is trimmed.
  return it == stored.end() ? "" : it->second;
}

// Sets `key` to the trimmed body value unless that is blank.
void overwriteIfGiven(store::Settings& settings, const base::Json* body, const std::string& key) {
  std::string value = base::TrimSpace(textMember(body, key));
  // A blank value therefore cannot clear a setting: the map keeps what it had, or stays without
  // the key.
  if (!value.empty()) settings[key] = std::move(value);
}

}  // namespace

// This host carries no self-updater, so its three routes say so.
void Server::handleGetUpdateStatus(Request& /*req*/, Response& res) {
  writeErr(res, 503, kNoUpdater);
}

void Server::handleCheckUpdate(Request& /*req*/, Response& res) {
  writeErr(res, 503, kNoUpdater);
}

void Server::handleApplyUpdate(Request& /*req*/, Response& res) {
  writeErr(res, 503, kNoUpdater);
}

void Server::handleUpdateSectors(Request& req, Response& res) {
  store::SectorList names;
  try {
    const base::Json body = decodeBody(req);
    names = textListMember(objectBody(body), "sectors");
  } catch (const BodyError& e) {
    writeErr(res, 400, e.what());
    return;
  }
  store::SectorList stored;
  try {
    stored = store::UpdateSectors(store_, names);
  } catch (const std::exception& e) {
    writeErr(res, 500, e.what());
    return;
  }
  // Answers with the list the store returned, which need not be the list that was sent.
  base::Json answer{{"sectors", stored}};
  addFreshLists(store_, answer, {"stats"});
  writeJSON(res, 200, answer);
}

void Server::handleRenameSector(Request& req, Response& res) {
  std::string old_name;
  std::string new_name;
  try {
    const base::Json body = decodeBody(req);
    const base::Json* obj = objectBody(body);
    old_name = textMember(obj, "oldname");
    new_name = textMember(obj, "newname");
  } catch (const BodyError& e) {
    writeErr(res, 400, e.what());
    return;
  }
  store::SectorList sectors;
  try {
    sectors = store::RenameSector(store_, old_name, new_name);
  } catch (const std::exception& e) {
    // Any failure of the rename is answered 400, while a failed sector update answers 500.
    writeErr(res, 400, e.what());
    return;
  }
  // Sent only once the rename has succeeded, so listeners are not told of one that was refused.
  broadcastSync("sector_renamed", "manual", new_name);
  base::Json answer;
  // The lists are added in two calls around `sectors`, so the members go in by name: projects,
  // sectors, stats, tasks.
  addFreshLists(store_, answer, {"projects"});
  answer["sectors"] = sectors;
  addFreshLists(store_, answer, {"stats", "tasks"});
  writeJSON(res, 200, answer);
}

void Server::handleTestAPI(Request& req, Response& res) {
  const store::Settings stored = settingsOrEmpty(store_);
  std::string base_url;
  std::string key;
  std::string model;
  try {
    const base::Json body = decodeBody(req);
    const base::Json* obj = objectBody(body);
    base_url = valueOrStored(obj, stored, "api_base_url");
    // The page gets the stored key only as a blank, so a blank sent back means the stored key is
    // the one tested.
    key = valueOrStored(obj, stored, "api_key");
    model = valueOrStored(obj, stored, "api_model");
  } catch (const BodyError& e) {
    writeErr(res, 400, e.what());
    return;
  }
  try {
    const std::string message = ai::TestOpenAICompat(base_url, key, model);
    writeJSON(res, 200, {{"message", message}, {"ok", true}});
  } catch (const std::exception& e) {
    // A failed test is still a completed request: the status is 200 and "ok" carries the outcome.
    // Only an unusable body gets 400.
    writeJSON(res, 200, {{"error", e.what()}, {"ok", false}});
  }
}

void Server::handleTestCLI(Request& req, Response& res) {
  // A private copy: the values tried here reach the status check but are never written back.
  store::Settings trial = settingsOrEmpty(store_);
  std::string provider;
  try {
    const base::Json body = decodeBody(req);
    const base::Json* obj = objectBody(body);
    // Taken from the body alone, with no fallback to the stored provider. The normalised name is
    // used for the trial setting, the lookup below and the reply, so all three agree.
    provider = ai::ProviderName(ai::NormalizeProvider(textMember(obj, "provider")));
    for (const char* key : {"cli_bin", "agy_bin", "cli_model", "dsh_profile"}) {
      overwriteIfGiven(trial, obj, key);
    }
  } catch (const BodyError& e) {
    writeErr(res, 400, e.what());
    return;
  }
  // Replaces the stored choice in the copy, so that the check sees the provider being tested.
  trial["ai_provider"] = provider;

  const ai::EngineStatus status = ai::CheckEngineStatus(trial);
  const auto entry = status.CLIs.find(provider);
  // A provider with no entry in the status counts as not usable, just like one whose entry is not
  // OK.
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

void Server::handleCompleteOnboarding(Request& req, Response& res) {
  // The completed mark travels in the same update as the names and engine choices below.
  store::Settings change{{"onboarding_completed", "true"}};
  store::SectorList sectors;
  std::string starter_mode;
  try {
    const base::Json body = decodeBody(req);
    const base::Json* obj = objectBody(body);
    for (const char* key : {"bot_name", "owner_name", "bot_avatar_preset", "bot_style", "ui_lang",
                            "ui_theme", "ai_provider", "api_base_url", "api_key", "api_model"}) {
      // Blank fields are left out of `change`, so the update does not carry them as empty texts.
      overwriteIfGiven(change, obj, key);
    }
    sectors = textListMember(obj, "sectors");
    starter_mode = base::TrimSpace(textMember(obj, "startermode"));
  } catch (const BodyError& e) {
    writeErr(res, 400, e.what());
    return;
  }
  // A missing or blank mode reaches the workspace set-up as "keep".
  if (starter_mode.empty()) starter_mode = "keep";

  store::Settings settings;
  try {
    settings = store::UpdateSettings(store_, change);
    // The owner of the starter tasks is the name now stored (this body's
    // when it gave one).
    store::InitializeWorkspace(store_, starter_mode, sectors, settings["owner_name"]);
  } catch (const std::exception& e) {
    writeErr(res, 500, e.what());
    return;
  }
  try {
    // Read again after the workspace set-up, so the reply reflects settings as they stand now. If
    // the read throws, the assignment does not happen and `settings` keeps its earlier value.
    settings = store::GetSettings(store_);
  } catch (const std::exception&) {
    // The settings just written stand in for a failed read.
  }

  base::Json answer{{"engine", engineStatusJson(settings)}};
  addFreshLists(store_, answer, {"memories"});
  answer["ok"] = true;
  addFreshLists(store_, answer, {"recentUpdates", "reminders", "sectors"});
  // Masked, so an API key given in this very request is not echoed in the reply.
  answer["settings"] = maskSettings(settings);
  addFreshLists(store_, answer, {"stats", "tasks"});
  writeJSON(res, 200, answer);
}

void Server::handleExport(Request& /*req*/, Response& res) {
  try {
    // The backup is built before writeJSON is entered, so a failed export leaves the reply
    // untouched for the 500 below.
    writeJSON(res, 200, store::ExportBackup(store_));
  } catch (const std::exception& e) {
    writeErr(res, 500, e.what());
  }
}

void Server::handleResetSeed(Request& /*req*/, Response& res) {
  std::vector<store::Task> tasks;
  try {
    // The reset hands back the tasks, which go into the reply without another read; the other
    // lists are fetched after it and so describe the reset store.
    tasks = store::ResetToSeed(store_);
  } catch (const std::exception& e) {
    writeErr(res, 500, e.what());
    return;
  }
  base::Json answer;
  addFreshLists(store_, answer, {"projects", "recentUpdates", "sectors", "stats"});
  answer["tasks"] = ListJson(tasks);
  writeJSON(res, 200, answer);
}

}  // namespace orvi::server
