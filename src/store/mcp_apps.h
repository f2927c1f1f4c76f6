#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace orvi::store {

class Store;

// The registry of outside MCP apps (table mcp_apps), keyed by a lower-case
// slug that never changes. Every operation takes and gives plain values; the
// secret columns (key, headers, arguments, environment) are protected at
// rest, and one that cannot be decrypted reads as empty. Only Masked copies
// may leave the process.

// The app id a text gives: trimmed, lower-cased, every run of characters
// other than a-z, 0-9, "_" and "-" turned into one "-", "-" and "_" stripped
// from both ends, cut to 32 bytes. "GitHub Tools" gives "github-tools"; a
// name written only in Chinese characters gives "".
std::string NormalizeMCPID(std::string_view text);

// Every app, enabled ones first, then oldest first. Throws StoreError.
std::vector<MCPApp> ListMCPApps(Store& store);

// The app of the trimmed id; none for an empty or unknown id. Throws
// StoreError.
std::optional<MCPApp> GetMCPApp(Store& store, std::string_view id);

// Saves an app from its id (else its name), name, description, transport,
// URL, auth type and header, key, headers, command, args, env, permission and
// enabled flag, merged with the stored app of that id: a blank key and an
// empty environment keep the stored ones, a header or argument value "***"
// takes the stored value, headers not sent are removed. Values outside their
// sets become "http", "bearer", "read_only". The probe fields and creation
// time of a stored app stay. Returns the stored app. Throws orvi::Error with
// the refusal (id, URL, command), or StoreError "保存应用连接失败: <cause>" when
// the write (or the protection of a secret) fails.
MCPApp UpsertMCPApp(Store& store, const MCPApp& app);

// Records the outcome of a probe: the status as given, the trimmed texts,
// the tools and the time. None when no app has the id. Throws StoreError.
struct MCPProbeOutcome {
  std::string Status;
  std::string Error;
  std::string ServerInfo;
  std::string Instructions;
  std::vector<MCPTool> Tools;
};
std::optional<MCPApp> UpdateMCPAppProbe(Store& store, std::string_view id,
                                        const MCPProbeOutcome& outcome);

// None when no app has the id. Throws StoreError.
std::optional<MCPApp> SetMCPAppEnabled(Store& store, std::string_view id, bool enabled);

// Whether an app was deleted; an unknown id is no error. Throws StoreError.
bool DeleteMCPApp(Store& store, std::string_view id);

// The copy of an app the browser may see: no key (apiKeySet tells whether
// there is one), every non-blank header value and secret argument value
// "***", no environment but the names of its entries (envKeys, in byte
// order).
MCPApp Masked(const MCPApp& app);

}  // namespace orvi::store
