// The allowlist, the push target, the status records and proactive pushes.
#include <algorithm>
#include <cstdlib>

#include "base/text.h"
#include "base/time.h"
#include "channels/config_text.h"
#include "channels/feishu/feishu_channel.h"
#include "channels/feishu_card.h"

namespace orvi::channels {
namespace {

// "FEISHU_ALLOWED_OPEN_IDS", read at every check.
std::vector<std::string> allowedFromEnv() {
  // Split at commas only, with blank items dropped: "a, ,b" gives "a" and "b". Repeats stay, which
  // does not matter for a membership test.
  std::vector<std::string> ids;
  const char* v = std::getenv("FEISHU_ALLOWED_OPEN_IDS");
  if (!v) return ids;
  std::string_view rest(v);
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string item = base::TrimSpace(rest.substr(0, comma));
    if (!item.empty()) ids.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

// Unlike MaskToken, an id of up to 10 bytes is shown whole. A longer one such as "abcdefghijklmn"
// becomes "abcdef***klmn".
std::string maskAppID(std::string_view id) {
  const std::string t = base::TrimSpace(id);
  if (t.size() > 10) return t.substr(0, 6) + "***" + t.substr(t.size() - 4);
  return t;
}

// The failure shape of SendText; `code` is for programs, `error` is the text for people.
SendResult failure(std::string_view code, std::string_view error) {
  return {{"ok", false}, {"channel", "feishu"}, {"code", code}, {"error", error}};
}

}  // namespace

// Decides in steps: a sender without ids or an unmentioned group message is turned away without a
// record; a non-empty allowlist then decides alone; with an empty one, a direct chat may pair.
// Refusals after the first two checks are remembered for the status record.
bool FeishuChannel::IsAuthorizedPeer(const FeishuPeer& peer) {
  const std::string open_id = base::TrimSpace(peer.open_id);
  const std::string user_id = base::TrimSpace(peer.user_id);
  if (open_id.empty() && user_id.empty()) return false;
  if (peer.chat_type == "group" && !peer.mentioned) return false;

  std::lock_guard lock(mu_);
  std::vector<std::string> allowed = cfg_.allowed_open_ids;
  // Ids from the environment join the configured ones in a local copy and are not saved. Even one
  // of them makes the list non-empty and so rules out pairing.
  for (std::string& id : allowedFromEnv()) allowed.push_back(std::move(id));
  // Writes shared fields, so it may run only while mu_ is held, as it is here. The user id is
  // recorded only when there is no open id.
  auto refuse = [&] {
    last_rejected_open_id_ = open_id.empty() ? user_id : open_id;
    last_rejected_at_ = base::NowISO();
    return false;
  };
  if (!allowed.empty()) {
    const bool listed = std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
      // The checks for empty ids keep a missing id from matching an empty list entry.
      return (!open_id.empty() && a == open_id) || (!user_id.empty() && a == user_id);
    });
    return listed ? true : refuse();
  }
  const bool no_target = push_.last_chat_id.empty() && push_.last_open_id.empty();
  const bool is_last = !push_.last_open_id.empty() &&
                       (open_id == push_.last_open_id || user_id == push_.last_open_id);
  // Pairing needs a p2p chat and either no push target at all or a sender who is the stored one.
  // With only a chat id stored, neither holds and the sender is refused.
  if (peer.pairing_allowed && peer.chat_type == "p2p" && (no_target || is_last)) {
    // The paired id becomes the whole list and is saved, so from the next message on the allowlist
    // branch above decides.
    cfg_.allowed_open_ids = {open_id.empty() ? user_id : open_id};
    saveConfigLocked();
    last_rejected_open_id_.clear();
    last_rejected_at_.clear();
    return true;
  }
  return refuse();
}

// An empty argument leaves the stored id as it is. Nothing is written when both are unchanged, so
// updated_at is the time of the last change, not of the last message.
void FeishuChannel::SavePushTarget(std::string_view chat_id, std::string_view open_id) {
  std::lock_guard lock(mu_);
  bool changed = false;
  if (!chat_id.empty() && chat_id != push_.last_chat_id) {
    push_.last_chat_id = std::string(chat_id);
    changed = true;
  }
  if (!open_id.empty() && open_id != push_.last_open_id) {
    push_.last_open_id = std::string(open_id);
    changed = true;
  }
  if (!changed) return;
  push_.updated_at = base::NowISO();
  savePushTargetLocked();
}

ChannelStatus FeishuChannel::SetAllowedOpenIDs(std::string_view text, bool reset) {
  {
    std::lock_guard lock(mu_);
    if (reset) {
      cfg_.allowed_open_ids.clear();
      saveConfigLocked();
      // Forgetting the push target belongs to the reset: IsAuthorizedPeer pairs a new sender only
      // when no target is stored or the sender is that target. Ids from the environment are
      // untouched by it.
      push_ = PushTarget{};
      savePushTargetLocked();
    } else {
      // Carriage returns separate items as line feeds do.
      std::string lines(text);
      std::replace(lines.begin(), lines.end(), '\r', '\n');
      cfg_.allowed_open_ids = ParseCSVStrings(lines);
      saveConfigLocked();
    }
    last_rejected_open_id_.clear();
    last_rejected_at_.clear();
  }
  // Called after the block has released mu_, because Status locks it itself.
  return Status();
}

ChannelStatus FeishuChannel::Status() const {
  std::lock_guard lock(mu_);
  return statusLocked();
}

// The caller must hold mu_. Without both app id and secret the status reads "idle" whatever state_
// says, and the secret itself appears only as the flag "secret_set".
ChannelStatus FeishuChannel::statusLocked() const {
  const bool configured = !cfg_.app_id.empty() && !cfg_.app_secret.empty();
  return {{"configured", configured},
          {"enabled", cfg_.enabled},
          {"status", configured ? state_ : "idle"},
          {"app_id", cfg_.app_id},
          {"app_id_masked", maskAppID(cfg_.app_id)},
          {"secret_set", !cfg_.app_secret.empty()},
          {"domain", cfg_.domain},
          {"user_id", cfg_.user_id},
          {"allowed_open_ids", cfg_.allowed_open_ids},
          {"last_rejected_open_id", last_rejected_open_id_},
          {"last_rejected_at", last_rejected_at_},
          {"has_push_target", !push_.last_chat_id.empty() || !push_.last_open_id.empty()},
          {"connected_at", connected_at_},
          {"last_message_at", last_message_at_},
          {"last_error", last_error_}};
}

ChannelSummary FeishuChannel::Summary() const {
  // Everything below comes from this one snapshot, so the counts, the state and the detail agree
  // with each other.
  const ChannelStatus status = Status();
  const bool configured = status["configured"].get<bool>();
  const std::string state = status["status"].get<std::string>();
  return {{"id", "feishu"},
          {"name", "飞书（Feishu / Lark）"},
          {"implemented", true},
          {"configured", configured},
          {"mode", "websocket"},
          {"description", "飞书官方长连接接入，支持卡片 2.0 回复、语音条、图片与文件"},
          {"accountsCount", configured ? 1 : 0},
          {"connectedCount", state == "connected" ? 1 : 0},
          {"status", state},
          {"detail", status}};
}

// Picks a receiver, tries a card and falls back to plain text. Blank text, a missing connection, a
// missing receiver, an error answer to the text and a transport failure come back as records with
// "ok" false.
SendResult FeishuChannel::SendText(std::string_view chat_id, std::string_view open_id,
                                   std::string_view text) {
  const std::string body = base::TrimSpace(text);
  if (body.empty()) return failure("empty_text", "发送内容不能为空");
  std::shared_ptr<FeishuClient> client;
  PushTarget target;
  {
    std::lock_guard lock(mu_);
    if (!client_ || state_ != "connected") {
      return failure("not_connected", "飞书通道未连接，无法主动推送");
    }
    // Client and target are copied under the lock so that the network calls run without it; the
    // shared pointer keeps the client alive even if the channel drops its own meanwhile.
    client = client_;
    target = push_;
  }
  std::string id_type;
  std::string id;
  // A receiver given by the caller wins over the stored one. Among given ids the open id comes
  // first, among stored ones the chat id.
  if (std::string o = base::TrimSpace(open_id); !o.empty()) {
    id_type = "open_id", id = o;
  } else if (std::string c = base::TrimSpace(chat_id); !c.empty()) {
    id_type = "chat_id", id = c;
  } else if (!target.last_chat_id.empty()) {
    id_type = "chat_id", id = target.last_chat_id;
  } else if (!target.last_open_id.empty()) {
    id_type = "open_id", id = target.last_open_id;
  } else {
    return failure("no_push_target",
                   "飞书尚无活跃会话，请先在飞书给机器人发一条消息以记录推送目标");
  }
  // Both attempts share this one deadline: time spent on the card is no longer there for the text.
  const CallContext call{base::SteadyClock::now() + options_.push_timeout, {}};
  auto sent = [&](std::string_view msg_type) {
    return SendResult{{"ok", true},
                      {"channel", "feishu"},
                      {"msg_type", msg_type},
                      {"receive_id_type", id_type},
                      {"receive_id", id}};
  };
  try {
    const std::string card = MarshalFeishuCard(BuildCardFromPlainText(body, "主动推送"));
    // An answer that is not ok leads to the text below just as a transport error does; its code is
    // not reported.
    if (client->CreateMessage(call, id_type, id, "interactive", card).ok()) {
      return sent("interactive");
    }
  } catch (const FeishuTransportError&) {
    // The text below is the fallback; its own failure is reported.
  }
  try {
    // The text is cut to 3800 characters here, while the card was built from the whole body.
    const base::Json content = {{"text", base::TruncateRunes(body, 3800)}};
    const FeishuAnswer answer =
        client->CreateMessage(call, id_type, id, "text", base::Dump(content));
    if (answer.ok()) return sent("text");
    return failure("send_failed", "飞书返回错误 (code=" + std::to_string(answer.code) +
                                      " msg=" + answer.msg + ")");
  } catch (const FeishuTransportError& e) {
    return failure("send_failed", std::string("飞书主动推送失败：") + e.what());
  }
}

}  // namespace orvi::channels
