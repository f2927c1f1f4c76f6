#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/feishu/frame.pb.h"

namespace orvi::channels {

// The frames of the Feishu/Lark long connection (frame.proto) and the
// joining of events the platform splits over several frames.

inline constexpr std::int32_t kFeishuControlFrame = 0;  // ping, pong
inline constexpr std::int32_t kFeishuDataFrame = 1;     // events and their responses

// The frame in `bytes`; std::nullopt when they are not one.
std::optional<orvi::feishu::Frame> DecodeFeishuFrame(std::string_view bytes);
std::string EncodeFeishuFrame(const orvi::feishu::Frame& frame);

// The value of the first header named `key`; empty when there is none.
std::string FeishuFrameHeader(const orvi::feishu::Frame& frame, std::string_view key);

// The ping the client sends for the socket's service.
orvi::feishu::Frame FeishuPingFrame(std::int32_t service);

// The answer to the event in `frame`: the same frame with the header
// "biz_rt" added and the payload {"code": code} plus, when `data` is not
// empty, "data" as its Base64.
orvi::feishu::Frame FeishuResponseFrame(const orvi::feishu::Frame& frame, int code,
                                        std::string_view data, std::chrono::milliseconds took);

// The pieces of split events, by message id, until each is whole. Pieces
// left incomplete for longer than `ttl` are forgotten. Not thread-safe.
class FeishuFragments {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FeishuFragments(std::chrono::milliseconds ttl = std::chrono::seconds(10),
                           std::size_t max_bytes = 32 * 1024 * 1024)
      : ttl_(ttl), max_bytes_(max_bytes) {}

  // Adds piece `seq` of `sum` of the event `message_id`; the whole payload
  // once every piece has come, else std::nullopt. A piece whose numbers do
  // not fit (sum below 1, seq outside 0..sum-1, a sum that differs from the
  // earlier pieces') or that would pass the byte limit drops the event.
  std::optional<std::string> Add(const std::string& message_id, long long sum, long long seq,
                                 std::string data, Clock::time_point now = Clock::now());

  std::size_t pending() const { return pending_.size(); }

 private:
  struct Pending {
    std::vector<std::optional<std::string>> parts;
    std::size_t bytes = 0;
    Clock::time_point first;
  };

  std::chrono::milliseconds ttl_;
  std::size_t max_bytes_;
  std::map<std::string, Pending> pending_;
};

}  // namespace orvi::channels
