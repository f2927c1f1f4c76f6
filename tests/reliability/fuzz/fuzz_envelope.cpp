// The reply envelope decoder: a model's free-text answer, whatever it holds,
// gives a reply or a format error, never anything worse.

#include <cstdint>
#include <string_view>

#include "ai/reply_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const orvi::ai::CommandResponse response = orvi::ai::unwrapReply(text);
    (void)orvi::ai::ToJson(response).dump();
  } catch (const orvi::ai::ReplyFormatError&) {
    // Not an envelope: the engine reports it as such.
  }
  (void)orvi::ai::extractJSONObject(text);
  (void)orvi::ai::extractPartialReplyJSON(text);
  return 0;
}
