#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "channels/types.h"

namespace orvi::channels::telegram {

// The Bot API as the channel uses it. Every address holds the bot token, so
// every error text made here has the token masked.

// A Bot API call failed; what() is the finished, masked text.
class TelegramError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// Where calls go: the normalised base and the token.
struct BotEndpoint {
  std::string base;
  std::string token;
};

// The bot's own account, as getMe names it.
struct BotIdentity {
  std::int64_t id = 0;
  std::string username;
  std::string first_name;
};

// "<base>/bot<token>/<method>".
std::string MethodUrl(const BotEndpoint& bot, std::string_view method);

// `text` with the endpoint's token masked.
std::string MaskedFor(const BotEndpoint& bot, std::string text);

// Checks the token with getMe. Throws TelegramError with the text the owner
// sees (unreachable, an unreadable reply, or the token refused).
BotIdentity VerifyToken(const base::HttpClient& http, const BotEndpoint& bot,
                        const CallContext& ctx);

// POSTs `body` as JSON to `method` and returns the reply's bytes (at most
// 2 MiB). Throws TelegramError: the transport's failure, the reply's
// `description` when it says `ok` false, else "Telegram API HTTP <status>"
// for a status of 400 or more.
std::string CallMethod(const base::HttpClient& http, const BotEndpoint& bot,
                       std::string_view method, const base::Json& body, const CallContext& ctx);

// The id of the message a sendMessage reply names; 0 when it names none.
std::int64_t SentMessageID(std::string_view reply);

// A received file by its id: getFile for its path, then the file itself.
// Throws TelegramError: that of CallMethod, no path in the reply, "HTTP
// <status>" for a refused download, or a file larger than
// kMaxAttachmentBytes, which is never cut short but refused whole.
std::string DownloadFile(const base::HttpClient& http, const BotEndpoint& bot,
                         const std::string& file_id, const CallContext& ctx);

// ---- getUpdates and what it delivers ----

struct TgUser {
  std::int64_t id = 0;
  bool is_bot = false;
  std::string username;
  std::string first_name;
};

struct TgChat {
  std::int64_t id = 0;
  std::string type;  // "private" marks a one-to-one chat
};

// A voice note or an audio file.
struct TgVoice {
  std::string file_id;
  std::string mime_type;
  std::int64_t file_size = 0;
};

struct TgPhotoSize {
  std::string file_id;
  std::int64_t file_size = 0;
  int width = 0;
};

struct TgDocument {
  std::string file_id;
  std::string file_name;
  std::string mime_type;
  std::int64_t file_size = 0;
};

struct TgMessage {
  std::int64_t message_id = 0;
  std::optional<TgUser> from;
  TgChat chat;
  std::string text;
  std::string caption;
  std::optional<TgVoice> voice;
  std::optional<TgVoice> audio;
  std::vector<TgPhotoSize> photo;
  std::optional<TgDocument> document;
};

struct TgCallbackQuery {
  std::string id;
  std::optional<TgUser> from;
  std::optional<TgMessage> message;
  std::string data;
};

struct TgUpdate {
  std::int64_t update_id = 0;
  std::optional<TgMessage> message;
  std::optional<TgCallbackQuery> callback_query;
};

// A getUpdates reply.
struct UpdatesReply {
  bool ok = false;
  std::string description;
  std::vector<TgUpdate> result;
};

// "<base>/bot<token>/getUpdates?offset=N&timeout=S", the offset only when
// above 0.
std::string UpdatesUrl(const BotEndpoint& bot, std::int64_t offset, int timeout_seconds);

// The reply decoded; std::nullopt when it is not JSON of that shape.
std::optional<UpdatesReply> DecodeUpdatesReply(std::string_view body);

}  // namespace orvi::channels::telegram
