/*
 * Builds the health reply from several store reads and status helpers. Settings, statistics,
 * mounts, projects and apps are read in separate try blocks, so a failure in one does not stop the
 * next. The members are gathered in a map and then moved into one JSON object.
 */
#include <map>
#include <optional>

#include "server/bootstrap.h"
#include "server/records_sources.h"
#include "server/reply.h"
#include "server/server.h"
#include "store/mcp_apps.h"
#include "store/mounts_store.h"
#include "store/projects.h"
#include "store/sectors.h"
#include "store/store.h"
#include "store/tasks.h"

namespace orvi::server {

// Answers 200 whenever the process serves requests (the command line's
// health probe relies on it): every failed read leaves its member empty or
// null, and nothing here waits for a tool probe.
void Server::handleHealth(Request& /*req*/, Response& res) {
  // Stays at its defaults when the read fails; the asr and engine members are then worked out from
  // those.
  store::Settings settings;
  try {
    settings = store::GetSettings(store_);
  } catch (const std::exception&) {
  }
  base::Json stats = nullptr;
  base::Json mounts = base::Json::array();
  base::Json projects = base::Json::array();
  base::Json apps = base::Json::array();
  try {
    stats = store::ToJson(store::GetStats(store_));
  } catch (const std::exception&) {
  }
  try {
    mounts = ListJson(store::ListMounts(store_));
  } catch (const std::exception&) {
  }
  try {
    projects = ListJson(store::ListProjects(store_, "all"));
  } catch (const std::exception&) {
  }
  try {
    apps = MaskedAppsJson(store::ListMCPApps(store_));
  } catch (const std::exception&) {
  }

  // A std::map iterates in key order, so the members enter `record` alphabetically, "app" first
  // and "version" last, whatever the order of the assignments.
  std::map<std::string, base::Json> m;
  m["ok"] = true;
  m["app"] = "orvi";
  m["version"] = version_;
  m["dbPath"] = store_.DBPath();
  m["sectors"] = store::GetSectors(store_);
  m["projects"] = std::move(projects);
  m["stats"] = std::move(stats);
  m["mounts"] = std::move(mounts);
  m["mcpApps"] = std::move(apps);
  m["bridge"] = bridgeStatusJson(bridge_);
  m["autostart"] = autostartStatusJson();
  m["asr"] = asrStatusJson(settings);
  m["engine"] = engine_status_.Get(settings);
  base::Json record = base::Json::object();
  for (auto& [key, value] : m) record[key] = std::move(value);
  writeJSON(res, 200, record);
}

}  // namespace orvi::server
