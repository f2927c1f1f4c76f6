/*
 * Lists the app connections and saves, tests, switches and deletes them. A change goes to the
 * store first and then to the agent tool's own registry; when that second step fails, the store's
 * change stands, and the trouble is reported as syncError or, for a delete, logged. Apps are
 * masked before they are sent, and each change is answered with a newly read list. Save, switch
 * and delete build their answer first and then start the agent's reload.
 */
#include "store/mcp_apps.h"

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "mcpapps/app_save.h"
#include "mcpclient/client.h"
#include "mcpclient/registry_mirror.h"
#include "server/body.h"
#include "server/bootstrap.h"
#include "server/fresh_lists.h"
#include "server/handler.h"
#include "server/reply.h"
#include "server/routes/routes.h"
#include "server/services.h"
#include "store/settings.h"

namespace orvi::server {
namespace {

constexpr char kAppMissing[] = "应用连接不存在";

// Only trims the id. A blank one is not refused here but goes on to the store like any other.
std::string pathAppID(const Request& req) {
  return base::TrimSpace(req.PathValue("id"));
}

// The answer's app and, when given, its probe.
base::Json appAnswer(Services& s, const store::MCPApp& app, const std::string& sync_error,
                     const std::optional<mcpclient::ProbeResult>& probe, bool with_probe) {
  base::Json answer = {{"app", store::ToJson(store::Masked(app))},
                       {"mcpApps", freshMCPApps(s.store)}};
  // A null probe says that none was made this time; a missing member says that the call does not
  // probe at all, as with the switch.
  if (with_probe) answer["probe"] = probe ? mcpclient::ToJson(*probe) : base::Json(nullptr);
  answer["syncError"] = sync_error;
  return answer;
}

void handleListMCPApps(Services& s, Request& /*req*/, Response& res) {
  const std::vector<store::MCPApp> apps = orReply(500, [&] { return store::ListMCPApps(s.store); });
  writeJSON(res, 200, {{"mcpApps", MaskedAppsJson(apps)}});
}

void handleUpsertMCPApp(Services& s, Request& req, Response& res) {
  const ObjectBody body(req);
  const store::MCPApp record = body.Record<store::MCPApp>();
  const std::optional<bool> auto_probe = body.OptionalBool("autoprobe");
  // Either one is enough: a name without an id passes, and so does an id without a name.
  if (base::TrimSpace(record.ID).empty() && base::TrimSpace(record.Name).empty()) {
    throw ReplyError(400, "请填写应用名称与标识");
  }
  store::MCPApp saved = orReply(400, [&] { return store::UpsertMCPApp(s.store, record); });
  // Mirrors the record as the store returned it, not as the page sent it.
  const std::string sync_error = mcpapps::MirrorToAgy(s.store, saved);

  // An app started as a command is tested by the owner, never on save.
  std::optional<mcpclient::ProbeResult> probe;
  // With autoprobe left out, an "http" app is probed; with any other transport it is not, even
  // when autoprobe is true.
  if (saved.Transport == "http" && auto_probe.value_or(true)) {
    probe = mcpclient::ProbeHTTP({}, nullptr, saved);
    // RecordProbe gives back the record with the outcome in it. When it gives none, the record
    // saved above is answered, still with the probe beside it.
    if (std::optional<store::MCPApp> updated = mcpapps::RecordProbe(s.store, saved.ID, *probe)) {
      saved = std::move(*updated);
    }
  }
  base::Json answer = appAnswer(s, saved, sync_error, probe, true);
  s.reloadWarmAgyAsync();
  writeJSON(res, 200, answer);
}

void handleTestMCPApp(Services& s, Request& req, Response& res) {
  const std::string id = pathAppID(req);
  // A store that cannot be read gives 500, an unknown id 404; either way nothing is probed.
  const store::MCPApp app =
      requireFound(orReply(500, [&] { return store::GetMCPApp(s.store, id); }), kAppMissing);
  const mcpclient::ProbeResult probe = mcpclient::ProbeHTTP({}, nullptr, app);
  const std::optional<store::MCPApp> updated = mcpapps::RecordProbe(s.store, app.ID, probe);
  // The record loaded before the probe is mirrored, while the answer prefers the updated one and
  // falls back to this when there is none.
  const std::string sync_error = mcpapps::MirrorToAgy(s.store, app);
  // A test changes no tools the agent sees, so its conversation goes on.
  writeJSON(res, 200, appAnswer(s, updated.value_or(app), sync_error, probe, true));
}

void handleToggleMCPApp(Services& s, Request& req, Response& res) {
  const std::string id = pathAppID(req);
  // The body is read before the store is touched, so a body that cannot be read switches nothing.
  const bool enabled = ObjectBody(req).Bool("enabled");
  std::optional<store::MCPApp> changed;
  try {
    // Only an orvi::Error becomes the 404 below; any other exception leaves the handler.
    changed = store::SetMCPAppEnabled(s.store, id, enabled);
  } catch (const orvi::Error&) {
    // Answered as a missing app, as the page expects of a failed switch.
  }
  const store::MCPApp app = requireFound(std::move(changed), kAppMissing);
  const std::string sync_error = mcpapps::MirrorToAgy(s.store, app);
  base::Json answer = appAnswer(s, app, sync_error, std::nullopt, false);
  s.reloadWarmAgyAsync();
  writeJSON(res, 200, answer);
}

void handleDeleteMCPApp(Services& s, Request& req, Response& res) {
  const std::string id = pathAppID(req);
  // The store decides the outcome: on a failure (500) or an unknown id (404) the agent tool's
  // registry is not touched.
  requireFound(orReply(500, [&] { return store::DeleteMCPApp(s.store, id); }), kAppMissing);
  try {
    // Unreadable settings do not stop the removal, which then goes ahead without the stored
    // agy_bin.
    mcpclient::RemoveAgyMCP(
        store::Setting(orEmpty([&] { return store::GetSettings(s.store); }), "agy_bin"), id);
  } catch (const mcpclient::AgyMirrorError& e) {
    // The app is gone from the store; a stale entry in the agent tool's own
    // registry is what the owner would see there, so it is only logged.
    base::LogLine("mcp app delete", e.what());
  }
  base::Json answer = {{"deleted", true}, {"mcpApps", freshMCPApps(s.store)}};
  s.reloadWarmAgyAsync();
  writeJSON(res, 200, answer);
}

}  // namespace

void RegisterMCPAppRoutes(Router& mux, Services& services) {
  AddRoute(mux, services, "GET /api/mcp-apps", handleListMCPApps);
  AddRoute(mux, services, "POST /api/mcp-apps", handleUpsertMCPApp);
  AddRoute(mux, services, "POST /api/mcp-apps/{id}/test", handleTestMCPApp);
  AddRoute(mux, services, "PATCH /api/mcp-apps/{id}/toggle", handleToggleMCPApp);
  AddRoute(mux, services, "DELETE /api/mcp-apps/{id}", handleDeleteMCPApp);
}

}  // namespace orvi::server
