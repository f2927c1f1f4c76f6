// What an account does with one received message: its text, pictures,
// voice notes and files into an event for the assistant, and the answer
// back as text.
#include <vector>

#include "base/http_client.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "channels/web_address.h"
#include "channels/wechat/wechat_account.h"
#include "channels/wechat/wechat_media.h"

namespace orvi::channels {
namespace {

// Counted in characters, not bytes, so a Chinese answer gets as much room as an English one.
constexpr std::size_t kMaxReplyRunes = 1900;

// The values of an item's "type". Any other number, or a type that is no integer, reaches the
// default case and is skipped.
enum ItemType { kText = 1, kImage = 2, kVoice = 3, kFile = 4 };

// Returns a reference so that lookups can be nested. A missing member, or an object that is none,
// gives the static null, which outlives the call and yields null again on the next lookup.
const base::Json& member(const base::Json& object, std::string_view key) {
  static const base::Json kNull;
  const base::Json* v = object.is_object() ? base::FindMember(object, key) : nullptr;
  return v ? *v : kNull;
}

std::string textOf(const base::Json& object, std::string_view key) {
  const base::Json& v = member(object, key);
  return v.is_string() ? v.get<std::string>() : "";
}

std::string millis() {
  return std::to_string(base::UnixMillis(base::Now()));
}

}  // namespace

// Three rules in order: a non-empty peer list decides alone, then the owner from the login, then
// the first sender claims the account. With the list {"a"} and the owner "b", "b" is refused.
// Check and claim share one lock, so two first senders cannot both become the owner.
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

// Fetches one blob and decrypts it. A full address in the message wins; without one the address is
// built from the escaped query parameter.
std::string WechatAccount::downloadCDNMedia(const CallContext& call, std::string_view full_url,
                                            std::string_view query_param, std::string_view key) {
  std::string url = base::TrimSpace(full_url);
  if (url.empty()) {
    url = env_.cdn_base_url + "/c2c/download?encrypted_query_param=" + QueryEscape(query_param);
  } else if (!IsWebAddress(url)) {
    // The address comes from the network; nothing but the web is fetched.
    throw WechatMediaError("微信媒体地址无效");
  }
  base::HttpRequest req;
  req.method = "GET";
  req.url = url;
  // The earlier limit counts: with 10 s left for the message and a general limit of 30 s, the
  // download gets 10 s.
  req.deadline = std::min(call.deadline, base::SteadyClock::now() + env_.timings.general_timeout);
  req.stop = call.stop;
  req.max_body = kMaxAttachmentBytes;
  const base::HttpResponse resp = base::HttpClient(env_.timings.general_timeout).Send(req);
  // Tested before decryption, since a cut blob has lost its end and with it the padding.
  if (resp.body_cut) throw WechatMediaError("微信附件超过 15MB 限制");
  // An error page is no attachment, whatever bytes it holds.
  if (resp.status >= 400) {
    throw WechatMediaError("微信媒体下载失败 HTTP " + std::to_string(resp.status));
  }
  const std::string trimmed_key = base::TrimSpace(key);
  // No key means the blob is passed on as received.
  if (trimmed_key.empty()) return resp.body;
  return DecryptAES128ECB(resp.body, MediaKeyBytes(trimmed_key));
}

// Turns the items of one message into a single event, hands it to the handler and sends the
// answer. acceptMessages has already refused other senders and runs this on a thread per message,
// so a slow handler does not hold up the poll.
void WechatAccount::handleInboundMessage(const base::Json& msg, std::stop_token stop) {
  const InboundHandler handler = env_.handler ? env_.handler() : InboundHandler();
  if (!handler) return;
  const std::string from = base::TrimSpace(textOf(msg, "from_user_id"));
  const std::string context = textOf(msg, "context_token");
  // One time budget for the message: its downloads use up the same deadline that the handler gets.
  const CallContext call{base::SteadyClock::now() + env_.timings.handler_timeout, stop};

  InboundEvent event;
  event.Channel = "wechat";
  event.UserID = local_user_;
  event.PeerID = from;
  event.InputMode = "text";
  std::vector<std::string> notes;
  // The bytes of a media reference, or std::nullopt with a note of the
  // failure.
  auto fetch = [&](const base::Json& media, std::string_view key,
                   const char* failed) -> std::optional<std::string> {
    try {
      return downloadCDNMedia(call, textOf(media, "full_url"), textOf(media, "encrypt_query_param"),
                              key);
    } catch (const orvi::Error& e) {  // the media's own and the HTTP client's
      notes.push_back(failed + std::string(e.what()));
    }
    return std::nullopt;
  };
  auto hasMedia = [](const base::Json& media) {
    return !textOf(media, "encrypt_query_param").empty();
  };

  const base::Json& items = member(msg, "item_list");
  // The conditional yields a copy, which the loop keeps alive while `item` refers into it.
  // Anything but an array gives no rounds.
  for (const base::Json& item : items.is_array() ? items : base::Json::array()) {
    const base::Json& type = member(item, "type");
    switch (type.is_number_integer() ? type.get<int>() : 0) {
      case kText: {
        const std::string t = base::TrimSpace(textOf(member(item, "text_item"), "text"));
        if (t.empty()) break;
        // Text items are joined by line: "a" and "b" become "a\nb".
        if (!event.Text.empty()) event.Text += "\n";
        event.Text += t;
        break;
      }
      case kImage: {
        const base::Json& image = member(item, "image_item");
        const base::Json& media = member(image, "media");
        if (!hasMedia(media)) break;
        // The image's own key is hexadecimal and is turned into Base64, the form downloadCDNMedia
        // expects. When it is absent or malformed, the key of the media reference is used.
        std::string key = HexKeyAsBase64(base::TrimSpace(textOf(image, "aeskey")));
        if (key.empty()) key = textOf(media, "aes_key");
        std::optional<std::string> bytes = fetch(media, key, "图片下载失败：");
        if (!bytes || bytes->empty()) break;
        event.InputMode = "file";
        event.Attachments.push_back(
            {"image", "wechat-" + millis() + ".jpg", "image/jpeg", std::move(*bytes)});
        break;
      }
      case kVoice: {
        // Set before anything is checked, so a voice note with neither transcript nor media still
        // gets the voice answer at the end.
        event.InputMode = "voice";
        const base::Json& voice = member(item, "voice_item");
        // The platform's own transcript, when it made one, is the message.
        if (const std::string t = base::TrimSpace(textOf(voice, "text")); !t.empty()) {
          event.Text = t;
          break;
        }
        const base::Json& media = member(voice, "media");
        if (!hasMedia(media)) break;
        std::optional<std::string> bytes = fetch(media, textOf(media, "aes_key"), "语音下载失败：");
        if (!bytes || bytes->empty()) break;
        // Only a note is kept and AudioData stays empty, so a SILK note alone never reaches the
        // handler.
        if (IsSilkVoice(*bytes)) {
          notes.push_back(
              "收到微信 SILK 语音条，但未附带微信原生语音转文字且当前原生通道暂不支持 SILK "
              "解码，请直接发文字或在微信中开启语音转文字后重试");
          break;
        }
        event.AudioMime = DetectAudioMime(*bytes);
        event.AudioData = std::move(*bytes);
        break;
      }
      case kFile: {
        const base::Json& file = member(item, "file_item");
        const base::Json& media = member(file, "media");
        if (!hasMedia(media)) break;
        std::optional<std::string> bytes = fetch(media, textOf(media, "aes_key"), "文件下载失败：");
        if (!bytes || bytes->empty()) break;
        std::string name = base::TrimSpace(textOf(file, "file_name"));
        if (name.empty()) name = "wechat-file-" + millis();
        event.InputMode = "file";
        event.Attachments.push_back(
            {"file", std::move(name), "application/octet-stream", std::move(*bytes)});
        break;
      }
      default:
        break;
    }
  }

  std::string answer;
  // Notes are sent only when the event holds nothing usable. A message with a text and a failed
  // picture goes to the handler with the text alone.
  if (!event.Text.empty() || !event.AudioData.empty() || !event.Attachments.empty()) {
    try {
      std::optional<InboundReply> reply = handler(call, event);
      // No reply, or a blank one, leaves the answer empty and nothing is sent.
      if (reply) answer = base::TruncateRunes(base::TrimSpace(reply->Reply), kMaxReplyRunes);
    } catch (const std::exception& e) {
      answer = std::string("（Orvi 处理失败：") + e.what() + "）";
    }
  } else if (!notes.empty()) {
    answer = "未能读取你发送的媒体文件：";
    // The separator goes between notes only: two notes read "A；B".
    for (std::size_t i = 0; i < notes.size(); ++i) answer += (i ? "；" : "") + notes[i];
  } else if (event.InputMode == "voice") {
    answer = "（微信语音条未包含自带转写文字，请发文字或通过飞书语音条发送）";
  }
  if (answer.empty()) return;
  try {
    // Uses this message's own context and sender, not the stored ones, which a newer message may
    // have replaced meanwhile.
    sendTextWithContext(answer, context, from);
  } catch (const std::exception& e) {
    // The sender gets nothing; the log is the only trace.
    base::LogLine("wechat answer", e.what());
  }
}

}  // namespace orvi::channels
