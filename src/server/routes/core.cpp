#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asr/asr.h"
#include "base/size_hint.h"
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
#include "store/settings.h"
#include "store/store.h"
#include "store/tasks.h"

namespace orvi::server {

// The health record's members that depend on the database alone, written
// once per change of it: the projects with their counts, the sectors and
// the stats.
struct HealthStoreText {
  std::string projects;
  std::string sectors;
  std::string stats;
};

namespace {

enum class OnFailure { Throw, Blank };

// With OnFailure::Throw a failed read throws, so that a failure is never
// kept; with Blank its member is left empty (the projects) or null (the
// stats), as the health record promises.
HealthStoreText healthStoreText(store::Store& store, OnFailure on_failure) {
  HealthStoreText t;
  {
    base::JsonText out(t.projects, base::JsonText::Markup::Escape);
    std::vector<store::Project> projects;
    try {
      projects = store::ListProjects(store, "all");
    } catch (const std::exception&) {
      if (on_failure == OnFailure::Throw) throw;
    }
    WriteList(out, projects);
  }
  {
    base::JsonText out(t.sectors, base::JsonText::Markup::Escape);
    out.BeginArray();
    for (const std::string& sector : store::GetSectors(store)) out.String(sector);
    out.EndArray();
  }
  base::JsonText out(t.stats, base::JsonText::Markup::Escape);
  try {
    store::WriteJson(out, store::GetStats(store));
  } catch (const std::exception&) {
    if (on_failure == OnFailure::Throw) throw;
    // Null tells the reader the counts are unknown; the probe still passes.
    out.Null();
  }
  return t;
}

// Answers 200 whenever the process serves requests (the command line's
// health probe relies on it): every failed read leaves its member empty or
// null, and nothing here waits for a tool probe. What comes from the
// database alone is kept between its changes, so a probe costs about the
// same on any board.
void handleHealth(Services& s, Request& /*req*/, Response& res) {
  // The reads below look at whether the database changed once, together.
  const store::Store::StampScope one_look(s.store);
  std::shared_ptr<const HealthStoreText> kept;
  try {
    kept = s.health_text.Share(s.store, [&] { return healthStoreText(s.store, OnFailure::Throw); });
  } catch (const std::exception&) {
    kept = std::make_shared<const HealthStoreText>(healthStoreText(s.store, OnFailure::Blank));
  }
  const auto mounts = orEmpty([&] { return store::ListMounts(s.store); });
  const auto apps = orEmpty([&] { return store::ListMCPApps(s.store); });
  // Only the settings the speech status reads; the engine's, all of them,
  // only when its status is refreshed.
  const store::Settings asr_settings =
      orEmpty([&] { return store::GetSettingsOf(s.store, asr::kStatusSettings); });
  const std::shared_ptr<const std::string> engine =
      s.engine_status.Text([&] { return orEmpty([&] { return store::GetSettings(s.store); }); });

  static base::SizeHint size_hint;
  std::string body = size_hint.Buffer();
  base::JsonText out(body, base::JsonText::Markup::Escape);
  // The members go out in byte order of their keys, as a map lists them.
  out.BeginObject();
  out.Key("app");
  out.String("orvi");
  out.Key("asr");
  out.Value(asrStatusJson(asr_settings));
  out.Key("autostart");
  out.Value(autostartStatusJson());
  out.Key("bridge");
  out.Value(bridgeStatusJson(s.bridge));
  out.Key("dbPath");
  out.String(s.store.DBPath());
  out.Key("engine");
  out.Raw(*engine);
  out.Key("mcpApps");
  WriteMaskedApps(out, apps);
  out.Key("mounts");
  WriteList(out, mounts);
  out.Key("ok");
  out.Bool(true);
  out.Key("projects");
  out.Raw(kept->projects);
  out.Key("sectors");
  out.Raw(kept->sectors);
  out.Key("stats");
  out.Raw(kept->stats);
  out.Key("version");
  out.String(s.version);
  out.EndObject();
  size_hint.Keep(body.size());
  writeJSONText(res, 200, std::move(body));
}

void handleBootstrap(Services& s, Request& /*req*/, Response& res) {
  // The tasks are written straight from the store, as they are read.
  const BootstrapSources sources = [&] {
    const store::Store::StampScope one_look(s.store);
    return ReadBootstrapSources(s.store, Tasks::Leave);
  }();
  BootstrapExtras extras;
  extras.version = s.version;
  extras.db_path = s.store.DBPath();
  extras.bridge = bridgeStatusJson(s.bridge);
  extras.autostart = autostartStatusJson();
  extras.engine = engineStatusJson(sources.settings);
  static base::SizeHint size_hint;
  std::string body = size_hint.Buffer();
  base::JsonText out(body, base::JsonText::Markup::Escape);
  // The tasks go out from the text kept of them, not a copy.
  std::vector<base::JsonText::Splice> splices;
  out.SpliceInto(splices);
  WriteBootstrapRecord(out, sources, extras, &s.store);
  size_hint.Keep(body.size());
  writeJSONText(res, 200, std::move(body), std::move(splices));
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
