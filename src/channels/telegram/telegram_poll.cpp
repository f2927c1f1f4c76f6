#include <algorithm>
#include <charconv>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "channels/button_value.h"
#include "channels/config_text.h"
#include "channels/telegram/telegram_channel.h"

// The running side of the Telegram channel: the getUpdates loop, the
// allowlist with pairing, the received messages and button presses handed to
// the installed handlers, and pushes.

namespace orvi::channels::telegram {
namespace {

constexpr std::size_t kUpdatesReplyLimit = 4 * 1024 * 1024;
constexpr std::size_t kSeenUpdates = 600;
constexpr std::size_t kMaxTextRunes = 3900;

std::string removeAll(std::string text, const std::string& what) {
  if (what.empty()) return text;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
  return text;
}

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
      if (stop.stop_requested()) break;
      {
        std::lock_guard lock(mu_);
        if (currentLocked(gen)) {
          last_error_ = MaskedFor(bot, std::string("Telegram 轮询重试中：") + e.what());
        }
      }
      if (!options_.pause(delay, stop)) break;
      if (delay < options_.double_below) delay *= 2;
      continue;
    }

    std::optional<UpdatesReply> reply = DecodeUpdatesReply(res.body);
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
      highest = std::max(highest, update.update_id);
      if (!markUpdateSeen(update.update_id)) continue;
      if (update.callback_query) {
        workers_.Run("telegram: button", [this, gen, q = std::move(*update.callback_query)] {
          handleCallback(gen, q);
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
        push_.last_offset = highest + 1;
        savePushStateLocked();
      }
    }
  }
  std::lock_guard lock(mu_);
  if (gen_ == gen) {
    poll_cancel_.reset();
    if (stopped_) state_ = "idle";
  }
}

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
  std::lock_guard lock(mu_);
  std::vector<std::string> allowed = cfg_.allowed_user_ids;
  // Read at every message, so a change needs no restart.
  for (std::string& extra :
       ParseCSVStrings(base::TrimSpace(EnvText("TELEGRAM_ALLOWED_USER_IDS")))) {
    allowed.push_back(std::move(extra));
  }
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

void TelegramChannel::handleMessage(std::stop_token stop, std::uint64_t gen,
                                    const TgMessage& message) {
  if (!message.from || message.from->is_bot) return;
  const std::int64_t sender = message.from->id;
  std::string username;
  std::string lowered;
  InboundHandler handler;
  {
    std::lock_guard lock(mu_);
    username = base::TrimSpace(cfg_.bot_username);
    lowered = base::ToLower(username);
    handler = on_inbound_;
  }

  std::string text = base::TrimSpace(message.text);
  if (text.empty()) text = base::TrimSpace(message.caption);
  bool direct = message.chat.type == "private";
  if (!direct && !lowered.empty() && base::ToLower(text).find("@" + lowered) != std::string::npos) {
    text = base::TrimSpace(removeAll(removeAll(text, "@" + username), "@" + lowered));
    direct = true;
  }

  // A refused sender gets no answer at all.
  if (!isAuthorizedPeer(message.chat.type, sender, direct, Pairing::Allowed, gen)) return;

  if (base::StartsWith(text, "/start") || base::StartsWith(text, "/whoami")) {
    try {
      sendMessage({base::kNoDeadline, stop}, message.chat.id,
                  "Orvi 已就绪（本机私密助理）。\n你的 Telegram User ID：`" +
                      std::to_string(sender) +
                      "`\n直接发送文字、语音条、图片或文件即可操控本机待办、项目、记忆与日历。");
    } catch (const TelegramError&) {
      base::LogCaught("telegram: /start");
    }
    return;
  }

  {
    std::lock_guard lock(mu_);
    if (gen_ == gen) {
      if (message.chat.type == "private") {
        push_.last_chat_id = message.chat.id;
        push_.last_user_id = std::to_string(sender);
        push_.updated_at = base::NowISO();
        savePushStateLocked();
      }
      last_message_at_ = base::NowISO();
    }
  }
  if (!handler) return;

  InboundEvent event;
  event.Channel = "telegram";
  event.UserID = std::to_string(sender);
  event.PeerID = std::to_string(message.chat.id);
  event.InputMode = "text";
  event.Text = text;
  // FIXME: voice notes, audio, pictures and documents are downloaded into
  // the event here.
  if (base::TrimSpace(event.Text).empty() && event.AudioData.empty() && event.Attachments.empty()) {
    return;
  }

  // FIXME: a placeholder goes out first, and the handler's reply (with its
  // keyboard) or failure replaces it.
  try {
    (void)handler({DeadlineAfter(options_.handler_timeout), stop}, event);
  } catch (const std::exception& e) {
    std::lock_guard lock(mu_);
    base::LogLine("telegram: message", MaskSecrets(e.what(), {cfg_.bot_token}));
  }
}

void TelegramChannel::handleCallback(std::uint64_t gen, const TgCallbackQuery& query) {
  if (!query.from || query.from->is_bot) return;
  // FIXME: every early return below answers the press ("未授权的操作者",
  // "处理器未就绪", "无效操作", ...).
  if (!isAuthorizedPeer("private", query.from->id, true, Pairing::Refused, gen)) return;
  {
    std::lock_guard lock(seen_mu_);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(callbacks_seen_, [&](const auto& entry) {
      return now - entry.second >= options_.button_repeat_window;
    });
    if (!callbacks_seen_.emplace(query.id, now).second) return;
  }
  CardActionHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = on_card_action_;
  }
  if (!handler) return;

  const ButtonValue button = ParseButtonValue(query.data);
  if (button.problem != ButtonValue::Problem::None) return;

  // A fresh limit: the press is carried out even when the loop stops.
  try {
    (void)handler({DeadlineAfter(options_.button_timeout), {}}, button.action, button.message_id,
                  button.index);
  } catch (const std::exception& e) {
    base::LogLine("telegram: button", e.what());
  }
  // FIXME: the press is answered with its outcome and the message loses its
  // keyboard.
}

std::int64_t TelegramChannel::sendMessage(const CallContext& ctx, std::int64_t chat_id,
                                          const std::string& text) {
  BotEndpoint bot;
  {
    std::lock_guard lock(mu_);
    bot = endpointLocked();
  }
  if (base::TrimSpace(bot.token).empty()) throw TelegramError("Telegram Bot Token 未配置");
  const std::string reply =
      CallMethod(http_, bot, "sendMessage", {{"chat_id", chat_id}, {"text", text}}, ctx);
  const std::optional<base::Json> decoded = base::TryParse(reply);
  if (decoded && decoded->is_object()) {
    const base::Json* result = base::FindMember(*decoded, "result");
    if (result != nullptr && result->is_object()) {
      const base::Json* id = base::FindMember(*result, "message_id");
      if (id != nullptr && id->is_number_integer()) return id->get<std::int64_t>();
    }
  }
  return 0;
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
