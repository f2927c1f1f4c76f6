/*
 * Decrypts the media blobs of messages and tells audio formats by their first bytes. MediaKeyBytes
 * turns a Base64 key into the bytes that DecryptAES128ECB takes; HexKeyAsBase64 first brings an
 * image's hexadecimal key into that Base64 form, so both kinds share one path. Unusable keys and
 * ciphertext throw WechatMediaError, while a malformed hexadecimal key gives an empty text. The
 * functions share no mutable state.
 */
#include "channels/wechat/wechat_media.h"

#include <memory>
#include <optional>

#include <openssl/evp.h>

#include "base/base64.h"

namespace orvi::channels {
namespace {

constexpr std::size_t kBlock = 16;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of an even-length hexadecimal text; std::nullopt otherwise.
std::optional<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexDigit(hex[i]);
    const int lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4f" gives 4 * 16 + 15 = 79.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Lets the unique_ptr free the context on the throwing path as well.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string DecryptAES128ECB(std::string_view data, std::string_view key) {
  if (key.size() != kBlock) {
    throw WechatMediaError("invalid AES-128 key length " + std::to_string(key.size()));
  }
  if (data.empty() || data.size() % kBlock != 0) {
    throw WechatMediaError("invalid ciphertext block length");
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  // One block more than the input, the room OpenSSL may need while decrypting.
  std::string out(data.size() + kBlock, '\0');
  int n = 0;
  int tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // Padding is checked below, where invalid padding is no error.
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_DecryptUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), dst + n, &tail) == 1;
  if (!ok) throw WechatMediaError("AES-128 decryption failed");
  out.resize(static_cast<std::size_t>(n + tail));

  // The last byte names the padding's length, and that many bytes must all hold it. 32 bytes
  // ending in four bytes of value 4 shrink to 28; a last byte of 32 is above the block size and
  // leaves the data whole. A single block of sixteen 16s becomes empty.
  const auto pad = static_cast<unsigned char>(out.back());
  if (pad < 1 || pad > kBlock || pad > out.size()) return out;
  for (std::size_t i = out.size() - pad; i < out.size(); ++i) {
    if (static_cast<unsigned char>(out[i]) != pad) return out;
  }
  out.resize(out.size() - pad);
  return out;
}

std::string MediaKeyBytes(std::string_view base64_key) {
  std::optional<std::string> raw = base::DecodeBase64(base64_key);
  if (!raw) throw WechatMediaError("微信媒体密钥不是有效的 Base64");
  // 32 bytes cannot be an AES-128 key, so they are tried as hexadecimal text. Other lengths pass
  // through and are refused by DecryptAES128ECB.
  if (raw->size() == 2 * kBlock) {
    if (std::optional<std::string> bytes = hexDecode(*raw)) return *bytes;
  }
  return *raw;
}

std::string HexKeyAsBase64(std::string_view hex) {
  std::optional<std::string> bytes = hexDecode(hex);
  // A blank key decodes to no bytes and also gives an empty text, which makes the caller fall back
  // to the media's key.
  return bytes && !bytes->empty() ? base::EncodeBase64(*bytes) : "";
}

std::string DetectAudioMime(std::string_view audio) {
  if (audio.size() >= 4) {
    if (startsWith(audio, "RIFF")) return "audio/wav";
    if (startsWith(audio, "OggS")) return "audio/ogg";
    // Either an ID3 tag or an MPEG frame header, which starts with eleven set bits: 0xFF and the
    // top three of the next byte.
    if (startsWith(audio, "ID3") || (static_cast<unsigned char>(audio[0]) == 0xFF &&
                                     static_cast<unsigned char>(audio[1]) >= 0xE0)) {
      return "audio/mpeg";
    }
  }
  if (audio.size() >= 5 && startsWith(audio, "#!AMR")) return "audio/amr";
  return "audio/octet-stream";
}

bool IsSilkVoice(std::string_view audio) {
  // Searched for, not compared at the start, because other bytes may precede it. The seven
  // characters must end within the first 16 bytes, so they start at offset 9 at the latest.
  return audio.substr(0, kBlock).find("SILK_V3") != std::string_view::npos;
}

}  // namespace orvi::channels
