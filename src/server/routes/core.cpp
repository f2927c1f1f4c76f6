#include <map>
#include <string>

#include "server/bootstrap.h"
#include "server/event_stream.h"
#include "server/handler.h"
#include "server/records_sources.h"
#include "server/reply.h"
#include "server/routes/routes.h"
#include "server/services.h"
#include "store/mcp_apps.h"
#include "store/mounts_store.h"
#include "store/projects.h"
#include "store/sectors.h"
#include "store/store.h"
#include "store/tasks.h"

namespace orvi::server {
namespace {

// Answers 200 whenever the process serves requests (the command line's
// health probe relies on it): every failed read leaves its member empty or
// null, and nothing here waits for a tool probe.
void handleHealth(Services& s, Request& /*req*/, Response& res) {
  const store::Settings settings = orEmpty([&] { return store::GetSettings(s.store); });
  base::Json stats = nullptr;
  try {
    stats = store::ToJson(store::GetStats(s.store));
  } catch (const std::exception&) {
    // Null tells the reader the counts are unknown; the probe still passes.
  }

  std::map<std::string, base::Json> m;
  m["ok"] = true;
  m["app"] = "orvi";
  m["version"] = s.version;
  m["dbPath"] = s.store.DBPath();
  m["sectors"] = store::GetSectors(s.store);
  m["projects"] = ListJson(orEmpty([&] { return store::ListProjects(s.store, "all"); }));
  m["stats"] = std::move(stats);
  m["mounts"] = ListJson(orEmpty([&] { return store::ListMounts(s.store); }));
  m["mcpApps"] = MaskedAppsJson(orEmpty([&] { return store::ListMCPApps(s.store); }));
  m["bridge"] = bridgeStatusJson(s.bridge);
  m["autostart"] = autostartStatusJson();
  m["asr"] = asrStatusJson(settings);
  m["engine"] = s.engine_status.Get(settings);
  base::Json record = base::Json::object();
  for (auto& [key, value] : m) record[key] = std::move(value);
  writeJSON(res, 200, record);
}

void handleBootstrap(Services& s, Request& /*req*/, Response& res) {
  const BootstrapSources sources = ReadBootstrapSources(s.store);
  BootstrapExtras extras;
  extras.version = s.version;
  extras.db_path = s.store.DBPath();
  extras.bridge = bridgeStatusJson(s.bridge);
  extras.autostart = autostartStatusJson();
  extras.engine = engineStatusJson(sources.settings);
  writeJSON(res, 200, BootstrapRecord(sources, extras));
}

void handleEvents(Services& s, Request& req, Response& res) {
  ServeEventStream(*s.events, req, res);
}

}  // namespace

void RegisterCoreRoutes(Router& mux, Services& services) {
  AddRoute(mux, services, "GET /api/health", handleHealth);
  AddRoute(mux, services, "GET /api/bootstrap", handleBootstrap);
  AddRoute(mux, services, "GET /api/events", handleEvents);
}

}  // namespace orvi::server
