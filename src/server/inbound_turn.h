#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channels/types.h"
#include "store/records.h"

namespace orvi::server {

struct Services;

// The service's side of the chat channels: one assistant turn per accepted
// message, the reply's buttons, and the delivery of applied chat messages.

// One turn for a message a channel accepted: its attachments into the inbox,
// a voice note heard, the engine asked, both messages stored, safe actions
// applied at once (unless switched off), and the reply with its card. Never
// throws: every failure ends in a reply (possibly empty: nothing to answer).
channels::InboundReply processInboundChannelEvent(Services& s, const channels::InboundEvent& event);

// A reply button: "apply_actions" gives the number applied, "undo_actions"
// and "save_memory" 1. Throws orvi::Error (the store's, or "未知卡片操作: ...").
int handleNativeCardAction(Services& s, const std::string& action, std::int64_t message_id,
                           int index);

// Sends the applied "send_channel_message" results through the bridge
// manager and records the outcome in each ("sent", "sentCount" or "error").
// Nothing happens without a manager.
void dispatchChannelActions(Services& s, std::vector<store::ApplyResultItem>& results);

}  // namespace orvi::server
