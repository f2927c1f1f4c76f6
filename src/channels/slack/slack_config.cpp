/*
 * Turns the channel's two JSON files into structs and back, without touching the disk for writing.
 * Loading is all or nothing: a stored configuration that decodes is used whole, and only otherwise
 * do the environment variables supply one. Both routes pass the API base through the same
 * normaliser, so callers of LoadConfig get a base that is not empty. The encoders only build JSON
 * for the caller to store.
 */
#include "channels/slack/slack_config.h"

#include <optional>

#include "base/text.h"
#include "channels/channel_files.h"
#include "channels/config_text.h"
#include "channels/json_fields.h"
#include "channels/lifecycle.h"

namespace orvi::channels::slack {
namespace {

std::optional<SlackConfig> decodeConfig(const base::Json& value) {
  try {
    const base::Json& object = ObjectRecord(value);
    SlackConfig config;
    config.bot_token = TextField(object, "bot_token");
    config.app_token = TextField(object, "app_token");
    config.api_base = TextField(object, "api_base");
    config.allowed_user_ids = TextListField(object, "allowed_user_ids");
    config.team_name = TextField(object, "team_name");
    config.bot_user_id = TextField(object, "bot_user_id");
    config.bot_name = TextField(object, "bot_name");
    config.enabled = BoolField(object, "enabled");
    return config;
  } catch (const FieldError&) {
    // One field that raises FieldError rejects the whole file, so a half-read configuration never
    // reaches LoadConfig.
    return std::nullopt;
  }
}

SlackConfig configFromEnvironment() {
  SlackConfig config;
  config.bot_token = base::TrimSpace(EnvText("SLACK_BOT_TOKEN"));
  config.app_token = base::TrimSpace(EnvText("SLACK_APP_TOKEN"));
  config.allowed_user_ids = ParseCSVStrings(base::TrimSpace(EnvText("SLACK_ALLOWED_USER_IDS")));
  config.api_base = NormalizeSlackAPIBase(EnvText("SLACK_API_BASE"));
  // Tested after trimming, so a token of blanks counts as absent and leaves the channel disabled.
  config.enabled = !config.bot_token.empty() && !config.app_token.empty();
  return config;
}

}  // namespace

std::string NormalizeSlackAPIBase(std::string_view base) {
  // Blanks go first because one after the final slash would hide it from the loop: "host/api// "
  // becomes "host/api", and " / " ends up empty and yields the public base.
  std::string trimmed = base::TrimSpace(base);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return trimmed.empty() ? std::string(kPublicAPIBase) : trimmed;
}

base::Json EncodeConfig(const SlackConfig& config) {
  base::Json out = base::Json::object();
  // Both tokens and enabled are written even when empty or false, unlike the optional keys.
  out["bot_token"] = config.bot_token;
  out["app_token"] = config.app_token;
  if (!config.api_base.empty()) out["api_base"] = config.api_base;
  if (!config.allowed_user_ids.empty()) out["allowed_user_ids"] = config.allowed_user_ids;
  if (!config.team_name.empty()) out["team_name"] = config.team_name;
  if (!config.bot_user_id.empty()) out["bot_user_id"] = config.bot_user_id;
  if (!config.bot_name.empty()) out["bot_name"] = config.bot_name;
  out["enabled"] = config.enabled;
  return out;
}

base::Json EncodePushState(const SlackPushState& state) {
  return {{"last_channel_id", state.last_channel_id},
          {"last_user_id", state.last_user_id},
          {"updated_at", state.updated_at}};
}

SlackConfig LoadConfig(const std::string& path) {
  if (std::optional<base::Json> stored = ReadChannelFile(path)) {
    // The environment is not merged in: a decoded file with empty tokens still wins over it.
    if (std::optional<SlackConfig> config = decodeConfig(*stored)) {
      config->api_base = NormalizeSlackAPIBase(config->api_base);
      return *config;
    }
  }
  return configFromEnvironment();
}

SlackPushState LoadPushState(const std::string& path) {
  std::optional<base::Json> stored = ReadChannelFile(path);
  if (!stored) return {};
  try {
    const base::Json& object = ObjectRecord(*stored);
    // Positional, so the order must match the fields of SlackPushState.
    return {TextField(object, "last_channel_id"), TextField(object, "last_user_id"),
            TextField(object, "updated_at")};
  } catch (const FieldError&) {
    return {};
  }
}

}  // namespace orvi::channels::slack
