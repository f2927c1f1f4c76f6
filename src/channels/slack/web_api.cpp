#include "channels/slack/web_api.h"

#include <optional>

#include "base/text.h"
#include "channels/json_fields.h"
#include "channels/lifecycle.h"
#include "channels/slack/slack_config.h"
#include "channels/websocket_url.h"

namespace orvi::channels::slack {
namespace {

constexpr std::size_t kReplyLimit = 2 * 1024 * 1024;

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!base::StartsWith(host, "127.")) return false;
  for (char c : host) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

// The host of an https address, lower case; std::nullopt for anything else
// (another scheme, a user part).
std::optional<std::string> httpsHost(std::string_view url) {
  if (!base::StartsWith(base::AsciiLower(url.substr(0, 8)), "https://")) return std::nullopt;
  std::string_view authority = url.substr(8);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  return base::AsciiLower(authority);
}

// The members of a reply as a typed decoder reads them; an unreadable reply
// reads as not ok with no error code.
struct Reply {
  bool ok = false;
  std::string error;
  base::Json object;  // null when unreadable
};

Reply readReply(const std::string& bytes) {
  std::optional<base::Json> json = base::TryParse(bytes);
  if (!json) return {};
  try {
    const base::Json& o = ObjectRecord(*json);
    return {BoolField(o, "ok"), TextField(o, "error"), std::move(*json)};
  } catch (const FieldError&) {
    return {};
  }
}

std::string masked(std::string text, const WebApiAuth& a, const WebApiAuth& b = {}) {
  return MaskSecrets(std::move(text), {a.token, b.token});
}

// Sends `req` with the bearer token of `auth`, within the call's deadline and
// stop; a transport failure comes back as SlackError with the tokens masked.
base::HttpResponse sendWithToken(const base::HttpClient& http, base::HttpRequest req,
                                 const WebApiAuth& auth, const CallContext& ctx) {
  req.headers.Set("Authorization", "Bearer " + auth.token);
  req.deadline = ctx.deadline;
  req.stop = ctx.stop;
  try {
    return http.Send(req);
  } catch (const base::HttpError& e) {
    throw SlackError(masked(e.what(), auth));
  }
}

}  // namespace

std::string MethodUrl(std::string_view api_base, std::string_view method) {
  return NormalizeSlackAPIBase(api_base) + "/" + std::string(method);
}

bool TokenMayGoTo(std::string_view url, std::string_view api_base) {
  const std::string base = NormalizeSlackAPIBase(api_base);
  if (url == base || base::StartsWith(url, base + "/") || base::StartsWith(url, base + "?")) {
    return true;
  }
  const std::optional<std::string> host = httpsHost(url);
  return host && (*host == "slack.com" || base::EndsWith(*host, ".slack.com"));
}

bool SocketAddressAllowed(std::string_view url) {
  const std::optional<WebSocketAddress> address = parseWebSocketAddress(url);
  if (!address) return false;
  return address->secure || isLoopbackHost(base::AsciiLower(address->host));
}

std::string SlackPost(const base::HttpClient& http, std::string_view url, const WebApiAuth& auth,
                      const base::Json& body, const CallContext& ctx) {
  if (!TokenMayGoTo(url, auth.api_base)) {
    throw SlackError("Slack API 地址不在配置的 API Base 或 slack.com 之下，令牌不会发往该地址");
  }
  base::HttpRequest req;
  req.method = "POST";
  req.url = std::string(url);
  req.headers.Set("Content-Type", "application/json; charset=utf-8");
  req.body = base::Dump(body);
  req.max_body = kReplyLimit;
  const base::HttpResponse res = sendWithToken(http, std::move(req), auth, ctx);
  if (res.status >= 400) throw SlackError("Slack API HTTP " + std::to_string(res.status));
  return res.body;
}

namespace {

// Calls the message method `method` with the bot token; its reply, or
// SlackError when Slack did not accept the call.
Reply callMessageMethod(const base::HttpClient& http, const WebApiAuth& bot, const char* method,
                        const base::Json& body, const CallContext& ctx) {
  Reply reply = readReply(SlackPost(http, MethodUrl(bot.api_base, method), bot, body, ctx));
  if (!reply.ok) {
    // An unreadable reply has no code of Slack's to show.
    throw SlackError(masked(
        reply.error.empty() ? std::string("invalid ") + method + " response" : reply.error, bot));
  }
  return reply;
}

}  // namespace

std::string OpenSocketURL(const base::HttpClient& http, const WebApiAuth& app,
                          const CallContext& ctx) {
  std::string bytes;
  try {
    bytes = SlackPost(http, MethodUrl(app.api_base, "apps.connections.open"), app,
                      base::Json::object(), ctx);
  } catch (const SlackError& e) {
    throw SlackError(masked(std::string("Slack Socket Mode 握手失败：") + e.what(), app));
  }
  const Reply reply = readReply(bytes);
  std::string url;
  if (reply.ok) {
    try {
      url = base::TrimSpace(TextField(reply.object, "url"));
    } catch (const FieldError&) {
      url.clear();
    }
  }
  if (url.empty()) {
    const std::string why = reply.error.empty() ? "missing wss url" : reply.error;
    throw SlackError(masked("Slack App Token 无效或未开启 Socket Mode：" + why, app));
  }
  // The address carries a ticket for the app's events: never over a plain
  // connection to another machine.
  if (!SocketAddressAllowed(url)) throw SlackError("Slack Socket Mode 地址必须使用 wss://");
  return url;
}

VerifiedTokens VerifyTokens(const base::HttpClient& http, const WebApiAuth& bot,
                            const WebApiAuth& app, const CallContext& ctx) {
  std::string bytes;
  try {
    bytes = SlackPost(http, MethodUrl(bot.api_base, "auth.test"), bot, base::Json::object(), ctx);
  } catch (const SlackError& e) {
    throw SlackError(masked(std::string("Slack Bot Token 校验失败：") + e.what(), bot, app));
  }
  const Reply reply = readReply(bytes);
  AuthTest auth;
  bool readable = reply.ok;
  if (readable) {
    try {
      auth = {TextField(reply.object, "team"), TextField(reply.object, "user"),
              TextField(reply.object, "user_id")};
    } catch (const FieldError&) {
      readable = false;
    }
  }
  if (!readable) {
    const std::string why = reply.error.empty() ? "invalid auth.test response" : reply.error;
    throw SlackError(masked("Slack Bot Token 无效：" + why, bot, app));
  }
  return {auth, OpenSocketURL(http, app, ctx)};
}

std::string PostMessage(const base::HttpClient& http, const WebApiAuth& bot, const base::Json& body,
                        const CallContext& ctx) {
  const Reply reply = callMessageMethod(http, bot, "chat.postMessage", body, ctx);
  try {
    return TextField(reply.object, "ts");
  } catch (const FieldError&) {
    return "";
  }
}

void UpdateMessage(const base::HttpClient& http, const WebApiAuth& bot, const base::Json& body,
                   const CallContext& ctx) {
  (void)callMessageMethod(http, bot, "chat.update", body, ctx);
}

std::string DownloadSlackFile(const base::HttpClient& http, std::string_view url,
                              const WebApiAuth& bot, const CallContext& ctx) {
  // A file address comes inside the event; one that leads elsewhere gets
  // neither the token nor a request from this machine.
  if (!TokenMayGoTo(url, bot.api_base)) {
    throw SlackError("Slack 文件地址不在 slack.com 或配置的 API Base 之下，未下载");
  }
  base::HttpRequest req;
  req.url = std::string(url);
  req.max_body = kMaxAttachmentBytes;
  base::HttpResponse res = sendWithToken(http, std::move(req), bot, ctx);
  if (res.status >= 400) throw SlackError("HTTP " + std::to_string(res.status));
  // A file cut at the limit would reach the owner's inbox as a broken one.
  if (res.body_cut) {
    throw SlackError("文件超过 " + std::to_string(kMaxAttachmentBytes / (1024 * 1024)) +
                     " MiB，未下载");
  }
  return std::move(res.body);
}

}  // namespace orvi::channels::slack
