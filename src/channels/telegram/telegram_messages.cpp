/*
 * Carries one received update through to its result on a worker thread. A message passes the
 * sender check, updates the push target, has its files downloaded into an InboundEvent, and goes
 * to the inbound handler, whose reply replaces a placeholder sent beforehand. A button press
 * passes a stricter check and a repeat filter before the card-action handler runs, and its outcome
 * is written into the message that held the button. State shared with the poll loop is read or
 * changed in short locked blocks, and handlers and network calls run with the locks released.
 */
#include <string>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "channels/button_value.h"
#include "channels/telegram/keyboard.h"
#include "channels/telegram/telegram_channel.h"

// What the poll loop hands on: one received message up to the inbound
// handler and its answer, one button press up to the card-action handler,
// and the Bot API calls they make.

namespace orvi::channels::telegram {
namespace {

// Telegram refuses texts beyond 4096 characters.
constexpr std::size_t kMaxTextRunes = 3900;
// Bounds the error text shown in a button answer, which is a brief notice and not a chat message.
constexpr std::size_t kMaxFailureRunes = 120;

std::string removeAll(std::string text, const std::string& what) {
  // An empty search text would be found at every position and erase nothing, so the loop would not
  // end. The bot's name can be unknown, but the caller then skips the removal.
  if (what.empty()) return text;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
  return text;
}

// Trims before cutting, so surrounding blanks do not use up the limit.
std::string answerText(std::string_view text) {
  return base::TruncateRunes(base::TrimSpace(text), kMaxTextRunes);
}

}  // namespace

// Takes mu_ itself and returns a copy, so the callers in this file reach it with the lock released
// and the network call that follows holds no lock.
BotEndpoint TelegramChannel::endpoint() const {
  std::lock_guard lock(mu_);
  BotEndpoint bot = endpointLocked();
  if (base::TrimSpace(bot.token).empty()) throw TelegramError("Telegram Bot Token 未配置");
  return bot;
}

// Returns the id of the new message, which handleMessage keeps so that the answer can later
// replace the placeholder.
std::int64_t TelegramChannel::sendMessage(const CallContext& ctx, std::int64_t chat_id,
                                          const std::string& text,
                                          const std::optional<base::Json>& keyboard) {
  base::Json body = {{"chat_id", chat_id}, {"text", text}};
  if (keyboard) body["reply_markup"] = *keyboard;
  return SentMessageID(CallMethod(http_, endpoint(), "sendMessage", body, ctx));
}

void TelegramChannel::editMessage(const CallContext& ctx, std::int64_t chat_id,
                                  std::int64_t message_id, const std::string& text,
                                  const std::optional<base::Json>& keyboard) {
  base::Json body = {{"chat_id", chat_id}, {"message_id", message_id}, {"text", text}};
  if (keyboard) body["reply_markup"] = *keyboard;
  (void)CallMethod(http_, endpoint(), "editMessageText", body, ctx);
}

void TelegramChannel::answerCallbackQuery(const CallContext& ctx, const std::string& query_id,
                                          const std::string& text) {
  // Catching here lets handleCallback go on to edit the message even when the notice could not be
  // shown.
  try {
    (void)CallMethod(http_, endpoint(), "answerCallbackQuery",
                     {{"callback_query_id", query_id}, {"text", text}}, ctx);
  } catch (const TelegramError& e) {
    base::LogLine("telegram: button answer", e.what());
  }
}

void TelegramChannel::handleMessage(std::stop_token stop, std::uint64_t gen,
                                    const TgMessage& message) {
  if (!message.from || message.from->is_bot) return;
  const std::int64_t sender = message.from->id;
  std::string username;
  std::string lowered;
  InboundHandler handler;
  {
    // Copies what is needed, so that a change of name or handler during this message neither races
    // with it nor has to wait for it.
    std::lock_guard lock(mu_);
    username = base::TrimSpace(cfg_.bot_username);
    lowered = base::ToLower(username);
    handler = on_inbound_;
  }

  std::string text = base::TrimSpace(message.text);
  if (text.empty()) text = base::TrimSpace(message.caption);
  bool direct = message.chat.type == "private";
  // A mention in a group makes the message count as direct and is cut out of the text. With the
  // name "OrviBot", "@orvibot add milk" becomes "add milk". The search uses lowered text, while
  // the removal takes the name as configured and its lowercase form. With no name known, group
  // messages stay indirect and are refused below.
  if (!direct && !lowered.empty() && base::ToLower(text).find("@" + lowered) != std::string::npos) {
    text = base::TrimSpace(removeAll(removeAll(text, "@" + username), "@" + lowered));
    direct = true;
  }

  // A refused sender gets no answer at all.
  if (!isAuthorizedPeer(message.chat.type, sender, direct, Pairing::Allowed, gen)) return;

  const CallContext loop{base::kNoDeadline, stop};
  // This comes after the sender check, so a first "/start" in a private chat can already pair its
  // sender. It returns before the push target is recorded; an ordinary message is needed for that.
  if (base::StartsWith(text, "/start") || base::StartsWith(text, "/whoami")) {
    try {
      sendMessage(loop, message.chat.id,
                  "Orvi 已就绪（本机私密助理）。\n你的 Telegram User ID：`" +
                      std::to_string(sender) +
                      "`\n直接发送文字、语音条、图片或文件即可操控本机待办、项目、记忆与日历。");
    } catch (const TelegramError& e) {
      base::LogLine("telegram: /start", e.what());
    }
    return;
  }

  {
    std::lock_guard lock(mu_);
    // A message still in work after its loop was replaced is handled to the end, but must not
    // change the push target or the time shown for the newer connection.
    if (gen_ == gen) {
      // Group chats are left out, so a push without a chat id does not land in a group.
      if (message.chat.type == "private") {
        push_.last_chat_id = message.chat.id;
        push_.last_user_id = std::to_string(sender);
        push_.updated_at = base::NowISO();
        savePushStateLocked();
      }
      last_message_at_ = base::NowISO();
    }
  }
  // Checked after the push target is stored, so pushes can find the chat even when no inbound
  // handler is set.
  if (!handler) return;

  InboundEvent event;
  event.Channel = "telegram";
  event.UserID = std::to_string(sender);
  event.PeerID = std::to_string(message.chat.id);
  event.InputMode = "text";
  event.Text = text;
  if (!downloadInto(stop, message, event)) return;
  // Nothing usable is left, for example a sticker, or a picture without caption whose download
  // failed. Returning here avoids a placeholder that no answer would replace.
  if (base::TrimSpace(event.Text).empty() && event.AudioData.empty() && event.Attachments.empty()) {
    return;
  }

  std::int64_t placeholder = 0;
  try {
    placeholder = sendMessage(loop, message.chat.id, "正在思考并处理中…");
  } catch (const TelegramError& e) {
    // The answer then goes out as a message of its own.
    base::LogLine("telegram: placeholder", e.what());
  }

  std::optional<InboundReply> reply;
  std::string failure;
  try {
    // The time limit starts here, so downloads and the placeholder do not use up the handler's
    // share.
    reply = handler({DeadlineAfter(options_.handler_timeout), stop}, event);
  } catch (const std::exception& e) {
    failure = e.what();
    // answerMessage tells failure from success by whether this text is empty, so an exception
    // without a message needs some words.
    if (failure.empty()) failure = "未知错误";
  }
  answerMessage(message, placeholder, reply, failure);
}

bool TelegramChannel::downloadInto(std::stop_token stop, const TgMessage& message,
                                   InboundEvent& event) {
  // One deadline covers all files of the message: with the default 30 s, a voice note that takes
  // 20 s leaves 10 s for the rest.
  const CallContext ctx{DeadlineAfter(options_.download_timeout), stop};
  auto download = [&](const std::string& file_id) {
    return DownloadFile(http_, endpoint(), file_id, ctx);
  };
  // Everything but the voice note is a part of the message that may be
  // missing: its failure leaves the rest to be answered.
  auto mayFail = [&](const std::string& file_id, const char* what) -> std::string {
    // Returns an empty string on failure. The callers treat that like an empty file and add
    // nothing to the event.
    try {
      return download(file_id);
    } catch (const TelegramError& e) {
      base::LogLine(std::string("telegram: ") + what, e.what());
      return "";
    }
  };

  // The voice note is the message itself, so its failure ends the handling, and the sender hears
  // why. When a voice note is present, an audio file in the same message is not looked at.
  if (message.voice && !message.voice->file_id.empty()) {
    try {
      event.AudioData = download(message.voice->file_id);
    } catch (const TelegramError& e) {
      try {
        sendMessage({base::kNoDeadline, stop}, message.chat.id,
                    std::string("语音文件下载失败：") + e.what());
      } catch (const TelegramError& told) {
        base::LogLine("telegram: voice", told.what());
      }
      return false;
    }
    event.InputMode = "voice";
    event.AudioMime = message.voice->mime_type.empty() ? "audio/ogg" : message.voice->mime_type;
  } else if (message.audio && !message.audio->file_id.empty()) {
    std::string data = mayFail(message.audio->file_id, "audio");
    if (!data.empty()) {
      event.InputMode = "voice";
      event.AudioData = std::move(data);
      event.AudioMime = message.audio->mime_type.empty() ? "audio/mpeg" : message.audio->mime_type;
    }
  }

  // The last size listed is the largest.
  if (!message.photo.empty() && !message.photo.back().file_id.empty()) {
    std::string data = mayFail(message.photo.back().file_id, "photo");
    if (!data.empty()) {
      // Overrides a "voice" mode set above, while AudioData stays filled, so the mode alone does
      // not tell whether there is audio.
      event.InputMode = "file";
      event.Attachments.push_back({"image",
                                   "tg_photo_" + std::to_string(message.message_id) + ".jpg",
                                   "image/jpeg", std::move(data)});
    }
  }
  if (message.document && !message.document->file_id.empty()) {
    std::string data = mayFail(message.document->file_id, "document");
    if (!data.empty()) {
      std::string name = base::TrimSpace(message.document->file_name);
      // Message 57 with an unnamed document gives "tg_file_57.bin".
      if (name.empty()) name = "tg_file_" + std::to_string(message.message_id) + ".bin";
      event.InputMode = "file";
      event.Attachments.push_back(
          {"file", std::move(name), message.document->mime_type, std::move(data)});
    }
  }
  return true;
}

void TelegramChannel::answerMessage(const TgMessage& message, std::int64_t placeholder,
                                    const std::optional<InboundReply>& reply,
                                    const std::string& failure) {
  // A fresh limit: the answer still goes out when the loop has stopped.
  const CallContext ctx{DeadlineAfter(options_.answer_timeout), {}};
  const std::int64_t chat = message.chat.id;
  std::string text;
  std::optional<base::Json> keyboard;
  // A failure takes precedence over any reply and goes out without buttons.
  if (!failure.empty()) {
    text = answerText("处理失败：" + failure);
  } else {
    text = reply ? base::TrimSpace(reply->Reply) : "";
    if (text.empty()) text = "已完成处理。";
    text = answerText(text);
    if (reply) keyboard = BuildTelegramInlineKeyboard(reply->Card);
  }
  try {
    // Zero means the placeholder was not sent. If the edit fails, the answer goes out as a new
    // message within what remains of the same time limit.
    if (placeholder > 0) {
      try {
        editMessage(ctx, chat, placeholder, text, keyboard);
        return;
      } catch (const TelegramError& e) {
        base::LogLine("telegram: answer edit", e.what());
      }
    }
    sendMessage(ctx, chat, text, keyboard);
  } catch (const TelegramError& e) {
    base::LogLine("telegram: answer", e.what());
  }
}

void TelegramChannel::handleCallback(std::stop_token stop, std::uint64_t gen,
                                     const TgCallbackQuery& query) {
  if (!query.from || query.from->is_bot) return;
  const CallContext loop{base::kNoDeadline, stop};
  // The press is judged by who pressed, whatever chat the message is in, so it is passed as
  // private and direct. Pairing::Refused keeps a press from putting its sender on an empty
  // allowlist.
  if (!isAuthorizedPeer("private", query.from->id, true, Pairing::Refused, gen)) {
    answerCallbackQuery(loop, query.id, "未授权的操作者");
    return;
  }
  {
    // A press repeated within the window (a double tap, a redelivery) is
    // carried out once; older entries go, so the map stays small.
    std::lock_guard lock(seen_mu_);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(callbacks_seen_, [&](const auto& entry) {
      return now - entry.second >= options_.button_repeat_window;
    });
    // The id is recorded before the work starts, so a redelivery arriving while the handler still
    // runs is dropped too, without an answer.
    if (!callbacks_seen_.emplace(query.id, now).second) return;
  }
  CardActionHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = on_card_action_;
  }
  if (!handler) {
    answerCallbackQuery(loop, query.id, "处理器未就绪");
    return;
  }

  // Parsed before any handler call, so malformed or unsupported button data gets a notice and
  // changes nothing.
  const ButtonValue button = ParseButtonValue(query.data);
  switch (button.problem) {
    case ButtonValue::Problem::None:
      break;
    case ButtonValue::Problem::Malformed:
      return answerCallbackQuery(loop, query.id, "无效操作");
    case ButtonValue::Problem::BadMessageID:
      return answerCallbackQuery(loop, query.id, "无效消息 ID");
    case ButtonValue::Problem::Unsupported:
      return answerCallbackQuery(loop, query.id, "不支持的操作");
  }

  // A fresh limit: the press is carried out even when the loop stops.
  const CallContext ctx{DeadlineAfter(options_.button_timeout), {}};
  int count = 0;
  try {
    count = handler(ctx, button.action, button.message_id, button.index);
  } catch (const std::exception& e) {
    // The buttons stay, so that the owner may try again.
    answerCallbackQuery(
        ctx, query.id,
        "操作失败：" + base::TruncateRunes(base::TrimSpace(e.what()), kMaxFailureRunes));
    return;
  }
  // The text for the remaining supported actions; the count returned by the handler is shown only
  // for "apply_actions", so 3 gives "已确认执行 3 项变更".
  std::string status = "已存入长期记忆";
  if (button.action == "apply_actions") {
    status = "已确认执行 " + std::to_string(count) + " 项变更";
  } else if (button.action == "undo_actions") {
    status = "已撤销本次变更";
  }
  answerCallbackQuery(ctx, query.id, status);
  // The query may come without its message. The action is done and answered by then, and there is
  // nothing to edit.
  if (!query.message) return;
  // Without a keyboard: every button of the message goes.
  try {
    editMessage(ctx, query.message->chat.id, query.message->message_id,
                answerText(base::TrimSpace(query.message->text) + "\n\n[" + status + "]"));
  } catch (const TelegramError& e) {
    base::LogLine("telegram: button edit", e.what());
  }
}

}  // namespace orvi::channels::telegram
