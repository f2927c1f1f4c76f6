/*
 * Turns the channel's settings and push state into JSON and reads both back from their files.
 * LoadConfig takes the stored file when it decodes and otherwise builds the settings from the
 * environment; both ways pass through NormalizeTelegramAPIBase, so the loaded base has no trailing
 * slash. The encoders only build the JSON and leave the writing to their caller.
 */
#include "channels/telegram/telegram_config.h"

#include <optional>

#include "base/text.h"
#include "channels/channel_files.h"
#include "channels/config_text.h"
#include "channels/json_fields.h"
#include "channels/lifecycle.h"

namespace orvi::channels::telegram {
namespace {

// One field that throws FieldError discards the whole record, so the caller gets a full
// configuration or none, not a half-filled one.
std::optional<TelegramConfig> decodeConfig(const base::Json& value) {
  try {
    const base::Json& object = ObjectRecord(value);
    TelegramConfig config;
    config.bot_token = TextField(object, "bot_token");
    config.api_base = TextField(object, "api_base");
    config.allowed_user_ids = TextListField(object, "allowed_user_ids");
    config.bot_username = TextField(object, "bot_username");
    config.bot_id = IntField(object, "bot_id");
    config.enabled = BoolField(object, "enabled");
    return config;
  } catch (const FieldError&) {
    return std::nullopt;
  }
}

// Leaves bot_username and bot_id at their defaults, since the environment supplies neither. An
// unset base becomes the public one.
TelegramConfig configFromEnvironment() {
  TelegramConfig config;
  config.bot_token = base::TrimSpace(EnvText("TELEGRAM_BOT_TOKEN"));
  config.allowed_user_ids = ParseCSVStrings(base::TrimSpace(EnvText("TELEGRAM_ALLOWED_USER_IDS")));
  config.api_base = NormalizeTelegramAPIBase(EnvText("TELEGRAM_API_BASE"));
  config.enabled = !config.bot_token.empty();
  return config;
}

}  // namespace

std::string NormalizeTelegramAPIBase(std::string_view base) {
  std::string trimmed = base::TrimSpace(base);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return trimmed.empty() ? std::string(kPublicAPIBase) : trimmed;
}

base::Json EncodeConfig(const TelegramConfig& config) {
  base::Json out = base::Json::object();
  out["bot_token"] = config.bot_token;
  if (!config.api_base.empty()) out["api_base"] = config.api_base;
  if (!config.allowed_user_ids.empty()) out["allowed_user_ids"] = config.allowed_user_ids;
  if (!config.bot_username.empty()) out["bot_username"] = config.bot_username;
  if (config.bot_id != 0) out["bot_id"] = config.bot_id;
  out["enabled"] = config.enabled;
  return out;
}

base::Json EncodePushState(const TelegramPushState& state) {
  return {{"last_chat_id", state.last_chat_id},
          {"last_user_id", state.last_user_id},
          {"last_offset", state.last_offset},
          {"updated_at", state.updated_at}};
}

TelegramConfig LoadConfig(const std::string& path) {
  // A file that decodes wins as a whole. Even with an empty token in it, nothing is filled in from
  // the environment.
  if (std::optional<base::Json> stored = ReadChannelFile(path)) {
    if (std::optional<TelegramConfig> config = decodeConfig(*stored)) {
      config->api_base = NormalizeTelegramAPIBase(config->api_base);
      return *config;
    }
  }
  return configFromEnvironment();
}

TelegramPushState LoadPushState(const std::string& path) {
  std::optional<base::Json> stored = ReadChannelFile(path);
  if (!stored) return {};
  // As with the configuration, one bad field drops the entire state, including an offset that was
  // already read.
  try {
    const base::Json& object = ObjectRecord(*stored);
    TelegramPushState state;
    state.last_chat_id = IntField(object, "last_chat_id");
    state.last_user_id = TextField(object, "last_user_id");
    state.last_offset = IntField(object, "last_offset");
    state.updated_at = TextField(object, "updated_at");
    return state;
  } catch (const FieldError&) {
    return {};
  }
}

}  // namespace orvi::channels::telegram
