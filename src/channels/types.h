#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "store/records.h"

namespace orvi::channels {

// The records and callbacks that cross between the chat channels and the
// local service. Plain values; each belongs to its holder.

// The most of one received voice note, picture or file a channel downloads.
inline constexpr std::size_t kMaxAttachmentBytes = 15 * 1024 * 1024;

// One received picture or file.
struct InboundAttachment {
  std::string Kind;      // "image" or "file"
  std::string Filename;  // may be empty
  std::string Mime;
  std::string Data;  // the bytes
};

// One accepted chat message, built by a channel and handed to the
// InboundHandler.
struct InboundEvent {
  std::string Channel;  // "feishu", "slack", "telegram" or "wechat"
  // Feishu/Lark: the configured owner id; WeChat: the account's local user
  // id; Slack: the sender's Slack user id; Telegram: the sender's id in decimal.
  std::string UserID;
  // Feishu/Lark: the sender's open id, else user id; WeChat: the sender;
  // Slack: the conversation id; Telegram: the chat id in decimal.
  std::string PeerID;
  std::string InputMode;  // "text", "voice" or "file"
  std::string Text;       // may be empty for voice and files
  std::string AudioData;  // a voice note's bytes, when there is one
  std::string AudioMime;
  std::vector<InboundAttachment> Attachments;
};

// The description of one reply card. The Feishu/Lark card, the Slack blocks
// and the Telegram keyboard are all drawn from it.
struct FeishuCardSpec {
  // The stored assistant message the card answers; above 0 enables buttons.
  std::int64_t MessageID = 0;
  std::string Title;  // blank: "Orvi"
  std::string Subtitle;
  std::string Tag;
  std::string TagColor;  // blank: the template's default colour
  std::string Template;  // header colour word
  std::string Icon;      // "-": no icon; blank: the template's default icon
  std::string Transcript;
  std::string Body;  // Markdown
  std::vector<store::Action> Actions;
  int AppliedCount = 0;
  bool CanUndo = false;
  std::vector<store::MemorySuggestion> MemorySuggestions;
  std::string Footer;
  bool DisableButtons = false;  // no buttons even with a MessageID

  bool operator==(const FeishuCardSpec&) const = default;
};

// What the InboundHandler returns. The channels send `Reply` and `Card`; the
// other fields are for the HTTP twin of the inbound road.
struct InboundReply {
  std::string Reply;  // may be empty
  std::string BotName;
  std::string Transcript;
  std::string Engine;
  bool Fallback = false;  // the local rules answered
  std::vector<std::string> UsedTools;
  std::optional<FeishuCardSpec> Card;
};

// The caller's bounds on one handler call: it should give up at the deadline
// or on a stop request, whichever comes first.
struct CallContext {
  base::Deadline deadline = base::kNoDeadline;
  std::stop_token stop;
};

// Answers one accepted message; std::nullopt sends nothing. Throws
// orvi::Error, whose text the channel shows in the chat. Each channel calls it
// on a thread of its own, once per message.
using InboundHandler =
    std::function<std::optional<InboundReply>(const CallContext&, const InboundEvent&)>;

// Runs one button press: `action` is "apply_actions", "undo_actions" or
// "save_memory"; returns the number of applied changes for "apply_actions"
// and 1 otherwise. Throws orvi::Error.
using CardActionHandler = std::function<int(const CallContext&, const std::string& action,
                                            std::int64_t message_id, int index)>;

// A channel's status record (its keys are the channel's own), its health
// summary, and the outcome of one push: JSON objects.
using ChannelStatus = base::Json;
using ChannelSummary = base::Json;
using SendResult = base::Json;

}  // namespace orvi::channels
