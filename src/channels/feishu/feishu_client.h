#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "channels/types.h"

namespace orvi::channels {

// The open platform's answer to one call: its code (0 for success), its
// message, and its "data" object (null when there is none).
struct FeishuAnswer {
  long long code = 0;
  std::string msg;
  base::Json data;

  bool ok() const { return code == 0; }
};

// A downloaded message resource. `data` holds the bytes when the platform
// sent a file; `too_big` tells that more than the allowed bytes came.
struct FeishuResource {
  FeishuAnswer answer;
  std::string data;
  bool has_stream = false;
  bool too_big = false;
};

// A call got no answer of the platform: no connection, TLS, the time limit,
// or a reply that is not the platform's JSON. what() never names a token, a
// secret or a request path.
class FeishuTransportError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

struct FeishuClientOptions {
  // "https://open.feishu.cn" or the like, without a trailing "/".
  std::string base_url;
  std::string app_id;
  std::string app_secret;
  // Bounds every request besides the caller's own deadline.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
};

// The open platform's REST API for one internal app: the tenant access
// token (kept until shortly before it expires), sending, replying to and
// patching messages, and message resources. Thread-safe.
class FeishuClient {
 public:
  explicit FeishuClient(FeishuClientOptions options);

  // Makes sure a tenant access token is at hand, asking the platform when
  // the kept one is missing or about to expire; the answer of that request
  // (code 0 when a token is at hand). Throws FeishuTransportError.
  FeishuAnswer Authorize(const CallContext& call);

  // POST im/v1/messages: a new message of `msg_type` ("text", "interactive")
  // to `receive_id` of `receive_id_type` ("open_id", "chat_id"). Throws
  // FeishuTransportError.
  FeishuAnswer CreateMessage(const CallContext& call, std::string_view receive_id_type,
                             std::string_view receive_id, std::string_view msg_type,
                             std::string_view content);

  // POST im/v1/messages/{id}/reply; the new message's id is in
  // data["message_id"]. Throws FeishuTransportError.
  FeishuAnswer ReplyMessage(const CallContext& call, std::string_view message_id,
                            std::string_view msg_type, std::string_view content);

  // PATCH im/v1/messages/{id}: a card message gets new content. Throws
  // FeishuTransportError.
  FeishuAnswer PatchMessage(const CallContext& call, std::string_view message_id,
                            std::string_view content);

  // GET im/v1/messages/{id}/resources/{key}?type=file|image, reading at most
  // `max_bytes` bytes of it. Throws FeishuTransportError.
  FeishuResource GetMessageResource(const CallContext& call, std::string_view message_id,
                                    std::string_view file_key, std::string_view type,
                                    std::size_t max_bytes);

  const std::string& base_url() const { return options_.base_url; }

 private:
  // The kept token, or the failed answer of asking for one.
  FeishuAnswer token(const CallContext& call, std::string& out);
  FeishuAnswer call(const CallContext& call, const std::string& method, const std::string& path,
                    const base::Json& body);

  const FeishuClientOptions options_;
  std::mutex mu_;  // guards the two below
  std::string token_;
  base::Deadline token_expires_ = base::Deadline::min();
};

// The platform's JSON answer in `body`; throws FeishuTransportError (naming
// the HTTP status) when it is not one.
FeishuAnswer ParseFeishuAnswer(long http_status, std::string_view body);

}  // namespace orvi::channels
