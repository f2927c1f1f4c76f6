/*
 * Builds and sends an account's authenticated iLink POSTs. postAuthed takes the token and base
 * address from the store, sends with the account's lock released and returns the raw body, leaving
 * its JSON to the caller. sendTextWithContext wraps a text in a message and goes through
 * postAuthed, as the long poll does with a deadline of its own. A missing token or an HTTP status
 * from 400 up surfaces as WechatSendError, a transport failure as base::HttpError until
 * sendTextWithContext converts it.
 */
#include "channels/wechat/wechat_ilink.h"

#include <cstdint>

#include "base/base64.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "channels/wechat/wechat_account.h"

namespace orvi::channels {

void AddILinkHeaders(base::HttpHeaders& headers) {
  headers.Set("iLink-App-Id", "bot");
  headers.Set("iLink-App-ClientVersion", "131335");
}

std::string RandomWechatUIN() {
  const std::string bytes = base::RandomBytes(4);
  std::uint32_t n = 0;
  // Big-endian: bytes 0, 0, 1, 2 give 258, and the text "258" is encoded, not the four bytes. With
  // a signed char, a byte above 127 would set all the higher bits.
  for (unsigned char c : bytes) n = (n << 8) | c;
  return base::EncodeBase64(std::to_string(n));
}

std::string ClipForError(const std::string& text, std::size_t n) {
  return base::TruncateRunes(text, n);
}

std::string WechatAccount::postAuthed(std::stop_token stop, std::string_view path,
                                      const base::Json& body, std::chrono::milliseconds timeout) {
  std::string token;
  std::string base_url;
  {
    // Copied together, so the token and the address match; the lock ends before a request that may
    // last a whole long poll.
    std::lock_guard lock(mu_);
    token = base::TrimSpace(store_.bot_token);
    base_url = baseURLLocked();
  }
  if (token.empty()) throw WechatSendError("wechat botToken 缺失");
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);

  base::HttpRequest req;
  req.method = "POST";
  req.url = base_url + "/" + std::string(path);
  AddILinkHeaders(req.headers);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("AuthorizationType", "ilink_bot_token");
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("X-WECHAT-UIN", RandomWechatUIN());
  req.body = base::Dump(body);
  req.deadline = base::SteadyClock::now() + timeout;
  req.stop = std::move(stop);
  req.max_body = 4 * 1024 * 1024;
  // The long poll has no limit of its own client: the request's deadline
  // bounds it.
  const bool long_poll = path.find("getupdates") != std::string_view::npos;
  const base::HttpClient client(long_poll ? std::chrono::milliseconds(0)
                                          : env_.timings.general_timeout);
  const base::HttpResponse resp = client.Send(req);
  // A lower status returns the body even when its JSON reports an error; poll reads "ret" and
  // "errcode" itself.
  if (resp.status >= 400) {
    throw WechatSendError("iLink HTTP " + std::to_string(resp.status) + ": " +
                          ClipForError(resp.body, 200));
  }
  return resp.body;
}

void WechatAccount::sendTextWithContext(std::string_view text, std::string_view context_token,
                                        std::string_view to) {
  if (base::TrimSpace(context_token).empty()) {
    throw WechatSendError("微信尚无活跃会话 context_token，请先在微信给机器人发一条消息");
  }
  // A blank receiver means the account's owner as stored.
  std::string receiver = base::TrimSpace(to);
  if (receiver.empty()) {
    std::lock_guard lock(mu_);
    receiver = store_.user_id;
  }
  const std::string client_id =
      "orvi-weixin:" + std::to_string(base::UnixMillis(base::Now())) + "-" + base::RandomHex(4);
  const base::Json body = {
      {"msg",
       {{"from_user_id", ""},
        {"to_user_id", receiver},
        {"context_token", context_token},
        {"message_type", 2},
        {"message_state", 2},
        {"client_id", client_id},
        {"item_list", base::Json::array({{{"type", 1}, {"text_item", {{"text", text}}}}})}}},
      {"base_info", {{"channel_version", "2.1.7"}}}};
  try {
    // Not bound to any caller: a push or an answer is sent even while the
    // loop that received the message ends.
    postAuthed({}, "ilink/bot/sendmessage", body, env_.timings.send_timeout);
  } catch (const base::HttpError& e) {
    // Callers then meet a transport failure as the same type as a missing token or an HTTP error.
    throw WechatSendError(e.what());
  }
}

}  // namespace orvi::channels
