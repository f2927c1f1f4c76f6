// What the chat platforms send: Feishu/Lark long-connection frames (protobuf)
// with their split events, Telegram's update replies, and the socket
// addresses a platform hands out for its WebSocket.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "channels/feishu/feishu_frame.h"
#include "channels/slack/web_api.h"
#include "channels/telegram/bot_api.h"
#include "channels/websocket_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using namespace orvi::channels;

  if (const auto frame = DecodeFeishuFrame(bytes)) {
    const std::string again = EncodeFeishuFrame(*frame);
    if (!DecodeFeishuFrame(again)) __builtin_trap();
    (void)FeishuFrameHeader(*frame, "type");
    FeishuFragments fragments;
    const std::string id = FeishuFrameHeader(*frame, "message_id");
    const long long sum = std::atoll(FeishuFrameHeader(*frame, "sum").c_str());
    const long long seq = std::atoll(FeishuFrameHeader(*frame, "seq").c_str());
    (void)fragments.Add(id, sum, seq, frame->payload());
    (void)FeishuResponseFrame(*frame, 200, bytes.substr(0, 64), std::chrono::milliseconds(1));
  }
  (void)telegram::DecodeUpdatesReply(bytes);
  (void)parseWebSocketAddress(bytes);
  (void)slack::SocketAddressAllowed(bytes);
  return 0;
}
