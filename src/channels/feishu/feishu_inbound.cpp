// One accepted message on a thread of its own: the grey "processing" card,
// the download of a picture, file or voice note, the assistant's turn, and
// the answer card in place of the placeholder.
#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "channels/card_markdown.h"
#include "channels/feishu/feishu_channel.h"
#include "channels/feishu_card.h"

namespace orvi::channels {
namespace {

constexpr std::size_t kMaxTextRunes = 3800;

// The member `key` of the JSON text `content` when it is a non-empty text;
// std::nullopt when the content does not decode.
std::optional<std::string> contentKey(std::string_view content, std::string_view key) {
  std::optional<base::Json> body = base::TryParse(content);
  if (!body || !body->is_object()) return std::nullopt;
  const base::Json* v = base::FindMember(*body, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

FeishuCardSpec noticeCard(std::string tag, std::string templ, std::string body) {
  FeishuCardSpec card;
  card.Title = "Orvi";
  card.Tag = std::move(tag);
  card.Template = std::move(templ);
  card.Body = std::move(body);
  return card;
}

// Whether one way of answering went through: no transport error and code 0.
template <typename Step>
bool went(Step&& step) {
  try {
    return step().ok();
  } catch (const FeishuTransportError&) {
    return false;  // the next way of answering is tried
  }
}

// What a download of each kind says while it runs and when it fails.
struct MediaKind {
  const char* key;            // the content's member naming the resource
  const char* resource_type;  // "file" or "image"
  const char* failed_tag;
  const char* failed_body;  // before the error text
  const char* failed_hint;  // after it
};

constexpr MediaKind kFile{"file_key", "file", "文件读取失败", "未能下载飞书文件（",
                          "），请确认应用已开通 im:resource 权限。"};
constexpr MediaKind kAudio{"file_key", "file", "语音读取失败", "未能下载飞书语音文件（",
                           "），请确认应用已开通 im:resource 读取权限。"};
constexpr MediaKind kImage{"image_key", "image", "图片读取失败", "未能下载飞书图片（",
                           "），请确认应用已开通 im:resource 权限。"};

}  // namespace

std::shared_ptr<FeishuClient> FeishuChannel::currentClient() const {
  std::lock_guard lock(mu_);
  return client_;
}

void FeishuChannel::handleMessage(const CallContext& call, const InboundHandler& handler,
                                  const ReceivedMessage& msg) {
  InboundEvent event = msg.event;
  std::string placeholder;
  // Downloads the resource the content names; false when the message is
  // answered already (a failed download) or not at all (no key).
  auto download = [&](const MediaKind& kind, const std::string& thinking,
                      std::string& out) -> bool {
    const std::optional<std::string> key = contentKey(msg.content, kind.key);
    if (!key || key->empty()) return false;
    placeholder = sendThinkingCard(call, msg.message_id, thinking);
    try {
      out = downloadResource(call, msg.message_id, *key, kind.resource_type);
      return true;
    } catch (const orvi::Error& e) {
      replyCardOrText(call, msg, placeholder,
                      noticeCard(kind.failed_tag, "orange",
                                 std::string(kind.failed_body) + e.what() + kind.failed_hint),
                      "");
      return false;
    }
  };

  if (msg.message_type == "file") {
    std::optional<base::Json> body = base::TryParse(msg.content);
    if (!body || !body->is_object()) return;
    std::string name;
    if (const base::Json* n = base::FindMember(*body, "file_name"); n && n->is_string()) {
      name = base::TrimSpace(n->get<std::string>());
    }
    if (name.empty()) name = "feishu-file";
    std::string bytes;
    if (!download(kFile, "收到文件「" + name + "」，正在归档至本机并读取分析…", bytes)) return;
    event.InputMode = "file";
    event.Attachments.push_back({"file", name, "application/octet-stream", std::move(bytes)});
  } else if (msg.message_type == "audio") {
    std::string bytes;
    if (!download(kAudio, "收到语音条，正在调用本机 whisper-zh 离线转写并分析…", bytes)) return;
    event.InputMode = "voice";
    event.AudioData = std::move(bytes);
    event.AudioMime = "audio/opus";
  } else if (msg.message_type == "image") {
    std::string bytes;
    if (!download(kImage, "收到图片，正在归档至本机并调用助理分析…", bytes)) return;
    event.InputMode = "file";
    event.Attachments.push_back({"image",
                                 "feishu-" + std::to_string(base::UnixMillis(base::Now())) + ".png",
                                 "image/png", std::move(bytes)});
  } else {
    event.Text = ExtractFeishuText(msg.message_type, msg.content);
    if (event.Text.empty()) return;
    placeholder = sendThinkingCard(
        call, msg.message_id, "正在结合本地记忆、挂载资料与已连接应用（PMS 等）分析指令，请稍候…");
  }

  FeishuCardSpec card;
  std::string fallback;
  try {
    std::optional<InboundReply> reply = handler(call, event);
    if (!reply) return;  // the placeholder stays as it is
    card = reply->Card ? *reply->Card : BuildCardFromPlainText(reply->Reply, "");
    fallback = reply->Reply;
  } catch (const std::exception& e) {
    card = noticeCard("处理失败", "carmine", std::string("指令处理失败：") + e.what());
    fallback = card.Body;
  }
  // The answer has a time of its own: the handler may have used up the
  // message's.
  const CallContext answer{base::SteadyClock::now() + options_.answer_timeout, call.stop};
  replyCardOrText(answer, msg, placeholder, card, fallback);
}

std::string FeishuChannel::downloadResource(const CallContext& call, const std::string& message_id,
                                            const std::string& key, const std::string& type) {
  std::shared_ptr<FeishuClient> client = currentClient();
  if (!client) throw FeishuChannelError("飞书客户端未连接");
  // A transport error is passed on with its own text.
  FeishuResource res = client->GetMessageResource(call, message_id, key, type, kMaxAttachmentBytes);
  if (!res.answer.ok()) {
    throw FeishuChannelError("code=" + std::to_string(res.answer.code) + " msg=" + res.answer.msg);
  }
  if (!res.has_stream) throw FeishuChannelError("空文件流");
  if (res.too_big) throw FeishuChannelError("附件超过 15MB 限制");
  return std::move(res.data);
}

std::string FeishuChannel::sendThinkingCard(const CallContext& call, const std::string& message_id,
                                            const std::string& text) {
  std::shared_ptr<FeishuClient> client = currentClient();
  if (!client || message_id.empty()) return "";
  FeishuCardSpec card = noticeCard("处理中", "grey", text);
  card.Icon = "robot_outlined";
  try {
    const FeishuAnswer answer =
        client->ReplyMessage(call, message_id, "interactive", MarshalFeishuCard(card));
    const base::Json* id = answer.ok() ? base::FindMember(answer.data, "message_id") : nullptr;
    return id && id->is_string() ? id->get<std::string>() : "";
  } catch (const FeishuTransportError& e) {
    // The answer then goes out as a new reply.
    base::LogLine("feishu processing card", e.what());
    return "";
  }
}

void FeishuChannel::replyCardOrText(const CallContext& call, const ReceivedMessage& msg,
                                    const std::string& placeholder_id, const FeishuCardSpec& card,
                                    const std::string& fallback) {
  std::shared_ptr<FeishuClient> client = currentClient();
  if (!client) return;
  // Every card way comes before the text, so that the buttons stay whenever
  // the platform takes a card at all.
  const std::string json = MarshalFeishuCard(card);
  if (!placeholder_id.empty() &&
      went([&] { return client->PatchMessage(call, placeholder_id, json); })) {
    return;
  }
  if (went([&] { return client->ReplyMessage(call, msg.message_id, "interactive", json); })) {
    return;
  }
  if (!msg.chat_id.empty() && went([&] {
        return client->CreateMessage(call, "chat_id", msg.chat_id, "interactive", json);
      })) {
    return;
  }
  std::string plain = base::TrimSpace(fallback);
  if (plain.empty()) plain = base::TrimSpace(card.Body);
  if (plain.empty()) return;
  // A text message may mention too: the answer may echo outside text.
  const base::Json content = {
      {"text", neutraliseMentions(base::TruncateRunes(plain, kMaxTextRunes))}};
  if (!went([&] {
        return client->ReplyMessage(call, msg.message_id, "text", base::Dump(content));
      })) {
    base::LogLine("feishu answer", "sent in no form: card and text both refused");
  }
}

}  // namespace orvi::channels
