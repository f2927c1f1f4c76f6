/*
 * Asks Telegram for updates in a loop, hands each new one to a worker thread and stores the offset
 * for the next request. Each loop carries the generation it was started with and checks it under
 * mu_ before changing status or offset, so a replaced loop cannot overwrite its successor's state.
 * The worker threads call isAuthorizedPeer, which may store the first allowlist entry. SendText
 * runs apart from the loop but relies on the state and last chat kept for the channel.
 */
#include <algorithm>
#include <charconv>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "channels/config_text.h"
#include "channels/telegram/telegram_channel.h"

// The running side of the Telegram channel: the getUpdates loop, the
// allowlist with pairing, and pushes. What the loop receives is handled in
// telegram_messages.cpp.

namespace orvi::channels::telegram {
namespace {

constexpr std::size_t kUpdatesReplyLimit = 4 * 1024 * 1024;
constexpr std::size_t kSeenUpdates = 600;
constexpr std::size_t kMaxTextRunes = 3900;

// Accepts the text only when all of it is one number that fits: "-1001234" is taken, while "12a",
// "+5", an empty text and an overflowing number give nothing.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

void TelegramChannel::pollLoop(std::stop_token stop, std::uint64_t gen) {
  std::chrono::milliseconds delay = options_.first_retry;
  for (;;) {
    if (stop.stop_requested()) break;
    BotEndpoint bot;
    std::int64_t offset = 0;
    {
      std::lock_guard lock(mu_);
      if (!currentLocked(gen)) break;
      bot = endpointLocked();
      offset = push_.last_offset;
    }

    base::HttpRequest req;
    req.url = UpdatesUrl(bot, offset, options_.long_poll_seconds);
    req.stop = stop;
    req.max_body = kUpdatesReplyLimit;
    base::HttpResponse res;
    try {
      res = poll_http_.Send(req);
    } catch (const base::HttpError& e) {
      // A request that fails once a stop is requested ends the loop without leaving an error in
      // the status.
      if (stop.stop_requested()) break;
      {
        std::lock_guard lock(mu_);
        if (currentLocked(gen)) {
          last_error_ = MaskedFor(bot, std::string("Telegram 轮询重试中：") + e.what());
        }
      }
      if (!options_.pause(delay, stop)) break;
      // The wait just made is doubled for the next failure. With the defaults the waits are 2, 4,
      // 8 and 16 s, then stay at 16 s, since 16 is no longer below 15.
      if (delay < options_.double_below) delay *= 2;
      continue;
    }

    std::optional<UpdatesReply> reply = DecodeUpdatesReply(res.body);
    // A reply that cannot be decoded or is not ok sets state_ to "error", which makes SendText
    // refuse. A transport failure above changes only last_error_.
    if (!reply || !reply->ok) {
      std::string why = reply ? reply->description : "";
      if (why.empty()) why = "HTTP " + std::to_string(res.status);
      {
        std::lock_guard lock(mu_);
        if (currentLocked(gen)) {
          state_ = "error";
          last_error_ = MaskedFor(bot, "Telegram getUpdates 失败：" + why);
        }
      }
      if (!options_.pause(delay, stop)) break;
      // Unlike a transport failure, this leaves the delay as it is.
      continue;
    }

    delay = options_.first_retry;
    {
      std::lock_guard lock(mu_);
      if (currentLocked(gen)) {
        state_ = "connected";
        last_error_.clear();
      }
    }
    std::int64_t highest = 0;
    for (TgUpdate& update : reply->result) {
      // Counted before the duplicate check and for kinds not handled below, so these updates are
      // acknowledged as well and not sent again.
      highest = std::max(highest, update.update_id);
      if (!markUpdateSeen(update.update_id)) continue;
      if (update.callback_query) {
        // The update is moved into the task because the reply is gone by the next round. Running
        // it on a worker keeps a slow handler from holding up polling.
        workers_.Run("telegram: button", [this, stop, gen, q = std::move(*update.callback_query)] {
          handleCallback(stop, gen, q);
          if (options_.on_handled) options_.on_handled();
        });
      } else if (update.message) {
        workers_.Run("telegram: message", [this, stop, gen, m = std::move(*update.message)] {
          handleMessage(stop, gen, m);
          if (options_.on_handled) options_.on_handled();
        });
      }
    }
    if (highest > 0) {
      std::lock_guard lock(mu_);
      // A loop made stale meanwhile leaves the offset to the current one.
      if (currentLocked(gen) && push_.last_offset < highest + 1) {
        // Updates 41 and 42 give offset 43. It is stored once they are handed over, not when their
        // handling ends.
        push_.last_offset = highest + 1;
        savePushStateLocked();
      }
    }
  }
  std::lock_guard lock(mu_);
  loopEndedLocked(gen);
}

// Returns true the first time an id is seen. The set answers the lookup and the deque keeps
// arrival order, so the 601st id pushes out the oldest from both.
bool TelegramChannel::markUpdateSeen(std::int64_t update_id) {
  std::lock_guard lock(seen_mu_);
  if (!seen_ids_.insert(update_id).second) return false;
  seen_list_.push_back(update_id);
  if (seen_list_.size() > kSeenUpdates) {
    seen_ids_.erase(seen_list_.front());
    seen_list_.pop_front();
  }
  return true;
}

bool TelegramChannel::isAuthorizedPeer(const std::string& chat_type, std::int64_t sender,
                                       bool direct, Pairing pairing, std::uint64_t gen) {
  if (sender == 0) return false;
  // In groups only a mention of the bot counts.
  if (chat_type != "private" && !direct) return false;
  const std::string id = std::to_string(sender);
  // Held from reading the list to storing a pairing, so two first messages on different threads
  // take this step one after the other.
  std::lock_guard lock(mu_);
  std::vector<std::string> allowed = cfg_.allowed_user_ids;
  // Read at every message, so a change needs no restart.
  for (std::string& extra :
       ParseCSVStrings(base::TrimSpace(EnvText("TELEGRAM_ALLOWED_USER_IDS")))) {
    allowed.push_back(std::move(extra));
  }
  // One entry from either source is enough to rule out pairing. Ids are compared as decimal text.
  if (!allowed.empty()) return std::find(allowed.begin(), allowed.end(), id) != allowed.end();
  // No allowlist yet: the first private sender becomes its only entry, unless
  // someone has already been talking to the bot.
  if (pairing == Pairing::Allowed && chat_type == "private" && push_.last_chat_id == 0 &&
      push_.last_user_id.empty() && currentLocked(gen)) {
    TelegramConfig config = cfg_;
    config.allowed_user_ids = {id};
    saveConfigLocked(std::move(config));
    return true;
  }
  return false;
}

SendResult TelegramChannel::SendText(std::string_view chat_id, std::string_view text) {
  const std::string body = base::TrimSpace(text);
  auto failed = [](const std::string& why) -> SendResult {
    return {{"channel", "telegram"}, {"error", why}, {"ok", false}};
  };
  if (body.empty()) return failed("消息内容不能为空");
  std::string state;
  std::int64_t chat = 0;
  {
    std::lock_guard lock(mu_);
    state = state_;
    chat = push_.last_chat_id;
  }
  const std::string given = base::TrimSpace(chat_id);
  // A blank, unreadable or zero id keeps the last private chat chosen above.
  if (std::optional<std::int64_t> id = parseDecimal(given); id && *id != 0) chat = *id;
  if (state != "connected") return failed("Telegram 通道未连接");
  if (chat == 0) return failed("尚未记录 Telegram 会话，请先在 Telegram 私聊机器人发一条消息");
  try {
    sendMessage({DeadlineAfter(options_.send_timeout), {}}, chat,
                base::TruncateRunes(body, kMaxTextRunes));
  } catch (const TelegramError& e) {
    return failed(e.what());
  }
  return {{"channel", "telegram"}, {"chat_id", chat}, {"ok", true}};
}

}  // namespace orvi::channels::telegram
