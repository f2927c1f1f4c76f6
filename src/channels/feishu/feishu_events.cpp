// What the channel does with the events of its long connection: messages
// from users and presses on reply-card buttons.
#include <charconv>
#include <cmath>
#include <cstdio>

#include <re2/re2.h>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "channels/feishu/feishu_channel.h"
#include "channels/feishu_card.h"
#include "channels/patterns.h"

namespace orvi::channels {
namespace {

// Bounds the remembered message ids. When the 501st new id comes, the oldest is dropped, and a
// redelivery of that one would count as new again.
constexpr std::size_t kMaxSeenMessages = 500;

// Returns a reference, so the fallback has to be a static and not a temporary. The result points
// into `object` and is good only as long as that lives.
const base::Json& member(const base::Json& object, std::string_view key) {
  static const base::Json kNull;
  const base::Json* v = base::FindMember(object, key);
  return v ? *v : kNull;
}

// An absent member, one of another type and an empty text all come back as "", so one empty() test
// in the callers covers the three.
std::string text(const base::Json& object, std::string_view key) {
  const base::Json& v = member(object, key);
  return v.is_string() ? v.get<std::string>() : "";
}

// A number from a button value: an integer as it is, a float truncated, a
// text read as a decimal integer (0 when it does not read).
std::int64_t valueInt64(const base::Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The range is tested before the cast because converting a double beyond the int64 range is
    // undefined; 9.2e18 lies just below 2^63. So 12.9 gives 12, while infinity and 1e19 give 0.
    return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<std::int64_t>(d) : 0;
  }
  if (v.is_string()) {
    const std::string t = base::TrimSpace(v.get<std::string>());
    std::int64_t n = 0;
    const auto [end, err] = std::from_chars(t.data(), t.data() + t.size(), n);
    // from_chars stops at the first character it can't use, so the end is compared too: " 42 "
    // gives 42 after trimming, "42ab" gives 0.
    return err == std::errc() && end == t.data() + t.size() ? n : 0;
  }
  return 0;
}

base::Json toast(std::string_view type, std::string_view content) {
  return {{"toast", {{"type", type}, {"content", content}}}};
}

}  // namespace

std::string ExtractFeishuText(std::string_view type, std::string_view content) {
  if (content.empty()) return "";
  std::optional<base::Json> body = base::TryParse(content);
  if (!body || !body->is_object()) return "";
  if (type == "text") {
    std::string t = text(*body, "text");
    // Mentions go before the trim, so a message holding nothing else becomes empty, and
    // handleMessage then ends without a reply.
    RE2::GlobalReplace(&t, FeishuMentionPattern(), "");
    return base::TrimSpace(t);
  }
  if (type != "post") return "";
  std::string joined;
  const base::Json& lines = member(*body, "content");
  if (!lines.is_array()) return "";
  // Texts are joined by one space within a line and across lines alike, and elements with other
  // tags are skipped: a line with "a" and "b" followed by a line with "c" gives "a b c".
  for (const base::Json& line : lines) {
    if (!line.is_array()) continue;
    for (const base::Json& element : line) {
      if (!element.is_object() || text(element, "tag") != "text") continue;
      const std::string t = text(element, "text");
      if (t.empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += t;
    }
  }
  return base::TrimSpace(joined);
}

base::Json FeishuChannel::onEvent(const FeishuEvent& event, std::uint64_t gen) {
  {
    // The lock ends with this block because both handlers below take mu_ themselves.
    std::lock_guard lock(mu_);
    if (gen_ != gen || stopped_) return nullptr;  // a connection that is ending
  }
  const base::Json& body = member(event.envelope, "event");
  if (event.type == "im.message.receive_v1") {
    // on_handled is called here just for messages that were turned away. For an accepted one the
    // started thread calls it when done, so a message is not reported twice.
    if (!onMessageReceive(body) && options_.on_handled) options_.on_handled();
    return nullptr;
  }
  if (event.type == "card.action.trigger") {
    // A default stop_token never reports a stop, so a card action begun here isn't cut short by
    // one.
    std::stop_token none;
    return onCardActionTrigger(body, none);
  }
  return nullptr;
}

// True when the id was seen before. The set answers the lookup and the list keeps the order of
// arrival for eviction, so both must change together under seen_mu_. A repeated id keeps its old
// place in the list.
bool FeishuChannel::rememberMessageID(const std::string& message_id) {
  std::lock_guard lock(seen_mu_);
  if (!seen_ids_.insert(message_id).second) return true;
  seen_list_.push_back(message_id);
  while (seen_list_.size() > kMaxSeenMessages) {
    seen_ids_.erase(seen_list_.front());
    seen_list_.pop_front();
  }
  return false;
}

bool FeishuChannel::onMessageReceive(const base::Json& event) {
  const base::Json& message = member(event, "message");
  const std::string message_id = text(message, "message_id");
  // The id is remembered before the sender is checked, so redeliveries of a rejected message end
  // here as well. The empty test stands first so that "" is never stored as an id.
  if (!message.is_object() || message_id.empty() || rememberMessageID(message_id)) return false;
  const base::Json& sender = member(event, "sender");
  if (text(sender, "sender_type") == "app") return false;  // the bot's own and other apps'

  const std::string chat_id = text(message, "chat_id");
  std::string chat_type = base::ToLower(base::TrimSpace(text(message, "chat_type")));
  if (chat_type.empty()) chat_type = "p2p";
  const std::string message_type = text(message, "message_type");
  const std::string content = text(message, "content");
  const base::Json& ids = member(sender, "sender_id");
  const std::string open_id = base::TrimSpace(text(ids, "open_id"));
  const std::string user_id = base::TrimSpace(text(ids, "user_id"));
  const base::Json& mentions = member(message, "mentions");
  const bool mentioned = mentions.is_array() && !mentions.empty();

  if (!IsAuthorizedPeer({chat_type, open_id, user_id, mentioned, /*pairing_allowed=*/true})) {
    return false;
  }
  InboundHandler handler;
  std::string owner;
  {
    // The handler and owner are copied under the lock, so the assistant's turn later runs without
    // holding mu_.
    std::lock_guard lock(mu_);
    handler = on_inbound_;
    owner = cfg_.user_id;
    last_message_at_ = base::NowISO();
  }
  const std::string peer = open_id.empty() ? user_id : open_id;
  // The push target is saved even when no handler is set; chats of other types leave it alone.
  if (chat_type == "p2p") SavePushTarget(chat_id, peer);
  if (!handler) return false;

  ReceivedMessage msg;
  msg.message_id = message_id;
  msg.chat_id = chat_id;
  msg.message_type = message_type;
  msg.content = content;
  msg.event.Channel = "feishu";
  msg.event.UserID = owner;
  msg.event.PeerID = peer;
  msg.event.InputMode = "text";
  // The handler and message are captured by value because this call returns before the thread is
  // done with them. `this` is captured as a pointer, so the channel must outlive its threads.
  // Catching everything makes sure on_handled still runs after a failure.
  threads_.Start([this, handler, msg](std::stop_token stop) {
    try {
      // The message's own time, not tied to the event that brought it.
      handleMessage({base::SteadyClock::now() + options_.handler_timeout, stop}, handler, msg);
    } catch (...) {
      base::LogCaught("feishu message");
    }
    if (options_.on_handled) options_.on_handled();
  });
  return true;
}

base::Json FeishuChannel::onCardActionTrigger(const base::Json& event, std::stop_token stop) {
  const base::Json& action = member(event, "action");
  if (!event.is_object() || !action.is_object()) return base::Json::object();
  const base::Json& op = member(event, "operator");
  // A press is checked as a direct chat and, unlike a message, with pairing not allowed.
  if (!IsAuthorizedPeer({"p2p", base::TrimSpace(text(op, "open_id")),
                         base::TrimSpace(text(op, "user_id")), /*mentioned=*/true,
                         /*pairing_allowed=*/false})) {
    return toast("error", "仅本机助理所有者可操作此卡片");
  }
  const base::Json& value = member(action, "value");
  const std::string name = text(value, "action");
  const std::int64_t message_id = valueInt64(member(value, "messageId"));
  CardActionHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = on_card_action_;
  }
  // Zero is also what valueInt64 gives for an unreadable id, so this one test covers missing,
  // malformed and negative ids.
  if (!handler || name.empty() || message_id <= 0) return toast("info", "无效操作");

  const std::int64_t index = valueInt64(member(value, "index"));
  char key_buf[256];
  // The name is cut at 180 bytes so that the numbers always fit: two of up to 20 characters, two
  // colons and the terminator make 223 of 256. Without the cut a long name could push the numbers
  // out and make different presses look equal. Example: "apply_actions:42:0".
  std::snprintf(key_buf, sizeof key_buf, "%.180s:%lld:%lld", name.c_str(),
                static_cast<long long>(message_id), static_cast<long long>(index));
  const std::string key = key_buf;
  {
    std::lock_guard lock(seen_mu_);
    const auto now = std::chrono::steady_clock::now();
    // Expired presses are removed first, so a key still found is inside press_window. The key is
    // entered before the handler runs, which also stops a second press while the first is in
    // progress.
    std::erase_if(card_seen_,
                  [&](const auto& e) { return now - e.second >= options_.press_window; });
    if (card_seen_.contains(key)) return toast("info", "该操作已处理，无需重复提交");
    card_seen_[key] = now;
  }
  int count = 0;
  try {
    count = handler({base::kNoDeadline, stop}, name, message_id, static_cast<int>(index));
  } catch (const std::exception& e) {
    std::lock_guard lock(seen_mu_);
    card_seen_.erase(key);  // so that the press can be repeated
    return toast("error", std::string("操作失败：") + e.what());
  }

  FeishuCardSpec card;
  // The new card is built from the texts carried in the button's value, so the earlier card need
  // not be looked up.
  card.Title = text(value, "title").empty() ? "Orvi" : text(value, "title");
  card.Body = text(value, "body");
  card.Footer = text(value, "footer");
  base::Json answer;
  if (name == "undo_actions") {
    answer = toast("success", "已撤销本次变更");
    card.Tag = "已撤销";
    card.Template = "grey";
    card.Icon = "info_outlined";
    card.Body += "\n\n<font color='grey'>本次变更已撤销并恢复。</font>";
    card.DisableButtons = true;
  } else if (name == "apply_actions") {
    answer = toast("success", "已确认执行 " + std::to_string(count) + " 项变更");
    card.MessageID = message_id;
    card.Tag = "已执行 " + std::to_string(count) + " 项";
    card.Template = "turquoise";
    card.Icon = "yes_outlined";
    card.AppliedCount = count;
    card.CanUndo = true;
  } else if (name == "save_memory") {
    // Returns without a card in the answer; the same goes for names not listed here.
    return toast("success", "已存入长期记忆：" + text(value, "memTitle"));
  } else {
    return toast("info", "操作已完成");
  }
  // Toast and card travel in one answer to the press.
  answer["card"] = {{"type", "raw"}, {"data", BuildFeishuCardObject(card)}};
  return answer;
}

}  // namespace orvi::channels
