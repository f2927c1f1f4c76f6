/*
 * Assembles the JSON record that describes the Feishu app and its sign-in from the live sign-in
 * state, the stored settings, the stored app and the channel's credentials. The live state wins
 * where it has a value; the settings supply the status and the port where it has none. Store reads
 * that fail with orvi::Error become empty values, so the record can be built even then. The
 * channel's secret enters the record only as a yes or no.
 */
#include "mcpapps/feishu_status.h"

#include <charconv>
#include <map>
#include <string>

#include "base/text.h"
#include "mcpapps/server_command.h"
#include "store/mcp_apps.h"
#include "store/store.h"

namespace orvi::mcpapps {
namespace {

store::Settings settingsOrNone(store::Store& store) {
  try {
    return store::GetSettings(store);
  } catch (const orvi::Error&) {
    // The record then shows no sign-in; the next poll reads again.
    return {};
  }
}

std::optional<store::MCPApp> appOrNone(store::Store& store) {
  try {
    return store::GetMCPApp(store, kFeishuAppID);
  } catch (const orvi::Error&) {
    // As above: shown as not configured until a read succeeds.
    return std::nullopt;
  }
}

}  // namespace

bool UsableSignInPort(std::int64_t port) {
  return port >= 1024 && port <= 65535;
}

int StoredSignInPort(const store::Settings& settings) {
  const std::string text = store::TrimmedSetting(settings, "feishu_mcp_oauth_port");
  std::int64_t port = 0;
  // from_chars skips no leading blanks and stops at the first character that is no digit, so the
  // end check turns away "3000x" although 3000 was read. Empty text, a number that overflows, and
  // ports such as 80 or 70000 give the default too.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || !UsableSignInPort(port)) {
    return kDefaultSignInPort;
  }
  return static_cast<int>(port);
}

base::Json FeishuSignInStatus(store::Store& store,
                              const std::optional<FeishuAppCredentials>& channel,
                              const SignInState& state) {
  const store::Settings settings = settingsOrNone(store);
  const std::optional<store::MCPApp> app = appOrNone(store);
  const std::optional<std::string> npx = ResolveNpxBinary();
  const FeishuAppCredentials from_channel = channel.value_or(FeishuAppCredentials{});
  const FeishuArgs args = app ? ExtractFeishuArgs(app->Args) : FeishuArgs{};
  const std::string signed_in_at = store::TrimmedSetting(settings, "feishu_mcp_oauth_at");
  // Port 0 means that the state names no port yet; the stored one then stands in, so that
  // callbackUrl is still a complete address.
  const int port = state.Port != 0 ? state.Port : StoredSignInPort(settings);

  // The stored app's domain comes first, even when the channel has another one. The channel counts
  // only while no app is stored.
  std::string mcp_domain = "feishu";
  if (app) {
    mcp_domain = args.Domain;
  } else if (!from_channel.Domain.empty()) {
    mcp_domain = from_channel.Domain;
  }
  std::string status = state.Status;
  // With a blank live status, a stored sign-in time stands for a completed sign-in. The member
  // "authorized" looks at the stored time alone, so it can be true while the status is "error".
  if (status.empty()) status = signed_in_at.empty() ? "idle" : "authorized";

  // Built as a map, so that the members come in byte order of their names.
  std::map<std::string, base::Json> record = {
      {"hasChannelCreds", !from_channel.AppID.empty() && !from_channel.AppSecret.empty()},
      {"channelAppIdMasked", MaskFeishuAppID(from_channel.AppID)},
      {"channelDomain", channel ? from_channel.Domain : ""},
      {"npxAvailable", npx.has_value()},
      {"npxPath", npx.value_or("")},
      {"mcpConfigured", app.has_value()},
      {"mcpUseOAuth", args.OAuth},
      {"mcpUsesChannel", !args.AppID.empty() && args.AppID == from_channel.AppID},
      {"mcpAppIdMasked", MaskFeishuAppID(args.AppID)},
      {"mcpDomain", mcp_domain},
      {"mcpPermission", app && !app->Permission.empty() ? app->Permission : "read_only"},
      {"oauthRunning", state.Running},
      {"oauthStatus", status},
      {"authUrl", state.AuthURL},
      {"port", port},
      {"callbackUrl", CallbackURL(port)},
      {"authorized", !signed_in_at.empty()},
      {"authorizedAt", signed_in_at},
      {"authorizedAppId", store::TrimmedSetting(settings, "feishu_mcp_oauth_app_id")},
      {"lastError", state.LastError},
  };
  base::Json out = base::Json::object();
  for (auto& [key, value] : record) out[key] = std::move(value);
  return out;
}

}  // namespace orvi::mcpapps
