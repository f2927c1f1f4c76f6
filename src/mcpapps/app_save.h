#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcpclient/protocol.h"
#include "store/records.h"

namespace orvi::store {
class Store;
}

namespace orvi::mcpapps {

// What every change of an MCP app shares: the mirror into the agent tool's
// own registry and the probe recorded on the app. Any thread; the store is
// borrowed for the call.

// A saved app with what followed the save.
struct SavedApp {
  store::MCPApp App;  // as stored, with the probe's outcome when it was recorded
  std::optional<mcpclient::ProbeResult> Probe;
  std::string SyncError;  // why the mirror failed; "" when it did not
};

// A built-in app's permission: exactly "read_write" stays; anything else
// is "read_only".
std::string NormalizePermission(std::string_view permission);

// The probe status an app records: "ok" or "error".
std::string ProbeStatus(const mcpclient::ProbeResult& probe);

// Mirrors the app into the agent tool's registry (mcpclient::SyncAgyMCP with
// the setting agy_bin). Gives the error's text, "" on success. Never throws
// for a failed mirror.
std::string MirrorToAgy(store::Store& store, const store::MCPApp& app);

// Records the probe on the app of that id; the updated app, or none when no
// app has the id or the store failed (the caller then shows what it has).
std::optional<store::MCPApp> RecordProbe(store::Store& store, std::string_view id,
                                         const mcpclient::ProbeResult& probe);

// Whether a built-in app is probed after it is saved.
enum class ProbeAfterSave { No, Yes };

// Saves a built-in app's record (store::UpsertMCPApp, whose refusal is thrown
// as it is), mirrors it, and with ProbeAfterSave::Yes probes it through its
// command under `ctx` and records the outcome. `secrets` are hidden in the
// probe's error before it is kept or given.
SavedApp SaveBuiltInApp(store::Store& store, const mcpclient::CallContext& ctx,
                        const store::MCPApp& record, ProbeAfterSave probe,
                        const std::vector<std::string>& secrets = {});

}  // namespace orvi::mcpapps
