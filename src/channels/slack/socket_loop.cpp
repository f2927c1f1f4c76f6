#include <algorithm>
#include <memory>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "channels/config_text.h"
#include "channels/json_fields.h"
#include "channels/slack/blocks.h"
#include "channels/slack/slack_channel.h"

// The running side of the Slack channel: the Socket Mode loop with its
// acknowledgements and back-off, the allowlist with pairing, and pushes.
// What the loop receives is handled in slack_events.cpp.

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
  loopEndedLocked(gen);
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
    postMessage({DeadlineAfter(options_.send_timeout), {}}, target, "",
                CutSlackText(EscapeSlackText(body), kMaxTextRunes));
  } catch (const SlackError& e) {
    return failed(e.what());
  }
  return {{"channel", "slack"}, {"channel_id", target}, {"ok", true}};
}

}  // namespace orvi::channels::slack
