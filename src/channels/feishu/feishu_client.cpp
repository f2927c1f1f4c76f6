/*
 * Sends one app's requests to the platform's HTTP API and turns the replies into answers. An
 * operation first obtains the tenant token, cached until its expiry and fetched again after that,
 * then sends its own request with it and parses the reply. A refusal by the platform comes back as
 * an answer that is not ok, while a failed transfer or an unreadable reply is thrown as
 * FeishuTransportError. The token and its expiry are shared between threads under mu_, which is
 * not held while a request runs.
 */
#include "channels/feishu/feishu_client.h"

#include <algorithm>
#include <utility>

#include "base/http_client.h"
#include "base/text.h"
#include "channels/web_address.h"

namespace orvi::channels {
namespace {

using namespace std::chrono_literals;

// A token is given up this long before the platform says it expires, so
// that no request starts with one that runs out on the way.
constexpr auto kTokenMargin = 3min;

// Fractions are cut off, so 7200.0 reads as 7200. Any other type, a numeric string included, reads
// as 0.
long long codeOf(const base::Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  return 0;
}

base::HttpRequest request(const CallContext& call, const std::string& method,
                          const std::string& url) {
  base::HttpRequest req;
  req.method = method;
  req.url = url;
  req.deadline = call.deadline;
  req.stop = call.stop;
  req.headers.Set("Content-Type", "application/json; charset=utf-8");
  return req;
}

// Translates the HTTP layer's exception, so that callers have one type to catch for transport
// trouble.
base::HttpResponse send(const base::HttpClient& http, const base::HttpRequest& req) {
  try {
    return http.Send(req);
  } catch (const base::HttpError& e) {
    throw FeishuTransportError(e.what());
  }
}

}  // namespace

// A body that is not a JSON object throws whatever the status. Otherwise a code in the body wins
// over the status: HTTP 400 with code 99 stays 99, while HTTP 500 with code 0 or none becomes 500.
// With "data" missing or null, the whole object is handed over as data.
FeishuAnswer ParseFeishuAnswer(long http_status, std::string_view body) {
  std::optional<base::Json> json = base::TryParse(body);
  if (!json || !json->is_object()) {
    throw FeishuTransportError("飞书开放平台的回复不是 JSON (HTTP " + std::to_string(http_status) +
                               ")");
  }
  FeishuAnswer answer;
  if (const base::Json* c = base::FindMember(*json, "code")) answer.code = codeOf(*c);
  if (const base::Json* m = base::FindMember(*json, "msg"); m && m->is_string()) {
    answer.msg = m->get<std::string>();
  }
  if (const base::Json* d = base::FindMember(*json, "data")) answer.data = *d;
  // A refusal without a code of its own still is no success.
  if (answer.code == 0 && http_status >= 400) answer.code = http_status;
  // The token request answers at the top level rather than in "data".
  if (answer.data.is_null()) answer.data = std::move(*json);
  return answer;
}

FeishuClient::FeishuClient(FeishuClientOptions options) : options_(std::move(options)) {}

// On a new client this always makes a request, as nothing is cached yet; later it succeeds without
// one while the token lasts.
FeishuAnswer FeishuClient::Authorize(const CallContext& call) {
  std::string ignored;
  return token(call, ignored);
}

FeishuAnswer FeishuClient::token(const CallContext& call, std::string& out) {
  {
    // The lock covers just the cache lookup. Two threads that both find the token expired may each
    // fetch one; both get a usable result, and the later store stays in the cache.
    std::lock_guard lock(mu_);
    if (!token_.empty() && base::SteadyClock::now() < token_expires_) {
      out = token_;
      return {};
    }
  }
  base::HttpRequest req =
      request(call, "POST", options_.base_url + "/open-apis/auth/v3/tenant_access_token/internal");
  req.body = base::Dump({{"app_id", options_.app_id}, {"app_secret", options_.app_secret}});
  const base::HttpResponse resp = send(base::HttpClient(options_.request_timeout), req);
  FeishuAnswer answer = ParseFeishuAnswer(resp.status, resp.body);
  if (!answer.ok()) return answer;
  const base::Json* tok = base::FindMember(answer.data, "tenant_access_token");
  if (!tok || !tok->is_string() || tok->get<std::string>().empty()) {
    throw FeishuTransportError("飞书开放平台没有给出 tenant_access_token");
  }
  long long expire = 0;
  if (const base::Json* e = base::FindMember(answer.data, "expire")) expire = codeOf(*e);
  // A missing or negative lifetime becomes 0, so the token serves this call and is fetched again
  // for the next. With the margin of 180 seconds, 7200 is kept for 7020 seconds and 300, being no
  // more than twice the margin, for 150.
  const auto life = std::chrono::seconds(std::max<long long>(expire, 0));
  std::lock_guard lock(mu_);
  token_ = tok->get<std::string>();
  // Short lives are kept for half their length instead.
  token_expires_ =
      base::SteadyClock::now() + (life > 2 * kTokenMargin ? life - kTokenMargin : life / 2);
  out = token_;
  answer.data = nullptr;  // holds the token; nobody outside needs it
  return answer;
}

FeishuAnswer FeishuClient::call(const CallContext& call, const std::string& method,
                                const std::string& path, const base::Json& body) {
  std::string tok;
  FeishuAnswer auth = token(call, tok);
  // A refused token is returned as the answer to the call itself; the request is not sent.
  if (!auth.ok()) return auth;
  base::HttpRequest req = request(call, method, options_.base_url + path);
  req.headers.Set("Authorization", "Bearer " + tok);
  req.body = base::Dump(body);
  const base::HttpResponse resp = send(base::HttpClient(options_.request_timeout), req);
  return ParseFeishuAnswer(resp.status, resp.body);
}

FeishuAnswer FeishuClient::CreateMessage(const CallContext& call, std::string_view receive_id_type,
                                         std::string_view receive_id, std::string_view msg_type,
                                         std::string_view content) {
  // The parameter call hides the method of the same name, hence this->. The id type goes into the
  // query and is escaped; the values in the body are escaped by the JSON writer.
  return this->call(call, "POST",
                    "/open-apis/im/v1/messages?receive_id_type=" + QueryEscape(receive_id_type),
                    {{"receive_id", receive_id}, {"msg_type", msg_type}, {"content", content}});
}

FeishuAnswer FeishuClient::ReplyMessage(const CallContext& call, std::string_view message_id,
                                        std::string_view msg_type, std::string_view content) {
  return this->call(call, "POST", "/open-apis/im/v1/messages/" + QueryEscape(message_id) + "/reply",
                    {{"msg_type", msg_type}, {"content", content}});
}

FeishuAnswer FeishuClient::PatchMessage(const CallContext& call, std::string_view message_id,
                                        std::string_view content) {
  return this->call(call, "PATCH", "/open-apis/im/v1/messages/" + QueryEscape(message_id),
                    {{"content", content}});
}

FeishuResource FeishuClient::GetMessageResource(const CallContext& call,
                                                std::string_view message_id,
                                                std::string_view file_key, std::string_view type,
                                                std::size_t max_bytes) {
  FeishuResource out;
  std::string tok;
  out.answer = token(call, tok);
  if (!out.answer.ok()) return out;
  base::HttpRequest req =
      request(call, "GET",
              options_.base_url + "/open-apis/im/v1/messages/" + QueryEscape(message_id) +
                  "/resources/" + QueryEscape(file_key) + "?type=" + QueryEscape(type));
  // The shared helper sets a JSON content type, but this GET carries no body.
  req.headers.Remove("Content-Type");
  req.headers.Set("Authorization", "Bearer " + tok);
  req.max_body = max_bytes;
  base::HttpResponse resp = send(base::HttpClient(options_.request_timeout), req);
  const std::string content_type = base::AsciiLower(resp.headers.Get("Content-Type").value_or(""));
  // Failures come as the platform's JSON; a file comes as its bytes.
  if (resp.status >= 400 || content_type.find("application/json") != std::string::npos) {
    // Cut JSON would fail to parse and be reported as not being JSON, so the real reason is given
    // first.
    if (resp.body_cut) throw FeishuTransportError("飞书开放平台的回复过长");
    out.answer = ParseFeishuAnswer(resp.status, resp.body);
    // A status of 400 or more always ends here, because its code is never left at 0. A JSON reply
    // with code 0 goes on as the resource.
    if (!out.answer.ok()) return out;
  }
  out.has_stream = true;
  // A body over max_bytes is not an error here: the answer stays ok and data is incomplete, so
  // callers must look at too_big before using it.
  out.too_big = resp.body_cut;
  out.data = std::move(resp.body);
  return out;
}

}  // namespace orvi::channels
