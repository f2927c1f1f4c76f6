/*
 * Builds Bot API requests for a bot's endpoint, sends them through the given HTTP client and
 * decodes the replies into plain structs. Two styles of reading are in use: strict field readers
 * raise FieldError, which is caught before it leaves the public functions, while CallMethod and
 * SentMessageID probe members by hand and tolerate odd shapes. Calls that go out turn transport
 * errors and refusals into TelegramError, masking outside text because the token is part of the
 * address. A download makes two calls in turn, getFile through CallMethod and then the file
 * itself. Updates are split: one function makes the address, another decodes the body, and the
 * sending lies with the caller.
 */
#include "channels/telegram/bot_api.h"

#include "channels/json_fields.h"
#include "channels/lifecycle.h"

namespace orvi::channels::telegram {
namespace {

// 1024 * 1024 is 1048576 bytes, or 1 MiB; other method calls get twice that.
constexpr std::size_t kMeReplyLimit = 1024 * 1024;
constexpr std::size_t kCallReplyLimit = 2 * 1024 * 1024;

// Copies the deadline and stop of `ctx` into the request but sets no body limit, so each caller
// sets max_body itself before sending. Both requests of a download take the same `ctx`, so they
// share one deadline.
base::HttpRequest request(std::string method, std::string url, const CallContext& ctx) {
  base::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.deadline = ctx.deadline;
  req.stop = ctx.stop;
  return req;
}

TgUser decodeUser(const base::Json& value) {
  const base::Json& o = ObjectRecord(value);
  return {IntField(o, "id"), BoolField(o, "is_bot"), TextField(o, "username"),
          TextField(o, "first_name")};
}

// An absent member gives std::nullopt, but a present one that `decode` rejects throws FieldError
// through here, so a malformed record is never mistaken for a missing one.
template <typename T, typename Decode>
std::optional<T> optionalRecord(const base::Json& object, std::string_view name, Decode decode) {
  const base::Json* member = AnyField(object, name);
  if (member == nullptr) return std::nullopt;
  return decode(*member);
}

TgVoice decodeVoice(const base::Json& value) {
  const base::Json& o = ObjectRecord(value);
  return {TextField(o, "file_id"), TextField(o, "mime_type"), IntField(o, "file_size")};
}

TgMessage decodeMessage(const base::Json& value) {
  const base::Json& o = ObjectRecord(value);
  TgMessage m;
  m.message_id = IntField(o, "message_id");
  m.from = optionalRecord<TgUser>(o, "from", decodeUser);
  // Without a chat member the message keeps the defaults, id 0 and an empty type, and decoding
  // goes on.
  if (const base::Json* chat = AnyField(o, "chat")) {
    const base::Json& c = ObjectRecord(*chat);
    m.chat = {IntField(c, "id"), TextField(c, "type")};
  }
  m.text = TextField(o, "text");
  m.caption = TextField(o, "caption");
  m.voice = optionalRecord<TgVoice>(o, "voice", decodeVoice);
  m.audio = optionalRecord<TgVoice>(o, "audio", decodeVoice);
  if (const base::Json* photo = AnyField(o, "photo")) {
    // A photo member of another type rejects the message, and with it the whole reply being
    // decoded.
    if (!photo->is_array()) throw FieldError("photo is not a list");
    for (const base::Json& size : *photo) {
      const base::Json& s = ObjectRecord(size);
      m.photo.push_back({TextField(s, "file_id"), IntField(s, "file_size"),
                         static_cast<int>(IntField(s, "width"))});
    }
  }
  m.document = optionalRecord<TgDocument>(o, "document", [](const base::Json& d) {
    const base::Json& r = ObjectRecord(d);
    return TgDocument{TextField(r, "file_id"), TextField(r, "file_name"), TextField(r, "mime_type"),
                      IntField(r, "file_size")};
  });
  return m;
}

TgCallbackQuery decodeCallback(const base::Json& value) {
  const base::Json& o = ObjectRecord(value);
  TgCallbackQuery q;
  q.id = TextField(o, "id");
  q.from = optionalRecord<TgUser>(o, "from", decodeUser);
  // The message under the pressed button goes through the same decoder as an ordinary one, so a
  // bad field in it fails the callback too.
  q.message = optionalRecord<TgMessage>(o, "message", decodeMessage);
  q.data = TextField(o, "data");
  return q;
}

}  // namespace

// Joins the parts as they are: `bot.base` must already be normalised, without a trailing slash.
// The result contains the token and must be masked before it is shown.
std::string MethodUrl(const BotEndpoint& bot, std::string_view method) {
  return bot.base + "/bot" + bot.token + "/" + std::string(method);
}

std::string MaskedFor(const BotEndpoint& bot, std::string text) {
  return MaskSecrets(std::move(text), {bot.token});
}

BotIdentity VerifyToken(const base::HttpClient& http, const BotEndpoint& bot,
                        const CallContext& ctx) {
  base::HttpRequest req = request("GET", MethodUrl(bot, "getMe"), ctx);
  req.max_body = kMeReplyLimit;
  base::HttpResponse res;
  try {
    res = http.Send(req);
  } catch (const base::HttpError& e) {
    // The transport's text may quote the address, and so the token.
    throw TelegramError(MaskedFor(
        bot, std::string("Telegram API 网络不可达（国内网络可能需要代理或自定义 API Base）：") +
                 e.what()));
  }
  // Declared outside the try because the verdict is reached after decoding: `ok` alone decides,
  // and the HTTP status serves only as text when there is no description.
  bool ok = false;
  std::string description;
  BotIdentity me;
  try {
    const std::optional<base::Json> reply = base::TryParse(res.body);
    if (!reply) throw FieldError("not JSON");
    const base::Json& o = ObjectRecord(*reply);
    ok = BoolField(o, "ok");
    description = TextField(o, "description");
    if (const base::Json* result = AnyField(o, "result")) {
      const base::Json& r = ObjectRecord(*result);
      me = {IntField(r, "id"), TextField(r, "username"), TextField(r, "first_name")};
    }
  } catch (const FieldError&) {
    // The reply's own text is left out here, so there is nothing to mask.
    throw TelegramError("Telegram getMe 响应解析失败（HTTP " + std::to_string(res.status) + "）");
  }
  if (ok) return me;
  if (description.empty()) description = "HTTP " + std::to_string(res.status);
  throw TelegramError(MaskedFor(bot, "Telegram Bot Token 校验失败：" + description));
}

std::string CallMethod(const base::HttpClient& http, const BotEndpoint& bot,
                       std::string_view method, const base::Json& body, const CallContext& ctx) {
  base::HttpRequest req = request("POST", MethodUrl(bot, method), ctx);
  req.headers.Set("Content-Type", "application/json");
  req.body = base::Dump(body);
  req.max_body = kCallReplyLimit;
  base::HttpResponse res;
  try {
    res = http.Send(req);
  } catch (const base::HttpError& e) {
    throw TelegramError(MaskedFor(bot, e.what()));
  }
  // The body is looked at before the status, so a refusal sent with status 400 and a description
  // gives that description, not just the number. A body that is not JSON, or whose `ok` is missing
  // or not a boolean, falls through to the status check.
  if (const std::optional<base::Json> reply = base::TryParse(res.body)) {
    const base::Json* ok = reply->is_object() ? base::FindMember(*reply, "ok") : nullptr;
    if (ok != nullptr && ok->is_boolean() && !ok->get<bool>()) {
      const base::Json* description = base::FindMember(*reply, "description");
      if (description != nullptr && description->is_string() &&
          !description->get<std::string>().empty()) {
        throw TelegramError(MaskedFor(bot, description->get<std::string>()));
      }
      // Refused without a reason: the status is all there is to say.
      throw TelegramError("Telegram API HTTP " + std::to_string(res.status));
    }
  }
  if (res.status >= 400) throw TelegramError("Telegram API HTTP " + std::to_string(res.status));
  return res.body;
}

// Never throws for an unexpected shape: {"result":{"message_id":42}} gives 42, while a missing
// result or the string "42" gives 0. The message has been sent by then, so an unreadable id need
// not count as a failed send.
std::int64_t SentMessageID(std::string_view reply) {
  const std::optional<base::Json> decoded = base::TryParse(reply);
  if (!decoded || !decoded->is_object()) return 0;
  const base::Json* result = base::FindMember(*decoded, "result");
  if (result == nullptr || !result->is_object()) return 0;
  const base::Json* id = base::FindMember(*result, "message_id");
  return id != nullptr && id->is_number_integer() ? id->get<std::int64_t>() : 0;
}

std::string DownloadFile(const base::HttpClient& http, const BotEndpoint& bot,
                         const std::string& file_id, const CallContext& ctx) {
  const std::string reply = CallMethod(http, bot, "getFile", {{"file_id", file_id}}, ctx);
  std::string path;
  std::int64_t size = 0;
  try {
    const std::optional<base::Json> decoded = base::TryParse(reply);
    if (decoded) {
      if (const base::Json* result = AnyField(ObjectRecord(*decoded), "result")) {
        path = TextField(ObjectRecord(*result), "file_path");
        // Read after the path, so a bad size can fail when `path` is already set; the handler
        // clears it and the download is refused as having no path.
        size = IntField(*result, "file_size");
      }
    }
  } catch (const FieldError&) {
    path.clear();
  }
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  // Leading slashes are gone by now, so a path of "/" alone counts as none.
  if (path.empty()) throw TelegramError("无法获取 Telegram 文件路径");
  // One text for both size checks: the size getFile reports, and the cut body of a download whose
  // reported size was absent or too low.
  const std::string too_big =
      "文件超过 " + std::to_string(kMaxAttachmentBytes / (1024 * 1024)) + " MiB，未下载";
  // Told in advance: nothing of it is fetched.
  if (size > static_cast<std::int64_t>(kMaxAttachmentBytes)) throw TelegramError(too_big);

  // Files lie under /file/bot<token>/, not under a method address, so MethodUrl does not fit. With
  // the leading slashes stripped, "/voice/a.oga" and "voice/a.oga" give the same address.
  base::HttpRequest req = request("GET", bot.base + "/file/bot" + bot.token + "/" + path, ctx);
  req.max_body = kMaxAttachmentBytes;
  base::HttpResponse res;
  try {
    res = http.Send(req);
  } catch (const base::HttpError& e) {
    throw TelegramError(MaskedFor(bot, e.what()));
  }
  // Checked before the cut, so an oversized error page is reported by its status and not as a file
  // that is too big.
  if (res.status >= 400) throw TelegramError("HTTP " + std::to_string(res.status));
  // A file cut at the limit would reach the owner's inbox as a broken one.
  if (res.body_cut) throw TelegramError(too_big);
  // A member of a local is not moved implicitly on return; without std::move the whole file would
  // be copied.
  return std::move(res.body);
}

// Offset 101 with a timeout of 50 gives "offset=101&timeout=50"; offset 0 gives "timeout=50"
// alone.
std::string UpdatesUrl(const BotEndpoint& bot, std::int64_t offset, int timeout_seconds) {
  std::string query;
  if (offset > 0) query = "offset=" + std::to_string(offset) + "&";
  query += "timeout=" + std::to_string(timeout_seconds);
  return MethodUrl(bot, "getUpdates") + "?" + query;
}

// All or nothing: one malformed update discards the whole batch. A well-formed refusal is still a
// value, with `ok` false and its description, so callers must check `ok` as well as the optional.
std::optional<UpdatesReply> DecodeUpdatesReply(std::string_view body) {
  const std::optional<base::Json> reply = base::TryParse(body);
  if (!reply) return std::nullopt;
  try {
    const base::Json& o = ObjectRecord(*reply);
    UpdatesReply out;
    out.ok = BoolField(o, "ok");
    out.description = TextField(o, "description");
    if (const base::Json* result = AnyField(o, "result")) {
      if (!result->is_array()) throw FieldError("result is not a list");
      for (const base::Json& item : *result) {
        const base::Json& u = ObjectRecord(item);
        TgUpdate update;
        update.update_id = IntField(u, "update_id");
        update.message = optionalRecord<TgMessage>(u, "message", decodeMessage);
        update.callback_query =
            optionalRecord<TgCallbackQuery>(u, "callback_query", decodeCallback);
        out.result.push_back(std::move(update));
      }
    }
    return out;
  } catch (const FieldError&) {
    return std::nullopt;
  }
}

}  // namespace orvi::channels::telegram
