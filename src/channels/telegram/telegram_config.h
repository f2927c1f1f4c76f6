#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orvi::channels::telegram {

// The Telegram channel's two files under "bridge-data/telegram" and the
// address rules of the Bot API.

// The public Bot API, used when no base is configured.
inline constexpr std::string_view kPublicAPIBase = "https://api.telegram.org";

// "config.json".
struct TelegramConfig {
  std::string bot_token;
  std::string api_base;                       // the Bot API base address
  std::vector<std::string> allowed_user_ids;  // decimal Telegram user ids
  std::string bot_username;                   // from getMe
  std::int64_t bot_id = 0;                    // from getMe
  bool enabled = false;                       // start the channel with the hub

  bool operator==(const TelegramConfig&) const = default;
};

// "state.json": where pushes go and where polling resumes.
struct TelegramPushState {
  std::int64_t last_chat_id = 0;  // the last private chat with an allowed sender; 0: none
  std::string last_user_id;       // that sender's id in decimal
  std::int64_t last_offset = 0;   // the next getUpdates offset; 0: none
  std::string updated_at;         // when the push target last changed

  bool operator==(const TelegramPushState&) const = default;
};

// Trimmed, without trailing "/"; the public base when that leaves nothing.
std::string NormalizeTelegramAPIBase(std::string_view base);

// The file forms: keys in their order, `api_base`, `allowed_user_ids`,
// `bot_username` and `bot_id` left out when empty or 0.
base::Json EncodeConfig(const TelegramConfig& config);
base::Json EncodePushState(const TelegramPushState& state);

// The configuration in `path` with its base normalised; when the file is
// missing or not a configuration, the one the environment gives
// (TELEGRAM_BOT_TOKEN, TELEGRAM_ALLOWED_USER_IDS, TELEGRAM_API_BASE; enabled
// when it names a token). Writes nothing.
TelegramConfig LoadConfig(const std::string& path);

// The push state in `path`; all zero or empty when it is missing or broken.
TelegramPushState LoadPushState(const std::string& path);

}  // namespace orvi::channels::telegram
