/*
 * Saves an app record, copies it to the agent tool's registry and, on request, probes it and
 * stores the outcome. Only the save itself must succeed: SaveBuiltInApp returns a mirror failure
 * as text and a failed probe as part of the result. Each step works on the record the store gave
 * back, not on the caller's.
 */
#include "mcpapps/app_save.h"

#include "mcpapps/secrets.h"
#include "mcpclient/registry_mirror.h"
#include "mcpclient/stdio_transport.h"
#include "store/mcp_apps.h"
#include "store/settings.h"
#include "store/store.h"

namespace orvi::mcpapps {

std::string NormalizePermission(std::string_view permission) {
  return permission == "read_write" ? "read_write" : "read_only";
}

std::string ProbeStatus(const mcpclient::ProbeResult& probe) {
  return probe.OK ? "ok" : "error";
}

std::string MirrorToAgy(store::Store& store, const store::MCPApp& app) {
  std::string agy_bin;
  try {
    agy_bin = store::Setting(store::GetSettings(store), "agy_bin");
  } catch (const store::StoreError&) {
    // Without the settings the default program is tried; a failure shows.
  }
  try {
    mcpclient::SyncAgyMCP(agy_bin, app);
    // Only mirror errors become text; other exceptions pass through to the caller.
    return "";
  } catch (const mcpclient::AgyMirrorError& e) {
    return e.what();
  }
}

std::optional<store::MCPApp> RecordProbe(store::Store& store, std::string_view id,
                                         const mcpclient::ProbeResult& probe) {
  store::MCPProbeOutcome outcome;
  outcome.Status = ProbeStatus(probe);
  outcome.Error = probe.Error;
  outcome.ServerInfo = probe.ServerInfo;
  outcome.Instructions = probe.Instructions;
  // A probe without a tool list is recorded with an empty one.
  outcome.Tools = probe.Tools.value_or(std::vector<store::MCPTool>{});
  try {
    return store::UpdateMCPAppProbe(store, id, outcome);
  } catch (const store::StoreError&) {
    // The answer then shows the app as saved; the next test records again.
    return std::nullopt;
  }
}

SavedApp SaveBuiltInApp(store::Store& store, const mcpclient::CallContext& ctx,
                        const store::MCPApp& record, ProbeAfterSave probe,
                        const std::vector<std::string>& secrets) {
  SavedApp saved;
  saved.App = store::UpsertMCPApp(store, record);
  saved.SyncError = MirrorToAgy(store, saved.App);
  if (probe == ProbeAfterSave::Yes) {
    mcpclient::ProbeResult result = mcpclient::ProbeStdio(ctx, saved.App);
    // Masking comes before RecordProbe, so the stored error and the returned one are both masked.
    result.Error = MaskSecrets(result.Error, secrets);
    // Without an updated record, saved.App stays as the upsert returned it, while the probe result
    // is still handed back below.
    if (std::optional<store::MCPApp> updated = RecordProbe(store, saved.App.ID, result)) {
      saved.App = std::move(*updated);
    }
    saved.Probe = std::move(result);
  }
  return saved;
}

}  // namespace orvi::mcpapps
