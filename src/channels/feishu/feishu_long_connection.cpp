/*
 * Keeps a WebSocket to the platform open until it is stopped, and answers the events that come
 * over it. Each round asks an HTTP endpoint for a socket address, dials it and reads frames until
 * the socket fails, then waits and starts again. The reading thread also joins split events, calls
 * the handler and writes the response, so a slow handler holds up later frames. A second thread
 * sends pings. Both share the timing values, which the platform can change through the endpoint's
 * answer or a pong.
 */
#include "channels/feishu/feishu_long_connection.h"

#include <charconv>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "base/http_client.h"
#include "base/log.h"
#include "channels/feishu/feishu_client.h"
#include "channels/feishu/feishu_frame.h"

namespace orvi::channels {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Endpoint codes after which asking again may help.
constexpr long long kSystemBusy = 1;
constexpr long long kInternalError = 1000040343;

// The whole text must be a number, else the fallback counts. A frame without "sum" and "seq"
// headers thus reads as piece 0 of 1, an unsplit event.
long long toNumber(std::string_view text, long long fallback) {
  long long v = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v);
  return err == std::errc() && end == text.data() + text.size() ? v : fallback;
}

// The value of `name` in the query of `url`; empty when absent.
std::string queryValue(const std::string& url, std::string_view name) {
  const std::size_t q = url.find('?');
  if (q == std::string::npos) return "";
  std::string_view query(url);
  query.remove_prefix(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // The last pair has no "&" after it, and removing more than the view holds is undefined, hence
    // the min. In "a=1&service_id=7" the first step removes 4 characters, the second 12 and not
    // 13.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    }
  }
  return "";
}

// Reads a number of seconds from the platform's ClientConfig.
std::optional<milliseconds> seconds(const base::Json& config, std::string_view key) {
  const base::Json* v = base::FindMember(config, key);
  if (!v || !v->is_number()) return std::nullopt;
  const double s = v->get<double>();
  // Values outside 0 to one day are ignored, so the caller keeps what it had. Fractions count: 0.5
  // becomes 500 ms.
  if (s < 0 || s > 86400) return std::nullopt;
  return milliseconds(static_cast<long long>(s * 1000));
}

// What the platform said about pings and reconnection.
struct Timing {
  milliseconds ping;
  milliseconds reconnect_interval;
  milliseconds reconnect_nonce;
  int reconnect_count;
};

// The state of one run across all its sockets. The options are held by reference and must outlive
// it.
class Connection {
 public:
  Connection(const FeishuLongConnectionOptions& options, std::stop_token stop)
      : options_(options),
        stop_(std::move(stop)),
        timing_{options.ping_interval, options.reconnect_interval, options.reconnect_nonce,
                options.reconnect_count} {}

  void Run() {
    int failures = 0;
    while (!stop_.stop_requested()) {
      std::string why;
      const bool was_connected = attempt(why);
      // Tested before the outcome is judged, so a socket that ended because of the stop is neither
      // logged nor counted as a failure.
      if (stop_.stop_requested()) return;
      // Read after the attempt, since that may have brought new values.
      const Timing t = timing();
      if (was_connected) {
        failures = 0;
        base::LogLine("feishu", "长连接断开，正在重连：" + why);
        // A random wait keeps many clients that lost their connections together from coming back
        // at the same moment.
        if (!wait(jitter(t.reconnect_nonce))) return;
        continue;
      }
      ++failures;
      // Counts failures in a row, as an opened socket resets them. With a count of 3 the fourth
      // failure throws and reports 3 reconnects; a negative count never gives up.
      if (t.reconnect_count >= 0 && failures > t.reconnect_count) {
        throw FeishuConnectionError("重连 " + std::to_string(failures - 1) + " 次后放弃：" + why);
      }
      if (!wait(t.reconnect_interval)) return;
    }
  }

 private:
  struct Endpoint {
    std::string url;
    std::int32_t service = 0;
  };

  Timing timing() {
    std::lock_guard lock(mu_);
    return timing_;
  }

  void learn(const base::Json& config) {
    if (!config.is_object()) return;
    std::lock_guard lock(mu_);
    // A ping interval of zero is refused because the pinger would then send without a pause. The
    // other two waits may be zero.
    if (auto v = seconds(config, "PingInterval"); v && *v > 0ms) timing_.ping = *v;
    if (auto v = seconds(config, "ReconnectInterval")) timing_.reconnect_interval = *v;
    if (auto v = seconds(config, "ReconnectNonce")) timing_.reconnect_nonce = *v;
    if (const base::Json* c = base::FindMember(config, "ReconnectCount");
        c && c->is_number_integer()) {
      timing_.reconnect_count = c->get<int>();
    }
  }

  static milliseconds jitter(milliseconds upto) {
    if (upto <= 0ms) return 0ms;
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return milliseconds(std::uniform_int_distribution<long long>(0, upto.count())(rng));
  }

  // Waits `d`; false when stopped first.
  bool wait(milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so a spurious wakeup doesn't end the wait; only the time or a
    // stop does.
    cv.wait_for(lock, stop_, d, [] { return false; });
    return !stop_.stop_requested();
  }

  // One endpoint call and, when it gives an address, one socket until it
  // ends. True when the socket was open; `why` says what ended it or what
  // failed. Throws FeishuConnectionError when the platform refuses the app.
  bool attempt(std::string& why) {
    std::optional<Endpoint> endpoint = pullEndpoint(why);
    if (!endpoint) return false;
    WebSocketOptions socket = options_.socket;
    socket.stop = stop_;
    std::unique_ptr<WebSocket> ws;
    try {
      ws = WebSocket::Dial(endpoint->url, socket);
    } catch (const WebSocketError& e) {
      why = e.what();
      return false;
    }
    // From here on the result is true whatever ends the socket, so Run treats it as a lost
    // connection and not as a failed attempt.
    try {
      serve(*ws, endpoint->service);
    } catch (const WebSocketError& e) {
      why = e.what();
    }
    return true;
  }

  std::optional<Endpoint> pullEndpoint(std::string& why) {
    base::HttpRequest req;
    req.method = "POST";
    req.url = options_.base_url + "/callback/ws/endpoint";
    req.headers.Set("Content-Type", "application/json; charset=utf-8");
    req.headers.Set("locale", "zh");
    req.body = base::Dump({{"AppID", options_.app_id}, {"AppSecret", options_.app_secret}});
    req.deadline = base::SteadyClock::now() + options_.request_timeout;
    req.stop = stop_;
    FeishuAnswer answer;
    try {
      const base::HttpResponse resp = base::HttpClient().Send(req);
      answer = ParseFeishuAnswer(resp.status, resp.body);
    } catch (const orvi::Error& e) {  // HttpError, FeishuTransportError
      why = e.what();
      return std::nullopt;
    }
    const std::string refusal =
        "code=" + std::to_string(answer.code) + " msg=" + (answer.msg.empty() ? "?" : answer.msg);
    if (answer.code == kSystemBusy || answer.code == kInternalError) {
      why = refusal;
      return std::nullopt;
    }
    // Other nonzero codes leave through attempt and Run as an exception, with no further try. The
    // two codes above only fill `why` and count as one failure.
    if (!answer.ok()) throw FeishuConnectionError("飞书拒绝建立长连接 (" + refusal + ")");
    const base::Json* url = base::FindMember(answer.data, "URL");
    if (!url || !url->is_string()) {
      why = "飞书没有给出长连接地址";
      return std::nullopt;
    }
    // Learned before dialing, so the new socket's pinger starts with these intervals.
    if (const base::Json* config = base::FindMember(answer.data, "ClientConfig")) learn(*config);
    Endpoint endpoint;
    endpoint.url = url->get<std::string>();
    endpoint.service =
        static_cast<std::int32_t>(toNumber(queryValue(endpoint.url, "service_id"), 0));
    return endpoint;
  }

  // Reads frames until the socket ends (WebSocketError). A thread of its own
  // sends the pings.
  void serve(WebSocket& ws, std::int32_t service) {
    // When Read throws, the jthread's destructor requests a stop and joins, so the captured
    // references stay valid for the pinger's whole life. The stop also wakes it from its wait. The
    // first ping goes out at once.
    std::jthread pinger([&](std::stop_token st) {
      const std::string ping = EncodeFeishuFrame(FeishuPingFrame(service));
      std::mutex m;
      std::condition_variable_any cv;
      while (!st.stop_requested()) {
        try {
          ws.WriteBinary(ping);
        } catch (const WebSocketError&) {
          return;  // the reader sees the end too and reports it
        }
        std::unique_lock lock(m);
        // The interval is fetched anew each round, so a value learned from a pong applies from the
        // next wait.
        cv.wait_for(lock, st, timing().ping, [] { return false; });
      }
    });
    // The loop has no exit of its own; an exception from reading or from writing a response ends
    // it.
    for (;;) {
      WebSocketMessage message = ws.Read();
      if (message.kind != WebSocketMessage::Kind::Binary) continue;
      std::optional<orvi::feishu::Frame> frame = DecodeFeishuFrame(message.data);
      if (!frame) {
        base::LogLine("feishu", "长连接收到无法解析的数据帧，已忽略");
        continue;
      }
      handle(ws, *frame);
    }
  }

  void handle(WebSocket& ws, const orvi::feishu::Frame& frame) {
    const std::string type = FeishuFrameHeader(frame, "type");
    if (frame.method() == kFeishuControlFrame) {
      if (type == "pong" && frame.has_payload()) {
        if (std::optional<base::Json> config = base::TryParse(frame.payload())) learn(*config);
      }
      return;
    }
    if (frame.method() != kFeishuDataFrame || type != "event") return;
    std::optional<std::string> whole = fragments_.Add(
        FeishuFrameHeader(frame, "message_id"), toNumber(FeishuFrameHeader(frame, "sum"), 1),
        toNumber(FeishuFrameHeader(frame, "seq"), 0), frame.payload());
    // Incomplete events get no response. Once whole, the event is answered on the frame that
    // completed it.
    if (!whole) return;
    const auto started = std::chrono::steady_clock::now();
    int code = 200;
    std::string data;
    try {
      data = dispatch(*whole);
    } catch (...) {
      base::LogCaught("feishu event");
      // A failing handler or malformed JSON is answered with 500 and leaves the connection open.
      // The write stays outside this try, so a broken socket still ends serve.
      code = 500;
    }
    const auto took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    ws.WriteBinary(EncodeFeishuFrame(FeishuResponseFrame(frame, code, data, took)));
  }

  // The handler's answer as JSON text; empty for none. Throws when the
  // event is not JSON or the handler fails.
  std::string dispatch(const std::string& payload) {
    FeishuEvent event;
    event.envelope = base::Parse(payload);
    if (const base::Json* header = base::FindMember(event.envelope, "header")) {
      if (const base::Json* t = base::FindMember(*header, "event_type"); t && t->is_string()) {
        event.type = t->get<std::string>();
      }
    }
    // Without a handler the event is still answered, with code 200 and no data.
    if (!options_.on_event) return "";
    const base::Json answer = options_.on_event(event);
    return answer.is_null() ? "" : base::Dump(answer);
  }

  const FeishuLongConnectionOptions& options_;
  const std::stop_token stop_;
  std::mutex mu_;  // guards timing_: the reader learns it, the pinger reads it
  Timing timing_;
  // Kept across reconnects, so an event begun on one socket can be completed on the next within
  // its time limit.
  FeishuFragments fragments_;  // the reader's only
};

}  // namespace

// Blocks the caller until a stop is requested or FeishuConnectionError is thrown.
void RunFeishuLongConnection(const FeishuLongConnectionOptions& options, std::stop_token stop) {
  Connection(options, std::move(stop)).Run();
}

}  // namespace orvi::channels
