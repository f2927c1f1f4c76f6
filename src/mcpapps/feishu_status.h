#pragma once

#include <optional>

#include "base/json.h"
#include "mcpapps/feishu_app.h"
#include "mcpapps/feishu_signin.h"
#include "store/settings.h"

namespace orvi::store {
class Store;
}

namespace orvi::mcpapps {

// The callback port a sign-in uses when it names none.
inline constexpr int kDefaultSignInPort = 3000;

// Whether a port may serve as the local callback port: 1024..65535.
bool UsableSignInPort(std::int64_t port);

// The setting feishu_mcp_oauth_port as a number; 3000 when it is not one or
// is not a usable port.
int StoredSignInPort(const store::Settings& settings);

// The status record of the Feishu app and its sign-in (20 members, in byte
// order of their names). `channel` is the Feishu channel's credentials, none
// when the service has no bridge. Reads the settings and the stored app; a
// failed read counts as nothing stored. Throws nothing.
base::Json FeishuSignInStatus(store::Store& store,
                              const std::optional<FeishuAppCredentials>& channel,
                              const SignInState& state);

}  // namespace orvi::mcpapps
