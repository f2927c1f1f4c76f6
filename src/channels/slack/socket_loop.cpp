#include <algorithm>
#include <memory>
#include <utility>

#include <re2/re2.h>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "channels/button_value.h"
#include "channels/config_text.h"
#include "channels/json_fields.h"
#include "channels/patterns.h"
#include "channels/slack/slack_channel.h"

// The running side of the Slack channel: the Socket Mode loop with its
// acknowledgements and back-off, the allowlist with pairing, the events and
// button presses handed to the installed handlers, and pushes.

namespace orvi::channels::slack {
namespace {

constexpr std::size_t kSeenEvents = 600;
constexpr std::size_t kMaxTextRunes = 3800;

// One Socket Mode frame.
struct Envelope {
  std::string envelope_id;
  std::string type;
  base::Json payload;
};

std::optional<Envelope> decodeEnvelope(std::string_view text) {
  std::optional<base::Json> frame = base::TryParse(text);
  if (!frame) return std::nullopt;
  try {
    const base::Json& o = ObjectRecord(*frame);
    Envelope e{TextField(o, "envelope_id"), TextField(o, "type"), nullptr};
    if (const base::Json* payload = AnyField(o, "payload")) e.payload = *payload;
    return e;
  } catch (const FieldError&) {
    return std::nullopt;
  }
}

// The members of an Events API event the channel reads.
struct SlackEvent {
  std::string event_id;
  std::string type;
  std::string subtype;
  std::string bot_id;
  std::string user;
  std::string text;
  std::string channel;
  std::string channel_type;
  std::string ts;
  std::string thread_ts;
};

std::optional<SlackEvent> decodeEvent(const base::Json& payload) {
  try {
    const base::Json& o = ObjectRecord(payload);
    SlackEvent e;
    e.event_id = TextField(o, "event_id");
    if (const base::Json* event = AnyField(o, "event")) {
      const base::Json& v = ObjectRecord(*event);
      e.type = TextField(v, "type");
      e.subtype = TextField(v, "subtype");
      e.bot_id = TextField(v, "bot_id");
      e.user = TextField(v, "user");
      e.text = TextField(v, "text");
      e.channel = TextField(v, "channel");
      e.channel_type = TextField(v, "channel_type");
      e.ts = TextField(v, "ts");
      e.thread_ts = TextField(v, "thread_ts");
    }
    return e;
  } catch (const FieldError&) {
    return std::nullopt;
  }
}

// The members of a button press the channel reads.
struct Press {
  std::string user_id;
  std::string channel_id;
  std::string message_ts;
  std::string message_text;
  std::vector<std::string> values;  // of the actions, in order
};

std::optional<Press> decodePress(const base::Json& payload) {
  try {
    const base::Json& o = ObjectRecord(payload);
    Press p;
    auto nested = [&](std::string_view object, std::string_view name) {
      const base::Json* member = AnyField(o, object);
      return member ? TextField(ObjectRecord(*member), name) : std::string();
    };
    p.user_id = nested("user", "id");
    p.channel_id = nested("channel", "id");
    p.message_ts = nested("message", "ts");
    p.message_text = nested("message", "text");
    if (const base::Json* actions = AnyField(o, "actions")) {
      if (!actions->is_array()) return std::nullopt;
      for (const base::Json& action : *actions)
        p.values.push_back(TextField(ObjectRecord(action), "value"));
    }
    return p;
  } catch (const FieldError&) {
    return std::nullopt;
  }
}

}  // namespace

void SlackChannel::socketLoop(std::stop_token stop, std::uint64_t gen, std::string url) {
  std::chrono::milliseconds delay = options_.first_retry;
  while (!stop.stop_requested()) {
    WebApiAuth app;
    {
      std::lock_guard lock(mu_);
      if (!currentLocked(gen)) break;
      app = {cfg_.app_token, cfg_.api_base};
    }
    const std::chrono::milliseconds next = delay < options_.double_below ? delay * 2 : delay;

    if (url.empty()) {
      try {
        url = OpenSocketURL(http_, app, {DeadlineAfter(options_.open_timeout), stop});
      } catch (const SlackError& e) {
        if (stop.stop_requested()) break;
        {
          std::lock_guard lock(mu_);
          if (currentLocked(gen)) {
            state_ = "error";
            last_error_ = e.what();
          }
        }
        if (!options_.pause(delay, stop)) break;
        delay = next;
        continue;
      }
    }

    // Each address serves one dial only: the next pass fetches a fresh one.
    const std::string dial = std::exchange(url, "");
    std::unique_ptr<WebSocket> ws;
    try {
      ws = WebSocket::Dial(dial, {.handshake_timeout = options_.handshake_timeout,
                                  .idle_timeout = options_.idle_timeout,
                                  .write_timeout = options_.write_timeout,
                                  .stop = stop});
    } catch (const WebSocketError& e) {
      if (stop.stop_requested()) break;
      {
        std::lock_guard lock(mu_);
        if (currentLocked(gen)) {
          state_ = "error";
          last_error_ = maskLocked(std::string("Slack WebSocket 连接失败：") + e.what());
        }
      }
      if (!options_.pause(delay, stop)) break;
      delay = next;
      continue;
    }

    {
      std::lock_guard lock(mu_);
      if (currentLocked(gen)) {
        state_ = "connected";
        connected_at_ = base::NowISO();
        last_error_.clear();
      }
    }
    readFrames(*ws, stop, gen);
    ws.reset();
    // A lost connection keeps the state: the loop is reconnecting.
    if (stop.stop_requested()) break;
    if (!options_.pause(options_.reconnect_delay, stop)) break;
    delay = options_.first_retry;
  }
  std::lock_guard lock(mu_);
  if (gen_ == gen) {
    ws_cancel_.reset();
    if (stopped_) state_ = "idle";
  }
}

void SlackChannel::readFrames(WebSocket& ws, std::stop_token stop, std::uint64_t gen) {
  for (;;) {
    WebSocketMessage message;
    try {
      message = ws.Read();
    } catch (const WebSocketError&) {
      return;  // the connection ended; the loop decides what comes next
    }
    std::optional<Envelope> envelope = decodeEnvelope(message.data);
    if (!envelope) continue;
    // Slack redelivers what is not acknowledged within seconds: first the
    // acknowledgement, then the work.
    if (!envelope->envelope_id.empty()) {
      try {
        ws.WriteText(base::Dump(base::Json{{"envelope_id", envelope->envelope_id}}));
      } catch (const WebSocketError&) {
        // The connection is going; the next read says so.
      }
    }
    if (envelope->type == "hello") {
      std::lock_guard lock(mu_);
      if (currentLocked(gen)) {
        state_ = "connected";
        last_error_.clear();
      }
    } else if (envelope->type == "disconnect") {
      ws.Close();
    } else if (envelope->type == "events_api") {
      workers_.Run("slack: event", [this, stop, gen, payload = std::move(envelope->payload)] {
        handleEventsAPI(stop, gen, payload);
        if (options_.on_handled) options_.on_handled();
      });
    } else if (envelope->type == "interactive") {
      workers_.Run("slack: button", [this, gen, payload = std::move(envelope->payload)] {
        handleInteractive(gen, payload);
        if (options_.on_handled) options_.on_handled();
      });
    }
  }
}

bool SlackChannel::markEventSeen(const std::string& key) {
  const std::string k = base::TrimSpace(key);
  if (k.empty()) return true;
  std::lock_guard lock(seen_mu_);
  if (!seen_ids_.insert(k).second) return false;
  seen_list_.push_back(k);
  if (seen_list_.size() > kSeenEvents) {
    seen_ids_.erase(seen_list_.front());
    seen_list_.pop_front();
  }
  return true;
}

bool SlackChannel::isAuthorizedPeer(const std::string& conversation_type, const std::string& sender,
                                    bool mentioned, Pairing pairing, std::uint64_t gen) {
  const std::string id = base::TrimSpace(sender);
  if (id.empty()) return false;
  // In channels only a mention of the app counts.
  if (conversation_type != "im" && !mentioned) return false;
  std::lock_guard lock(mu_);
  std::vector<std::string> allowed = cfg_.allowed_user_ids;
  // Read at every event, so a change needs no restart.
  for (std::string& extra : ParseCSVStrings(base::TrimSpace(EnvText("SLACK_ALLOWED_USER_IDS")))) {
    allowed.push_back(std::move(extra));
  }
  if (!allowed.empty()) return std::find(allowed.begin(), allowed.end(), id) != allowed.end();
  // No allowlist yet: the first sender of a direct message becomes its only
  // entry, unless someone has already been talking to the app.
  if (pairing == Pairing::Allowed && conversation_type == "im" && push_.last_channel_id.empty() &&
      push_.last_user_id.empty() && currentLocked(gen)) {
    SlackConfig config = cfg_;
    config.allowed_user_ids = {id};
    saveConfigLocked(std::move(config));
    return true;
  }
  return false;
}

void SlackChannel::handleEventsAPI(std::stop_token stop, std::uint64_t gen,
                                   const base::Json& payload) {
  const std::optional<SlackEvent> event = decodeEvent(payload);
  if (!event || !event->bot_id.empty()) return;
  if (!event->subtype.empty() && event->subtype != "file_share") return;
  if (event->type != "message" && event->type != "app_mention") return;
  if (!markEventSeen(event->event_id.empty() ? event->channel + ":" + event->ts
                                             : event->event_id)) {
    return;
  }
  std::string own_id;
  InboundHandler handler;
  {
    std::lock_guard lock(mu_);
    own_id = cfg_.bot_user_id;
    handler = on_inbound_;
  }
  if (!own_id.empty() && own_id == event->user) return;
  const bool direct = event->channel_type == "im";
  // In channels the app answers mentions only, which come as app_mention.
  if (event->type == "message" && !direct) return;
  const bool mentioned = event->type == "app_mention" || direct;
  // A refused sender gets no answer at all.
  if (!isAuthorizedPeer(event->channel_type, event->user, mentioned, Pairing::Allowed, gen)) {
    return;
  }

  {
    std::lock_guard lock(mu_);
    if (gen_ == gen) {
      if (direct) {
        push_ = {event->channel, event->user, base::NowISO()};
        savePushStateLocked();
      }
      last_message_at_ = base::NowISO();
    }
  }
  if (!handler) return;

  std::string text = event->text;
  RE2::GlobalReplace(&text, SlackMentionPattern(), "");
  InboundEvent inbound;
  inbound.Channel = "slack";
  inbound.UserID = event->user;
  inbound.PeerID = event->channel;
  inbound.InputMode = "text";
  inbound.Text = base::TrimSpace(text);
  // FIXME: the event's files are downloaded into the event here.
  if (inbound.Text.empty() && inbound.AudioData.empty() && inbound.Attachments.empty()) return;

  // FIXME: a placeholder goes out first, and the handler's reply (with its
  // blocks) or failure replaces it.
  try {
    (void)handler({DeadlineAfter(options_.handler_timeout), stop}, inbound);
  } catch (const std::exception& e) {
    std::lock_guard lock(mu_);
    base::LogLine("slack: event", maskLocked(e.what()));
  }
}

void SlackChannel::handleInteractive(std::uint64_t gen, const base::Json& payload) {
  const std::optional<Press> press = decodePress(payload);
  if (!press || press->values.empty()) return;
  // Presses are never answered when refused, repeated or malformed.
  if (!isAuthorizedPeer("im", press->user_id, true, Pairing::Refused, gen)) return;
  const std::string value = base::TrimSpace(press->values.front());
  {
    std::lock_guard lock(seen_mu_);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(actions_seen_, [&](const auto& entry) {
      return now - entry.second >= options_.button_repeat_window;
    });
    if (!actions_seen_.emplace(press->message_ts + ":" + value, now).second) return;
  }
  CardActionHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = on_card_action_;
  }
  if (!handler) return;

  // The action_id is not consulted: the value says it all.
  const ButtonValue button = ParseButtonValue(value);
  if (button.problem != ButtonValue::Problem::None) return;

  // A fresh limit: the press is carried out even when the loop stops.
  try {
    (void)handler({DeadlineAfter(options_.button_timeout), {}}, button.action, button.message_id,
                  button.index);
  } catch (const std::exception& e) {
    base::LogLine("slack: button", e.what());
  }
  // FIXME: the message is updated with the outcome and loses its buttons.
}

std::string SlackChannel::postMessage(const CallContext& ctx, const std::string& channel,
                                      const std::string& text) {
  WebApiAuth bot;
  {
    std::lock_guard lock(mu_);
    bot = {cfg_.bot_token, cfg_.api_base};
  }
  return PostMessage(http_, bot, {{"channel", channel}, {"text", text}}, ctx);
}

SendResult SlackChannel::SendText(std::string_view channel_id, std::string_view text) {
  const std::string body = base::TrimSpace(text);
  auto failed = [](const std::string& why) -> SendResult {
    return {{"channel", "slack"}, {"error", why}, {"ok", false}};
  };
  if (body.empty()) return failed("消息内容不能为空");
  std::string state;
  std::string target = base::TrimSpace(channel_id);
  {
    std::lock_guard lock(mu_);
    state = state_;
    if (target.empty()) target = base::TrimSpace(push_.last_channel_id);
  }
  if (state != "connected") return failed("Slack 通道未连接");
  if (target.empty()) return failed("尚未记录 Slack 会话，请先在 Slack 私聊机器人发一条消息");
  try {
    postMessage({DeadlineAfter(options_.send_timeout), {}}, target,
                base::TruncateRunes(body, kMaxTextRunes));
  } catch (const SlackError& e) {
    return failed(e.what());
  }
  return {{"channel", "slack"}, {"channel_id", target}, {"ok", true}};
}

}  // namespace orvi::channels::slack
