// The QR login: a code to scan, then its status until WeChat confirms it.
#include <cctype>

#include "base/http_client.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "channels/web_address.h"
#include "channels/wechat/wechat_account.h"
#include "channels/wechat/wechat_ilink.h"
#include "channels/wechat/wechat_qr.h"

namespace orvi::channels {
namespace {

constexpr std::size_t kMaxLoginReply = 512 * 1024;
// Fresh codes shown after the first one expired; the next expiry ends the
// login.
constexpr int kMaxExpiries = 3;

std::string textOf(const base::Json& object, std::string_view key) {
  const base::Json* v = base::FindMember(object, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// A redirect names a host ("host" or "host:port"), nothing more.
bool isPlainHost(const std::string& host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    const bool ok = std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Gives the parsed reply only when it names a "qrcode". On failure the status, the error and the
// end of the loop are already recorded, so the caller has only to return.
std::optional<base::Json> WechatAccount::fetchQRCode(std::stop_token stop, std::uint64_t gen) {
  base::HttpRequest req;
  {
    std::lock_guard lock(mu_);
    req.url = baseURLLocked() + "/ilink/bot/get_bot_qrcode?bot_type=3";
  }
  AddILinkHeaders(req.headers);
  req.deadline = base::SteadyClock::now() + env_.timings.qr_fetch_timeout;
  req.stop = std::move(stop);
  req.max_body = kMaxLoginReply;
  std::string error;
  try {
    const base::HttpResponse resp = base::HttpClient(env_.timings.general_timeout).Send(req);
    std::optional<base::Json> reply = base::TryParse(resp.body);
    if (resp.status >= 400) {
      error = "获取二维码失败 HTTP " + std::to_string(resp.status) + ": " +
              ClipForError(resp.body, 180);
    } else if (!reply || textOf(*reply, "qrcode").empty()) {
      error = "解析二维码响应失败: " + ClipForError(resp.body, 180);
    } else {
      return reply;
    }
  } catch (const base::HttpError& e) {
    error = e.what();
  }
  // One lock for all three changes, so a reader holding it cannot see the error status without its
  // text.
  std::lock_guard lock(mu_);
  status_ = "error";
  last_error_ = error;
  endLoopLocked(gen);
  return std::nullopt;
}

void WechatAccount::setQRContent(const std::string& content) {
  std::string image;
  try {
    // Drawn before the lock is taken, as it needs nothing of the account's state.
    image = QRCodeDataURL(content);
  } catch (const QRCodeError&) {
    // Shown without a picture; the address is still there to open.
  }
  std::lock_guard lock(mu_);
  status_ = "scanning";
  qr_ = {{"image", image}, {"url", content}, {"expires_in_s", 480}};
  last_error_.clear();
}

// Shows a code and asks for its status until the login is confirmed, stopped or given up. True
// means that the token is stored and run may go on to poll; false ends run.
bool WechatAccount::loginWithQR(std::stop_token stop, std::uint64_t gen) {
  std::optional<base::Json> code = fetchQRCode(stop, gen);
  if (!code) return false;
  setQRContent(textOf(*code, "qrcode_img_content"));
  std::string qrcode = textOf(*code, "qrcode");
  int expiries = 0;
  const WechatTimings& t = env_.timings;

  while (!stop.stop_requested()) {
    base::HttpRequest req;
    {
      std::lock_guard lock(mu_);
      // The address is read anew each round, so a redirect takes effect with the next request.
      req.url = baseURLLocked() + "/ilink/bot/get_qrcode_status?qrcode=" + QueryEscape(qrcode);
    }
    AddILinkHeaders(req.headers);
    req.deadline = base::SteadyClock::now() + t.qr_status_timeout;
    req.stop = stop;
    req.max_body = kMaxLoginReply;
    base::HttpResponse resp;
    try {
      resp = base::HttpClient().Send(req);
    } catch (const base::HttpError& e) {
      // A stop can surface as an HTTP error too, so it is checked before any retry.
      if (stop.stop_requested()) return false;
      // A time-out has already used up its waiting time and is retried at once. Other errors may
      // come back immediately and need the pause.
      if (e.kind() == base::HttpError::Kind::TimedOut) continue;
      if (!wait(stop, t.after_failed_status)) return false;
      continue;
    }
    std::optional<base::Json> reply = base::TryParse(resp.body);
    if (!reply || !reply->is_object()) {
      if (!wait(stop, t.after_bad_status)) return false;
      continue;
    }
    const std::string status = textOf(*reply, "status");
    if (status == "wait" || status == "scaned") {
      if (!wait(stop, t.after_wait_status)) return false;
    } else if (status == "scaned_but_redirect") {
      const std::string host = base::TrimSpace(textOf(*reply, "redirect_host"));
      // Any other value leaves the address as it was.
      if (isPlainHost(host)) {
        std::lock_guard lock(mu_);
        store_.base_url = "https://" + host;  // saved with the next write of the store
      }
    } else if (status == "expired") {
      // Expiries one to three each bring a new code; the fourth makes the count 4, above 3, and
      // ends the login. At most four codes are shown in one login.
      if (++expiries > kMaxExpiries) {
        std::lock_guard lock(mu_);
        status_ = "expired";
        qr_ = nullptr;
        last_error_ = "二维码已过期，请重新点击生成";
        endLoopLocked(gen);
        return false;
      }
      code = fetchQRCode(stop, gen);
      if (!code) return false;
      setQRContent(textOf(*code, "qrcode_img_content"));
      // Without this the loop would go on asking about the expired code.
      qrcode = textOf(*code, "qrcode");
    } else if (status == "confirmed") {
      const std::string token = textOf(*reply, "bot_token");
      const std::string bot = textOf(*reply, "ilink_bot_id");
      if (token.empty() || bot.empty()) return false;
      const std::string base_url = base::TrimSpace(textOf(*reply, "baseurl"));
      // Held to the end of the branch, so the token, the ids and the "connected" status appear
      // together to other threads.
      std::lock_guard lock(mu_);
      store_.bot_token = token;
      store_.account_id = bot;
      store_.user_id = textOf(*reply, "ilink_user_id");
      // Only a web address; anything else would be a way to send the token
      // elsewhere.
      if (IsWebAddress(base_url)) store_.base_url = base_url;
      // Also writes a host taken over from an earlier redirect, unless "baseurl" has just replaced
      // it.
      saveStoreLocked();
      qr_ = nullptr;
      status_ = "connected";
      // A value other than 0 makes poll treat later time-outs as a lost connection, not as a first
      // one still pending.
      connected_at_ = base::UnixMillis(base::Now());
      last_error_.clear();
      return true;
    } else {
      if (!wait(stop, t.after_other_status)) return false;
    }
  }
  return false;
}

}  // namespace orvi::channels
