/*
 * Takes a message that a bridge posts from outside and answers with the assistant's reply. The
 * handler checks the shared secret, fills an InboundEvent from the JSON body, decoding base64
 * audio and attachments, and runs it through processInboundChannelEvent. The result goes back as
 * one JSON object, with null for an absent card and for empty lists.
 */
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "base/base64.h"
#include "base/text.h"
#include "channels/types.h"
#include "server/body.h"
#include "server/handler.h"
#include "server/inbound_turn.h"
#include "server/reply.h"
#include "server/routes/routes.h"
#include "server/services.h"
#include "store/settings.h"

namespace orvi::server {
namespace {

// 25 MiB, or 26,214,400 bytes, for the whole JSON body. Base64 takes four characters for three
// bytes, so the decoded media comes to less than 19 MiB. The route options and ObjectBody both use
// this limit and should change together.
constexpr std::size_t kInboundLimit = std::size_t{25} << 20;

// Equal texts, compared in a time that does not tell where they differ.
bool sameSecret(const std::string& a, const std::string& b) {
  // The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both buffers.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

template <class T>
base::Json listOrNull(const std::vector<T>& items) {
  // An empty vector becomes null, not [], so readers of these members must accept null.
  if (items.empty()) return nullptr;
  base::Json list = base::Json::array();
  for (const T& item : items) {
    // The choice is made at compile time, so strings need no store::ToJson overload, while other
    // item types must have one.
    if constexpr (std::is_same_v<T, std::string>) {
      list.push_back(item);
    } else {
      list.push_back(store::ToJson(item));
    }
  }
  return list;
}

base::Json cardJson(const channels::FeishuCardSpec& card) {
  base::Json j = base::Json::object();
  j["messageId"] = card.MessageID;
  j["title"] = card.Title;
  j["tag"] = card.Tag;
  j["template"] = card.Template;
  j["icon"] = card.Icon;
  j["transcript"] = card.Transcript;
  j["body"] = card.Body;
  j["actions"] = listOrNull(card.Actions);
  j["appliedCount"] = card.AppliedCount;
  j["canUndo"] = card.CanUndo;
  j["memorySuggestions"] = listOrNull(card.MemorySuggestions);
  j["footer"] = card.Footer;
  return j;
}

// An outside sender's message, with the bridge secret; the same turn as a
// channel's.
void handleChannelInbound(Services& s, Request& req, Response& res) {
  const std::string secret =
      store::TrimmedSetting(orEmpty([&] { return store::GetSettings(s.store); }), "bridge_secret");
  // An unset secret refuses everyone; without that test a request lacking the header would match
  // it as equal empty texts. A failed settings read also ends here, as it yields no secret.
  if (secret.empty() || !sameSecret(base::TrimSpace(req.Header("X-Bridge-Secret")), secret)) {
    throw ReplyError(401, "unauthorized bridge secret");
  }
  const ObjectBody body(req, kInboundLimit);
  channels::InboundEvent event;
  event.Channel = base::TrimSpace(body.Text("channel"));
  event.UserID = base::TrimSpace(body.Text("user_id"));
  event.PeerID = base::TrimSpace(body.Text("peer_id"));
  event.InputMode = base::TrimSpace(body.Text("input_mode"));
  event.Text = base::TrimSpace(body.Text("text"));
  event.AudioMime = base::TrimSpace(body.Text("audio_mime"));
  if (const std::string audio = base::TrimSpace(body.Text("audio_base64")); !audio.empty()) {
    std::optional<std::string> bytes = base::DecodeBase64(audio);
    if (!bytes || bytes->empty()) {
      // Answers 200 with only a reply text, and no turn runs. Blank audio is different: it skips
      // this block and the message goes on.
      writeJSON(res, 200, {{"reply", "（语音数据格式异常，请重发或改发文字）"}});
      return;
    }
    event.AudioData = std::move(*bytes);
  }
  if (const base::Json* list = body.List("attachments")) {
    for (const base::Json& entry : *list) {
      const base::Json* item = objectBody(entry);
      std::optional<std::string> data =
          base::DecodeBase64(base::TrimSpace(textMember(item, "data_base64")));
      // A bad or empty attachment is dropped and the rest are kept, unlike bad audio, which ends
      // the request.
      if (!data || data->empty()) continue;
      event.Attachments.push_back({textMember(item, "kind"), textMember(item, "filename"),
                                   textMember(item, "mime"), std::move(*data)});
    }
  }
  const channels::InboundReply reply =
      orReply(500, [&] { return processInboundChannelEvent(s, event); });
  writeJSON(res, 200,
            {{"reply", reply.Reply},
             {"botName", reply.BotName},
             {"transcript", reply.Transcript},
             {"engine", reply.Engine},
             {"fallback", reply.Fallback},
             {"usedTools", listOrNull(reply.UsedTools)},
             {"card", reply.Card ? cardJson(*reply.Card) : base::Json(nullptr)}});
}

}  // namespace

void RegisterChannelInboundRoutes(Router& mux, Services& services) {
  // Open to other machines (a bridge elsewhere), which the secret checks.
  const RouteOptions options{.body_limit = kInboundLimit, .access = Access::Remote};
  // Both paths share one handler, so the channel comes from the body even on the wechat path.
  AddRoute(mux, services, "POST /api/channels/inbound", handleChannelInbound, options);
  AddRoute(mux, services, "POST /api/channels/wechat", handleChannelInbound, options);
}

}  // namespace orvi::server
