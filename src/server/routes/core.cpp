#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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
// null, and nothing here waits for a tool probe. What comes from the store
// is kept there between changes, so a probe costs about the same on any
// board.
void handleHealth(Services& s, Request& /*req*/, Response& res) {
  // The reads below look at whether the database changed once, together.
  const store::Store::StampScope one_look(s.store);
  const store::Settings settings = orEmpty([&] { return store::GetSettings(s.store); });
  std::optional<store::Stats> stats;
  try {
    stats = store::GetStats(s.store);
  } catch (const std::exception&) {
    // Null tells the reader the counts are unknown; the probe still passes.
  }
  const store::SectorList sectors = store::GetSectors(s.store);
  const auto projects = orEmpty([&] { return store::ListProjects(s.store, "all"); });
  const auto mounts = orEmpty([&] { return store::ListMounts(s.store); });
  const auto apps = orEmpty([&] { return store::ListMCPApps(s.store); });

  std::string body;
  base::JsonText out(body, base::JsonText::Markup::Escape);
  // Listed as a map: the members go out in byte order of their keys.
  std::map<std::string_view, std::function<void()>> m;
  m["ok"] = [&] { out.Bool(true); };
  m["app"] = [&] { out.String("orvi"); };
  m["version"] = [&] { out.String(s.version); };
  m["dbPath"] = [&] { out.String(s.store.DBPath()); };
  m["sectors"] = [&] {
    out.BeginArray();
    for (const std::string& sector : sectors) out.String(sector);
    out.EndArray();
  };
  m["projects"] = [&] { WriteList(out, projects); };
  m["stats"] = [&] { stats ? store::WriteJson(out, *stats) : out.Null(); };
  m["mounts"] = [&] { WriteList(out, mounts); };
  m["mcpApps"] = [&] { WriteMaskedApps(out, apps); };
  m["bridge"] = [&] { out.Value(bridgeStatusJson(s.bridge)); };
  m["autostart"] = [&] { out.Value(autostartStatusJson()); };
  m["asr"] = [&] { out.Value(asrStatusJson(settings)); };
  m["engine"] = [&] { out.Value(s.engine_status.Get(settings)); };
  out.BeginObject();
  for (const auto& [key, write] : m) {
    out.Key(key);
    write();
  }
  out.EndObject();
  writeJSONText(res, 200, std::move(body));
}

void handleBootstrap(Services& s, Request& /*req*/, Response& res) {
  const BootstrapSources sources = [&] {
    const store::Store::StampScope one_look(s.store);
    return ReadBootstrapSources(s.store);
  }();
  BootstrapExtras extras;
  extras.version = s.version;
  extras.db_path = s.store.DBPath();
  extras.bridge = bridgeStatusJson(s.bridge);
  extras.autostart = autostartStatusJson();
  extras.engine = engineStatusJson(sources.settings);
  std::string body;
  base::JsonText out(body, base::JsonText::Markup::Escape);
  WriteBootstrapRecord(out, sources, extras);
  writeJSONText(res, 200, std::move(body));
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
