#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "channels/types.h"

namespace orvi::channels::slack {

// The Slack Web API as the channel uses it.

// A Web API call or a token check failed; what() is the finished text with
// every token masked.
class SlackError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// A token and the base it belongs to.
struct WebApiAuth {
  std::string token;
  std::string api_base;  // as configured; normalised here
};

// What auth.test says about the bot.
struct AuthTest {
  std::string team;
  std::string user;
  std::string user_id;
};

// "<normalised base>/<method>".
std::string MethodUrl(std::string_view api_base, std::string_view method);

// Whether a request to `url` may carry a Slack token: it lies under the
// configured base, or it is https to slack.com or a host under it.
bool TokenMayGoTo(std::string_view url, std::string_view api_base);

// Whether a Socket Mode address may be dialled: wss, or ws to a loopback
// host (a stand-in on this machine).
bool SocketAddressAllowed(std::string_view url);

// POSTs `body` as JSON with the token as bearer and returns the reply's bytes
// (at most 2 MiB); Slack's `ok` is the caller's to read. Throws SlackError:
// the transport's failure, "Slack API HTTP <status>" for a status of 400 or
// more, or a refusal when `url` may not carry the token.
std::string SlackPost(const base::HttpClient& http, std::string_view url, const WebApiAuth& auth,
                      const base::Json& body, const CallContext& ctx);

// A Socket Mode address from apps.connections.open with the app token.
// Throws SlackError with the text the owner sees.
std::string OpenSocketURL(const base::HttpClient& http, const WebApiAuth& app,
                          const CallContext& ctx);

// Checks the bot token with auth.test and then the app token by opening a
// socket address. Throws SlackError with the text the owner sees.
struct VerifiedTokens {
  AuthTest auth;
  std::string socket_url;
};
VerifiedTokens VerifyTokens(const base::HttpClient& http, const WebApiAuth& bot,
                            const WebApiAuth& app, const CallContext& ctx);

// chat.postMessage with `body` ({channel, text, ...}) and the bot token;
// the new message's ts. Throws SlackError: that of SlackPost, or Slack's
// error code when the reply is not ok.
std::string PostMessage(const base::HttpClient& http, const WebApiAuth& bot, const base::Json& body,
                        const CallContext& ctx);

// chat.update with `body` ({channel, ts, text, ...}) and the bot token.
// Throws SlackError as PostMessage.
void UpdateMessage(const base::HttpClient& http, const WebApiAuth& bot, const base::Json& body,
                   const CallContext& ctx);

// A private file of a message, fetched with the bot token. Throws
// SlackError: refused when `url` may not carry the token (TokenMayGoTo),
// the transport's failure, "HTTP <status>" for a status of 400 or more, or a
// file larger than kMaxAttachmentBytes, which is never cut short but
// refused whole.
std::string DownloadSlackFile(const base::HttpClient& http, std::string_view url,
                              const WebApiAuth& bot, const CallContext& ctx);

}  // namespace orvi::channels::slack
