#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mcpapps/app_save.h"
#include "mcpapps/server_command.h"
#include "mcpclient/protocol.h"

namespace orvi::store {
class Store;
}

namespace orvi::mcpapps {

// The built-in Feishu/Lark app: one MCP app record, "feishu-mcp", that starts
// the outside server "@larksuiteoapi/lark-mcp" with the Feishu/Lark app's id
// and secret on its command line. The credentials come from the request, from
// the stored app or from the Feishu chat channel. Any thread.

inline constexpr std::string_view kFeishuAppID = "feishu-mcp";
// The open platform of Lark, passed after "-d" (Feishu's is the server's own
// default).
inline constexpr std::string_view kLarkBaseURL = "https://open.larksuite.com";

// A Feishu/Lark app's credentials. Domain is "feishu" or "lark".
struct FeishuAppCredentials {
  std::string AppID;
  std::string AppSecret;
  std::string Domain = "feishu";
};

// No usable app id or secret; what() is the text the owner sees.
class FeishuCredentialsError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// The installed lark-mcp, else npx with "-y @larksuiteoapi/lark-mcp".
ServerCommand ResolveFeishuMCPCommand();

// What a stored app's arguments say.
struct FeishuArgs {
  std::string AppID;
  std::string AppSecret;
  std::string Domain = "feishu";
  bool OAuth = false;  // the user sign-in ("--oauth") is used
};

// Reads "-a"/"--app-id", "-s"/"--app-secret", "-d"/"--domain" (Lark when its
// value holds "larksuite" in any case) and "--oauth", each trimmed.
FeishuArgs ExtractFeishuArgs(const std::vector<std::string>& args);

// `base` (the server command's own arguments), then "mcp", "-a", id, "-s",
// secret, "-t" with the default tool presets; for Lark "-d" and its open
// platform; "--oauth" with the user sign-in.
std::vector<std::string> BuildFeishuMCPArgs(const std::vector<std::string>& base,
                                            const FeishuAppCredentials& creds, bool oauth);

// More than 10 bytes: the first 6, "***", the last 4; 1 to 10: the first 3
// (all when fewer) and "***"; empty stays empty. Trimmed first.
std::string MaskFeishuAppID(std::string_view id);

// What a set-up or sign-in asks for.
struct FeishuCredsRequest {
  bool Reuse = false;  // take the channel's credentials as they are
  std::string AppID;
  std::string AppSecret;
  std::string Domain;
};

// The credentials to use: with Reuse the channel's; else the request's, with
// gaps filled from the stored app, then from the channel. A value holding the
// form's placeholder "填入" (or a secret "***") counts as missing. `channel`
// is none when the service has no bridge. Throws FeishuCredentialsError.
FeishuAppCredentials ResolveFeishuMCPCreds(store::Store& store,
                                           const std::optional<FeishuAppCredentials>& channel,
                                           const FeishuCredsRequest& request);

// How the app is saved.
struct FeishuAppSetup {
  FeishuAppCredentials Creds;
  std::string Permission;  // exactly "read_write", else read only
  bool OAuth = true;
  bool Enabled = true;
  ProbeAfterSave Probe = ProbeAfterSave::Yes;
};

// The app record a set-up saves.
store::MCPApp BuildFeishuMCPApp(const ServerCommand& command, const FeishuAppSetup& setup);

// Saves the Feishu app (a refusal of the store is thrown), mirrors it and
// probes it when asked; the app secret is hidden in the probe's error.
SavedApp UpsertAndSyncFeishuMCP(store::Store& store, const mcpclient::CallContext& ctx,
                                const ServerCommand& command, const FeishuAppSetup& setup);

}  // namespace orvi::mcpapps
