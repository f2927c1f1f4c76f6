/*
 * Checks how WeChat messages made of text, picture, voice and file items become one InboundEvent,
 * or a reply telling the sender what could not be read. Small builders make the item JSON, deliver
 * queues one message at the fake server and waits until the channel has dealt with it, and the
 * tests then look at the recorded events and the replies sent. Media are stored encrypted with
 * kKey or raw, so download, key handling and decryption run as well. The last tests call the media
 * functions directly with crafted blocks, keys and first bytes.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "base/ids.h"
#include "base/text.h"
#include "channels/wechat/wechat_fixture.h"
#include "channels/wechat/wechat_media.h"

namespace orvi::channels {
namespace {

using Json = nlohmann::ordered_json;
using orvi::testing::FakeILinkServer;

const std::string kKey = "0123456789abcdef";  // 16 bytes

// An empty key leaves the field out altogether, which makes the channel take the downloaded bytes
// as they are, without decrypting.
Json media(const std::string& param, const std::string& aes_key) {
  Json m = {{"encrypt_query_param", param}};
  if (!aes_key.empty()) m["aes_key"] = aes_key;
  return m;
}
Json textItem(const std::string& text) {
  return {{"type", 1}, {"text_item", {{"text", text}}}};
}
Json imageItem(const Json& ref, const std::string& own_hex_key = "") {
  Json image = {{"media", ref}};
  if (!own_hex_key.empty()) image["aeskey"] = own_hex_key;
  return {{"type", 2}, {"image_item", image}};
}
Json voiceItem(const Json& ref, const std::string& transcript = "") {
  Json voice = {{"media", ref}};
  if (!transcript.empty()) voice["text"] = transcript;
  return {{"type", 3}, {"voice_item", voice}};
}
Json fileItem(const Json& ref, const std::string& name) {
  return {{"type", 4}, {"file_item", {{"file_name", name}, {"media", ref}}}};
}

// The account bound to "wx-owner", with helpers that send one message of
// items and wait until the channel has dealt with it.
class WechatInboundTest : public WechatChannelTest {
 protected:
  // Messages delivered so far in this test. deliver raises it first and waits for that total, so
  // the nth call waits for the nth message to be dealt with.
  std::size_t handled_count_ = 0;

  void SetUp() override {
    WechatChannelTest::SetUp();
    bind();
  }

  void deliver(std::vector<Json> items) {
    Json msg = FakeILinkServer::TextMessage("wx-owner", "", "ctx-m");
    msg["item_list"] = std::move(items);
    fake_.QueueMessages({msg});
    handled_.WaitFor(++handled_count_);
  }
  std::vector<InboundEvent> events() {
    // Copies the list under the lock, so tests can look through it even while the handler adds to
    // the original.
    std::lock_guard lock(mu_);
    return inbound_;
  }
  // The texts sent back, in order.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const Json& s : fake_.Sent()) out.push_back(s["msg"]["item_list"][0]["text_item"]["text"]);
    return out;
  }
};

TEST_F(WechatInboundTest, TextAndAPictureGiveTheTextAndOneImage) {
  fake_.AddMedia("img-1", "JPEG bytes", kKey);
  deliver({textItem(" 看看这张图 "), imageItem(media("img-1", base::EncodeBase64(kKey)))});
  const std::vector<InboundEvent> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "看看这张图");
  EXPECT_EQ(got[0].InputMode, "file");
  ASSERT_EQ(got[0].Attachments.size(), 1u);
  const InboundAttachment& a = got[0].Attachments[0];
  EXPECT_EQ(a.Kind, "image");
  EXPECT_EQ(a.Mime, "image/jpeg");
  EXPECT_EQ(a.Data, "JPEG bytes");
  EXPECT_EQ(a.Filename.rfind("wechat-", 0), 0u) << a.Filename;
  EXPECT_EQ(a.Filename.substr(a.Filename.size() - 4), ".jpg");
  EXPECT_EQ(sent(), std::vector<std::string>{"收到：看看这张图"});
}

TEST_F(WechatInboundTest, EveryFormOfTheKeyDecryptsAlike) {
  // The key is accepted as Base64 of its 16 raw bytes or Base64 of its 32 hexadecimal digits. The
  // picture's wrong key is also 16 bytes long, so it would not be refused for its length; only the
  // order of preference gives the right data.
  const std::string hex = base::HexEncode(kKey);
  fake_.AddMedia("k-raw", "same bytes", kKey);
  fake_.AddMedia("k-hex", "same bytes", kKey);
  fake_.AddMedia("k-own", "same bytes", kKey);
  deliver({fileItem(media("k-raw", base::EncodeBase64(kKey)), "raw.bin"),
           fileItem(media("k-hex", base::EncodeBase64(hex)), "hex.bin"),
           // The picture's own hexadecimal key goes before a wrong one.
           imageItem(media("k-own", base::EncodeBase64("wrong key 16 b!!")), hex)});
  const std::vector<InboundEvent> got = events();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].Attachments.size(), 3u);
  for (const InboundAttachment& a : got[0].Attachments) EXPECT_EQ(a.Data, "same bytes");
  EXPECT_EQ(got[0].Attachments[0].Filename, "raw.bin");
  EXPECT_EQ(got[0].Attachments[0].Mime, "application/octet-stream");
}

TEST_F(WechatInboundTest, VoiceNotesGiveTheirTranscriptOrTheirAudio) {
  fake_.AddMedia("v-ogg", "OggS voice", kKey);
  // "v-unused" is not added to the fake CDN. The transcript makes the download unnecessary, and
  // the zero count below proves that none was tried.
  deliver({voiceItem(media("v-unused", base::EncodeBase64(kKey)), " 明天九点开会 ")});
  EXPECT_EQ(fake_.MediaRequests(), 0u);  // the platform's transcript is enough
  deliver({voiceItem(media("v-ogg", base::EncodeBase64(kKey)))});

  const std::vector<InboundEvent> got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].InputMode, "voice");
  EXPECT_EQ(got[0].Text, "明天九点开会");
  EXPECT_TRUE(got[0].AudioData.empty());
  EXPECT_EQ(got[1].InputMode, "voice");
  EXPECT_EQ(got[1].AudioData, "OggS voice");
  EXPECT_EQ(got[1].AudioMime, "audio/ogg");
}

TEST_F(WechatInboundTest, WhatCannotBeReadIsToldToTheSenderOnlyWhenNothingElseCame) {
  fake_.AddMedia("silk", std::string("\x02#!SILK_V3 frames"), kKey);
  const struct {
    const char* label;
    std::vector<Json> items;
    std::string answer;
  } cases[] = {
      {"a SILK voice note",
       {voiceItem(media("silk", base::EncodeBase64(kKey)))},
       "未能读取你发送的媒体文件：收到微信 SILK "
       "语音条，但未附带微信原生语音转文字且当前原生通道暂不"
       "支持 SILK 解码，请直接发文字或在微信中开启语音转文字后重试"},
      // Without a key the CDN's error page would be taken as the file.
      {"an error page of the CDN",
       {fileItem(media("missing", ""), "a.pdf"), imageItem(media("missing", ""))},
       "未能读取你发送的媒体文件：文件下载失败：微信媒体下载失败 HTTP "
       "404；图片下载失败：微信媒体下载失败 HTTP 404"},
      {"a voice note with neither transcript nor media",
       {Json{{"type", 3}, {"voice_item", Json::object()}}},
       "（微信语音条未包含自带转写文字，请发文字或通过飞书语音条发送）"},
      {"a picture that failed beside a text",
       {textItem("只看文字"), imageItem(media("gone", ""))},
       "收到：只看文字"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case adds exactly one answer. Failures are told in a single message, with their reasons
    // joined in item order, and go unmentioned when a text came with them.
    deliver(c.items);
    ASSERT_TRUE(fake_.WaitSent(++n));
    EXPECT_EQ(sent().back(), c.answer);
  }
  ASSERT_EQ(events().size(), 1u);  // only the text reached the assistant
  EXPECT_TRUE(events()[0].Attachments.empty());
}

TEST_F(WechatInboundTest, ABlobOfExactlyFifteenMebibytesIsTakenAndOneByteMoreIsRefused) {
  // The blobs are stored raw and fetched without a key, so their sizes are exactly the limit and
  // the limit plus 1; block padding would shift them.
  fake_.AddRawMedia("big", std::string(kMaxAttachmentBytes, 'b'));
  fake_.AddRawMedia("bigger", std::string(kMaxAttachmentBytes + 1, 'b'));
  deliver({fileItem(media("big", ""), "")});
  ASSERT_EQ(events().size(), 1u);
  ASSERT_EQ(events()[0].Attachments.size(), 1u);
  EXPECT_EQ(events()[0].Attachments[0].Data.size(), kMaxAttachmentBytes);
  EXPECT_EQ(events()[0].Attachments[0].Filename.rfind("wechat-file-", 0), 0u);

  deliver({fileItem(media("bigger", ""), "x.bin")});
  ASSERT_TRUE(fake_.WaitSent(2));
  EXPECT_EQ(sent().back(), "未能读取你发送的媒体文件：文件下载失败：微信附件超过 15MB 限制");
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(WechatInboundTest, LongAnswersAreCutAndErrorsAreWrapped) {
  answer_ = [](const InboundEvent& e) -> std::optional<InboundReply> {
    if (e.Text == "坏") throw orvi::Error("引擎不可用");
    std::string two_thousand;
    // This character takes 3 bytes in UTF-8, so the text has 6000 bytes but 2000 characters. The
    // cut to 1900 counts characters, not bytes.
    for (int i = 0; i < 2000; ++i) two_thousand += "字";
    return InboundReply{.Reply = two_thousand};
  };
  deliver({textItem("长")});
  deliver({textItem("坏")});
  ASSERT_TRUE(fake_.WaitSent(2));
  EXPECT_EQ(base::RuneCount(sent()[0]), 1900u);
  EXPECT_EQ(sent()[1], "（Orvi 处理失败：引擎不可用）");
}

// AES-128-ECB of whole blocks, without adding padding.
std::string encryptBlocks(const std::string& plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // 16 spare bytes, since the EVP calls may write up to one block more than the input; the resize
  // below trims to the length written.
  std::string out(plain.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr,
                     reinterpret_cast<const unsigned char*>(kKey.data()), nullptr);
  // With padding off, the caller decides the last bytes, including invalid padding. The input must
  // then be a whole number of 16-byte blocks.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_EncryptUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), dst + n, &tail);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

TEST(WechatMediaTest, PaddingIsRemovedOnlyWhenItIsValid) {
  const std::string body = "0123456789";  // 10 bytes: 6 of padding make a block
  // Valid padding is n copies of the byte n, with n from 1 to 16. In the last case the final byte
  // 3 asks for three bytes of 3, but they are 2, 3, 3. That text, like those ending in 0 and 17,
  // comes back whole and no error is raised.
  const struct {
    const char* label;
    std::string plain;
    std::string want;
  } cases[] = {
      {"valid padding", body + std::string(6, '\x06'), body},
      {"a whole block of padding", std::string(16, 'x') + std::string(16, '\x10'),
       std::string(16, 'x')},
      {"ending in 0", body + std::string(5, '\x06') + '\0', body + std::string(5, '\x06') + '\0'},
      {"ending in 17", std::string(15, 'y') + '\x11', std::string(15, 'y') + '\x11'},
      {"inconsistent bytes", body + "\x02\x02\x03\x02\x03\x03", body + "\x02\x02\x03\x02\x03\x03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DecryptAES128ECB(encryptBlocks(c.plain), kKey), c.want);
  }
}

TEST(WechatMediaTest, BadKeysAndPartialBlocksAreRefused) {
  try {
    DecryptAES128ECB(std::string(16, 'a'), "short");
    FAIL() << "no error";
  } catch (const WechatMediaError& e) {
    EXPECT_STREQ(e.what(), "invalid AES-128 key length 5");
  }
  // Neither 0 nor 17 bytes is a positive multiple of 16. Empty input would pass a test of the
  // remainder alone, as 0 % 16 is 0.
  for (const std::string& data : {std::string(), std::string(17, 'a')}) {
    try {
      DecryptAES128ECB(data, kKey);
      FAIL() << "no error for " << data.size() << " bytes";
    } catch (const WechatMediaError& e) {
      EXPECT_STREQ(e.what(), "invalid ciphertext block length");
    }
  }
  EXPECT_THROW(MediaKeyBytes("not base64!"), WechatMediaError);
}

TEST(WechatMediaTest, AudioTypesAreToldByTheirFirstBytes) {
  // An MPEG audio frame starts with 11 set bits: FF FB has them, while FF D0 does not, since D0 is
  // 1101 0000. "#!AM" is cut short of the full AMR marker, so a partial match must not count.
  const struct {
    std::string audio;
    const char* want;
  } cases[] = {
      {"RIFF....WAVE", "audio/wav"},
      {"OggS\x00\x02", "audio/ogg"},
      {"ID3\x04", "audio/mpeg"},
      {"\xFF\xFB\x90\x44", "audio/mpeg"},
      {"\xFF\xD0\x90\x01", "audio/octet-stream"},
      {"#!AMR\n", "audio/amr"},
      {"#!AM", "audio/octet-stream"},
      {"abc", "audio/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DetectAudioMime(c.audio), c.want);
  }
}

}  // namespace
}  // namespace orvi::channels
