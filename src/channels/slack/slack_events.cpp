#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "channels/button_value.h"
#include "channels/json_fields.h"
#include "channels/patterns.h"
#include "channels/slack/blocks.h"
#include "channels/slack/slack_channel.h"

// What the socket loop hands on: one Events API event up to the inbound
// handler and its answer, one button press up to the card-action handler,
// and the Web API calls they make. Every text the channel itself posts is
// English.

namespace orvi::channels::slack {
namespace {

// Slack cuts messages beyond 4000 characters and refuses sections beyond
// 3000.
constexpr std::size_t kMaxTextRunes = 3800;
constexpr std::size_t kMaxBlockRunes = 2900;

struct SlackFile {
  std::string name;
  std::string mimetype;
  std::string url;  // url_private_download, else url_private
};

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
  std::vector<SlackFile> files;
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
      if (const base::Json* files = AnyField(v, "files")) {
        if (!files->is_array()) return std::nullopt;
        for (const base::Json& file : *files) {
          const base::Json& f = ObjectRecord(file);
          std::string url = base::TrimSpace(TextField(f, "url_private_download"));
          if (url.empty()) url = base::TrimSpace(TextField(f, "url_private"));
          e.files.push_back({TextField(f, "name"), TextField(f, "mimetype"), std::move(url)});
        }
      }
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

bool startsWithFold(std::string_view text, std::string_view prefix) {
  return base::StartsWith(base::AsciiLower(text), prefix);
}

}  // namespace

WebApiAuth SlackChannel::botAuth() const {
  std::lock_guard lock(mu_);
  return {cfg_.bot_token, cfg_.api_base};
}

std::string SlackChannel::postMessage(const CallContext& ctx, const std::string& channel,
                                      const std::string& thread_ts, const std::string& text,
                                      const base::Json& blocks) {
  base::Json body = {{"channel", channel}, {"text", text}};
  if (!thread_ts.empty()) body["thread_ts"] = thread_ts;
  if (!blocks.empty()) body["blocks"] = blocks;
  return PostMessage(http_, botAuth(), body, ctx);
}

void SlackChannel::updateMessage(const CallContext& ctx, const std::string& channel,
                                 const std::string& ts, const std::string& text,
                                 const base::Json& blocks) {
  base::Json body = {{"channel", channel}, {"ts", ts}, {"text", text}};
  if (!blocks.empty()) body["blocks"] = blocks;
  UpdateMessage(http_, botAuth(), body, ctx);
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
  // The app's own posts come back as events too.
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

  const CallContext downloads{DeadlineAfter(options_.download_timeout), stop};
  for (const SlackFile& file : event->files) {
    if (file.url.empty()) continue;
    std::string data;
    try {
      data = DownloadSlackFile(http_, file.url, botAuth(), downloads);
    } catch (const SlackError& e) {
      // A file that cannot be had leaves the rest of the message.
      base::LogLine("slack: file", e.what());
      continue;
    }
    if (data.empty()) continue;
    if (startsWithFold(file.mimetype, "audio/") && inbound.AudioData.empty()) {
      inbound.InputMode = "voice";
      inbound.AudioData = std::move(data);
      inbound.AudioMime = file.mimetype;
      continue;
    }
    inbound.InputMode = "file";
    inbound.Attachments.push_back({startsWithFold(file.mimetype, "image/") ? "image" : "file",
                                   file.name, file.mimetype, std::move(data)});
  }
  if (inbound.Text.empty() && inbound.AudioData.empty() && inbound.Attachments.empty()) return;

  // A mention in a channel is answered in a thread under it; a direct
  // message in the conversation, unless it was in a thread.
  std::string thread = event->thread_ts;
  if (thread.empty() && !direct) thread = event->ts;

  const CallContext loop{base::kNoDeadline, stop};
  std::string placeholder;
  try {
    placeholder = postMessage(loop, event->channel, thread, "Thinking & processing…");
  } catch (const SlackError& e) {
    // The answer then goes out as a message of its own.
    base::LogLine("slack: placeholder", e.what());
  }

  std::optional<InboundReply> reply;
  std::string failure;
  try {
    reply = handler({DeadlineAfter(options_.handler_timeout), stop}, inbound);
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "unknown error";
  }

  // A fresh limit: the answer still goes out when the loop has stopped.
  const CallContext ctx{DeadlineAfter(options_.answer_timeout), {}};
  std::string message;
  base::Json blocks = base::Json::array();
  if (!failure.empty()) {
    message = CutSlackText(EscapeSlackText("Error: " + failure), kMaxTextRunes);
  } else {
    std::string answer = reply ? base::TrimSpace(reply->Reply) : "";
    if (answer.empty()) answer = "Done.";
    const std::string escaped = EscapeSlackText(answer);
    message = CutSlackText(escaped, kMaxTextRunes);
    blocks =
        BuildSlackBlocks(CutSlackText(escaped, kMaxBlockRunes), reply ? reply->Card : std::nullopt);
  }
  try {
    if (!placeholder.empty()) {
      try {
        updateMessage(ctx, event->channel, placeholder, message, blocks);
        return;
      } catch (const SlackError& e) {
        base::LogLine("slack: answer update", e.what());
      }
    }
    postMessage(ctx, event->channel, thread, message, blocks);
  } catch (const SlackError& e) {
    base::LogLine("slack: answer", e.what());
  }
}

void SlackChannel::handleInteractive(std::uint64_t gen, const base::Json& payload) {
  const std::optional<Press> press = decodePress(payload);
  if (!press || press->values.empty()) return;
  // Presses are never answered when refused, repeated or malformed.
  if (!isAuthorizedPeer("im", press->user_id, true, Pairing::Refused, gen)) return;
  const std::string value = base::TrimSpace(press->values.front());
  {
    // A press repeated within the window (a double click, a redelivery) is
    // carried out once; older entries go, so the map stays small.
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
  const CallContext ctx{DeadlineAfter(options_.button_timeout), {}};
  std::string status;
  try {
    const int count = handler(ctx, button.action, button.message_id, button.index);
    if (button.action == "apply_actions") {
      status = "Applied " + std::to_string(count) + " action(s)";
    } else if (button.action == "undo_actions") {
      status = "Reverted changes";
    } else {
      status = "Saved to long-term memory";
    }
  } catch (const std::exception& e) {
    status = std::string("Action failed: ") + e.what();
  }
  if (press->channel_id.empty() || press->message_ts.empty()) return;

  // The message's text comes from Slack in its own markup already; only the
  // status is ours to escape. Without a card the buttons go, whatever the
  // outcome.
  const std::string text = base::TrimSpace(base::TrimSpace(press->message_text) + "\n\n_[" +
                                           EscapeSlackText(status) + "]_");
  try {
    updateMessage(ctx, press->channel_id, press->message_ts, CutSlackText(text, kMaxTextRunes),
                  BuildSlackBlocks(CutSlackText(text, kMaxBlockRunes), std::nullopt));
  } catch (const SlackError& e) {
    base::LogLine("slack: button update", e.what());
  }
}

}  // namespace orvi::channels::slack
