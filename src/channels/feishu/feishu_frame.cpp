/*
 * Converts long-connection frames between bytes and protobuf messages, builds the outgoing pings
 * and responses, and joins events that arrive in pieces. An incoming frame is decoded, its headers
 * give the piece numbers, and the joining step yields a payload once it is complete. The response
 * is then made from the frame that completed it. Only the joining keeps state between calls, and
 * it must be used from one thread at a time.
 */
#include "channels/feishu/feishu_frame.h"

#include <utility>

#include "base/base64.h"
#include "base/json.h"

namespace orvi::channels {

std::optional<orvi::feishu::Frame> DecodeFeishuFrame(std::string_view bytes) {
  orvi::feishu::Frame frame;
  if (!frame.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
  return frame;
}

std::string EncodeFeishuFrame(const orvi::feishu::Frame& frame) {
  return frame.SerializeAsString();
}

std::string FeishuFrameHeader(const orvi::feishu::Frame& frame, std::string_view key) {
  for (const orvi::feishu::Header& h : frame.headers()) {
    if (h.key() == key) return h.value();
  }
  return "";
}

orvi::feishu::Frame FeishuPingFrame(std::int32_t service) {
  orvi::feishu::Frame frame;
  frame.set_seq_id(0);
  frame.set_log_id(0);
  frame.set_service(service);
  frame.set_method(kFeishuControlFrame);
  orvi::feishu::Header* type = frame.add_headers();
  type->set_key("type");
  type->set_value("ping");
  return frame;
}

orvi::feishu::Frame FeishuResponseFrame(const orvi::feishu::Frame& frame, int code,
                                        std::string_view data, std::chrono::milliseconds took) {
  // Starting from a copy returns the incoming ids and headers unchanged, while the payload is
  // replaced. Code 200 with data "{}" gives {"code":200,"data":"e30="}.
  orvi::feishu::Frame out = frame;
  orvi::feishu::Header* rt = out.add_headers();
  rt->set_key("biz_rt");
  rt->set_value(std::to_string(took.count()));
  base::Json payload = {{"code", code}};
  if (!data.empty()) payload["data"] = base::EncodeBase64(data);
  out.set_payload(base::Dump(payload));
  return out;
}

std::optional<std::string> FeishuFragments::Add(const std::string& message_id, long long sum,
                                                long long seq, std::string data,
                                                Clock::time_point now) {
  // Each call sweeps out old events, so no timer is needed. Age counts from the first piece, and
  // later pieces don't extend it.
  for (auto it = pending_.begin(); it != pending_.end();) {
    it = now - it->second.first > ttl_ ? pending_.erase(it) : std::next(it);
  }
  // A piece that cannot be placed would leave a hole; the event is lost
  // either way, so nothing of it is kept.
  constexpr long long kMaxPieces = 1024;
  if (sum < 1 || sum > kMaxPieces || seq < 0 || seq >= sum) {
    pending_.erase(message_id);
    return std::nullopt;
  }
  if (sum == 1) return data;

  auto [it, fresh] = pending_.try_emplace(message_id);
  Pending& p = it->second;
  if (fresh) {
    p.parts.resize(static_cast<std::size_t>(sum));
    p.first = now;
  }
  if (p.parts.size() != static_cast<std::size_t>(sum) || p.bytes + data.size() > max_bytes_) {
    pending_.erase(it);
    return std::nullopt;
  }
  std::optional<std::string>& slot = p.parts[static_cast<std::size_t>(seq)];
  if (slot) p.bytes -= slot->size();  // a repeated piece replaces the first
  p.bytes += data.size();
  slot = std::move(data);
  // Slots are checked instead of counting arrivals, so order and repeats don't matter: with sum 3,
  // pieces 2, 0, 2, 1 become whole on the fourth call and are joined as 0, 1, 2.
  for (const auto& part : p.parts) {
    if (!part) return std::nullopt;
  }
  std::string whole;
  whole.reserve(p.bytes);
  for (const auto& part : p.parts) whole += *part;
  pending_.erase(it);
  return whole;
}

}  // namespace orvi::channels
