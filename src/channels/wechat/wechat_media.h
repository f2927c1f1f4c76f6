#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvi::channels {

// The media of WeChat messages: the blobs on the platform's CDN are
// encrypted with AES-128 in ECB mode with PKCS#7 padding, under a key that
// comes with each message.

// A blob could not be fetched, was too big, or could not be decrypted;
// what() says which.
class WechatMediaError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// Decrypts every 16-byte block of `data` on its own under the 16-byte `key`
// and removes valid PKCS#7 padding (invalid padding leaves the data whole).
// Throws WechatMediaError for a key of another length or data that is empty
// or not made of whole blocks.
std::string DecryptAES128ECB(std::string_view data, std::string_view key);

// The 16 key bytes of a message's Base64 key, which holds either the bytes
// themselves or their 32-digit hexadecimal text. Throws WechatMediaError when
// it is not Base64.
std::string MediaKeyBytes(std::string_view base64_key);

// An image item's own key (32 hexadecimal digits) as Base64 of its 16 bytes;
// empty when it is not hexadecimal.
std::string HexKeyAsBase64(std::string_view hex);

// "audio/wav", "audio/ogg", "audio/mpeg" or "audio/amr" by the first bytes;
// "audio/octet-stream" otherwise.
std::string DetectAudioMime(std::string_view audio);

// Whether a voice note is in the SILK v3 format (the marker within its first
// 16 bytes), which nothing here decodes.
bool IsSilkVoice(std::string_view audio);

}  // namespace orvi::channels
