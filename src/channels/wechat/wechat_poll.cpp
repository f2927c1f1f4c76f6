// The account's loop: the login when there is no token, then the long poll
// of "getupdates".
#include "base/http_client.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "channels/thread_set.h"
#include "channels/wechat/wechat_account.h"

namespace orvi::channels {
namespace {

using std::chrono::milliseconds;

// Consecutive time-outs after a connection before the status says so.
constexpr int kTimeoutsBeforeReconnecting = 5;
// Consecutive failures before the long wait.
constexpr int kFailuresBeforeLongWait = 3;
// Looked for in both "ret" and "errcode"; it ends the loop, where other codes lead to a retry.
constexpr long long kLoginExpired = -14;

// An absent or non-numeric member reads as 0, which poll takes as no error and no new hint. A
// fraction is cut off: 35000.7 gives 35000.
long long numberOf(const base::Json& object, std::string_view key) {
  const base::Json* v = base::FindMember(object, key);
  if (!v || !v->is_number()) return 0;
  return v->is_number_float() ? static_cast<long long>(v->get<double>()) : v->get<long long>();
}

std::string textOf(const base::Json& object, std::string_view key) {
  const base::Json* v = base::FindMember(object, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

long long nowMillis() {
  return base::UnixMillis(base::Now());
}

}  // namespace

// A stored token skips the QR login.
void WechatAccount::run(std::stop_token stop, std::uint64_t gen, bool had_token) {
  if (!had_token && !loginWithQR(stop, gen)) return;
  poll(stop, gen);
}

// Each round sends the stored cursor and sorts the outcome: a time-out is repeated at once, a
// failure or bad reply after a pause, an expired login ends the loop. Only a good reply clears
// both counters.
void WechatAccount::poll(std::stop_token stop, std::uint64_t gen) {
  const WechatTimings& t = env_.timings;
  milliseconds hint = t.first_poll_hint;
  int timeouts = 0;
  int failures = 0;
  while (!stop.stop_requested()) {
    std::string cursor;
    {
      std::lock_guard lock(mu_);
      cursor = store_.updates_buf;
    }
    const base::Json body = {{"get_updates_buf", cursor},
                             {"base_info", {{"channel_version", "2.1.7"}}}};
    std::string raw;
    std::optional<std::string> failure;
    bool timed_out = false;
    try {
      // The client waits longer than the server was said to hold the request: a hint of 35 s and
      // an extra of 10 s give 45 s. A quiet poll can then end with a reply, not a time-out.
      raw = postAuthed(stop, "ilink/bot/getupdates", body, hint + t.poll_extra);
    } catch (const base::HttpError& e) {
      timed_out = e.kind() == base::HttpError::Kind::TimedOut;
      failure = e.what();
    } catch (const WechatSendError& e) {
      failure = e.what();
    }
    // Checked before the outcome is recorded, so a request ended by a stop leaves no error behind.
    if (stop.stop_requested()) return;
    {
      std::lock_guard lock(mu_);
      last_poll_at_ = nowMillis();
    }
    if (timed_out) {
      ++timeouts;
      std::lock_guard lock(mu_);
      // Without a connection so far, the first time-out already shows an error. After one, five in
      // a row change nothing and the sixth sets "reconnecting".
      if (connected_at_ == 0) {
        last_error_ = "长轮询连接超时，正在重试…";
      } else if (timeouts > kTimeoutsBeforeReconnecting) {
        status_ = "reconnecting";
        last_error_ = "微信长轮询连续超时，正在重连确认…";
      }
      continue;
    }
    if (failure) {
      {
        std::lock_guard lock(mu_);
        last_error_ = *failure;
      }
      timeouts = 0;
      milliseconds pause = t.after_failure;
      // The third failure takes the long pause and restarts the count, so steady failures pause
      // short, short, long.
      if (++failures >= kFailuresBeforeLongWait) {
        pause = t.after_failures;
        failures = 0;
      }
      if (!wait(stop, pause)) return;
      continue;
    }
    std::optional<base::Json> reply = base::TryParse(raw);
    if (!reply || !reply->is_object()) {
      timeouts = 0;
      if (!wait(stop, t.after_bad_reply)) return;
      continue;
    }
    if (const long long ms = numberOf(*reply, "longpolling_timeout_ms"); ms > 0) {
      hint = milliseconds(ms);
    }
    const long long ret = numberOf(*reply, "ret");
    const long long errcode = numberOf(*reply, "errcode");
    if (ret == kLoginExpired || errcode == kLoginExpired) {
      std::lock_guard lock(mu_);
      status_ = "expired";
      // Saved without the token, so the account is not polled again with a dead login after a
      // restart. The conversation's context goes with it.
      store_.bot_token.clear();
      store_.context_token.clear();
      saveStoreLocked();
      last_error_ = "微信登录态已过期，请重新扫码绑定";
      endLoopLocked(gen);
      return;
    }
    if (ret != 0 || errcode != 0) {
      timeouts = 0;
      ++failures;
      if (!wait(stop, t.after_bad_reply)) return;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // Saved before the messages are handed on, so the next request continues from here even
      // after a restart. A reply without a cursor keeps the old one.
      if (const std::string next = textOf(*reply, "get_updates_buf"); !next.empty()) {
        store_.updates_buf = next;
        saveStoreLocked();
      }
      if (status_ != "connected") {
        status_ = "connected";
        if (connected_at_ == 0) connected_at_ = nowMillis();
      }
      last_error_.clear();
    }
    if (const base::Json* msgs = base::FindMember(*reply, "msgs")) acceptMessages(*msgs, stop);
    timeouts = 0;
    failures = 0;
  }
}

// Records each accepted message on the poll's thread, in order, then starts a thread for it.
// Handlers may therefore overlap, and answers may leave in another order.
void WechatAccount::acceptMessages(const base::Json& msgs, std::stop_token stop) {
  if (!msgs.is_array()) return;
  for (const base::Json& msg : msgs) {
    if (stop.stop_requested()) return;
    if (!msg.is_object()) continue;
    // The account's own sent messages come back as type 2; neither they nor
    // refused senders may set the owner or the conversation.
    const std::string from = base::TrimSpace(textOf(msg, "from_user_id"));
    if (numberOf(msg, "message_type") == 2 || !isAuthorizedSender(from)) {
      // Skipped messages are reported as handled too.
      if (env_.timings.on_handled) env_.timings.on_handled();
      continue;
    }
    {
      std::lock_guard lock(mu_);
      store_.last_event_at = nowMillis();
      // A message without a context keeps the stored one.
      if (const std::string ctx = textOf(msg, "context_token"); !ctx.empty()) {
        store_.context_token = ctx;
      }
      if (store_.user_id.empty()) store_.user_id = from;
      saveStoreLocked();
    }
    // The captured pointer keeps the account alive until the handler ends, and `msg` is copied
    // because the reply it belongs to is gone after this round. The thread listens to its own stop
    // token, not to the poll's.
    env_.threads->Start([self = shared_from_this(), msg](std::stop_token own) {
      try {
        self->handleInboundMessage(msg, own);
      } catch (...) {
        // Whatever handleInboundMessage lets through ends here, so on_handled is still called.
        base::LogCaught("wechat message");
      }
      if (self->env_.timings.on_handled) self->env_.timings.on_handled();
    });
  }
}

}  // namespace orvi::channels
