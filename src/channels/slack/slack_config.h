#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orvi::channels::slack {

// The Slack channel's two files under "bridge-data/slack" and the address
// rule of the Web API.

// The public Web API, used when no base is configured.
inline constexpr std::string_view kPublicAPIBase = "https://slack.com/api";

// "config.json".
struct SlackConfig {
  std::string bot_token;                      // Web API calls and file downloads
  std::string app_token;                      // apps.connections.open
  std::string api_base;                       // the Web API base address
  std::vector<std::string> allowed_user_ids;  // Slack user ids
  std::string team_name;                      // from auth.test: team
  std::string bot_user_id;                    // user_id
  std::string bot_name;                       // user
  bool enabled = false;                       // start the channel with the hub

  bool operator==(const SlackConfig&) const = default;
};

// "state.json": where pushes go.
struct SlackPushState {
  std::string last_channel_id;  // the direct-message conversation of the last allowed sender
  std::string last_user_id;     // that sender
  std::string updated_at;       // when the push target last changed

  bool operator==(const SlackPushState&) const = default;
};

// Trimmed, without trailing "/"; the public base when that leaves nothing.
std::string NormalizeSlackAPIBase(std::string_view base);

// The file forms: keys in their order, the optional ones left out when empty.
base::Json EncodeConfig(const SlackConfig& config);
base::Json EncodePushState(const SlackPushState& state);

// The configuration in `path` with its base normalised; when the file is
// missing or not a configuration, the one the environment gives
// (SLACK_BOT_TOKEN, SLACK_APP_TOKEN, SLACK_ALLOWED_USER_IDS, SLACK_API_BASE;
// enabled when both tokens are there). Writes nothing.
SlackConfig LoadConfig(const std::string& path);

// The push state in `path`; empty texts when it is missing or broken.
SlackPushState LoadPushState(const std::string& path);

}  // namespace orvi::channels::slack
