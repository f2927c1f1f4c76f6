// What an account does with one received message.
//
// FIXME: pictures, voice notes and files (the media CDN) are not read yet;
// only the text of a message reaches the assistant.
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "channels/wechat/wechat_account.h"

namespace orvi::channels {
namespace {

constexpr std::size_t kMaxReplyRunes = 1900;

std::string textOf(const base::Json& object, std::string_view key) {
  const base::Json* v = base::FindMember(object, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace

bool WechatAccount::isAuthorizedSender(const std::string& sender) {
  const std::string from = base::TrimSpace(sender);
  if (from.empty()) return false;
  std::lock_guard lock(mu_);
  if (!store_.allowed_peers.empty()) {
    for (const std::string& p : store_.allowed_peers) {
      if (p == from) return true;
    }
    return false;
  }
  const std::string owner = base::TrimSpace(store_.user_id);
  if (!owner.empty()) return from == owner;
  // No owner yet (the login named none): the first sender is it.
  store_.allowed_peers = {from};
  saveStoreLocked();
  return true;
}

void WechatAccount::handleInboundMessage(const base::Json& msg, std::stop_token stop) {
  const InboundHandler handler = env_.handler ? env_.handler() : InboundHandler();
  if (!handler) return;
  const std::string from = base::TrimSpace(textOf(msg, "from_user_id"));
  const std::string context = textOf(msg, "context_token");

  InboundEvent event;
  event.Channel = "wechat";
  event.UserID = local_user_;
  event.PeerID = from;
  event.InputMode = "text";
  if (const base::Json* items = base::FindMember(msg, "item_list"); items && items->is_array()) {
    for (const base::Json& item : *items) {
      const base::Json* type = base::FindMember(item, "type");
      const base::Json* text_item = base::FindMember(item, "text_item");
      if (!type || *type != 1 || !text_item) continue;
      const std::string t = base::TrimSpace(textOf(*text_item, "text"));
      if (t.empty()) continue;
      if (!event.Text.empty()) event.Text += "\n";
      event.Text += t;
    }
  }
  if (event.Text.empty()) return;

  std::string answer;
  try {
    std::optional<InboundReply> reply =
        handler({base::SteadyClock::now() + env_.timings.handler_timeout, stop}, event);
    if (reply) answer = base::TruncateRunes(base::TrimSpace(reply->Reply), kMaxReplyRunes);
  } catch (const std::exception& e) {
    answer = std::string("（Orvi 处理失败：") + e.what() + "）";
  }
  if (answer.empty()) return;
  try {
    sendTextWithContext(answer, context, from);
  } catch (const std::exception&) {
    base::LogCaught("wechat answer");
  }
}

}  // namespace orvi::channels
