#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "channels/websocket.h"

namespace orvi::channels {

// One event of the long connection: its type ("im.message.receive_v1",
// "card.action.trigger") and the whole envelope ({"schema", "header",
// "event"}).
struct FeishuEvent {
  std::string type;
  base::Json envelope;
};

// Answers one event on the connection's thread. What it returns (an object,
// or null for nothing) goes back in the event's response frame; a throw
// answers with code 500. Should return quickly: the next frame waits.
using FeishuEventHandler = std::function<base::Json(const FeishuEvent&)>;

struct FeishuLongConnectionOptions {
  std::string base_url;  // of the open platform, without a trailing "/"
  std::string app_id;
  std::string app_secret;
  FeishuEventHandler on_event;
  // Used until the platform says otherwise (its ClientConfig).
  std::chrono::milliseconds ping_interval{std::chrono::minutes(2)};
  std::chrono::milliseconds reconnect_interval{std::chrono::minutes(2)};
  // Before the first attempt after a loss, a random wait of up to this.
  std::chrono::milliseconds reconnect_nonce{std::chrono::seconds(30)};
  // Attempts after a loss before giving up; below 0, never.
  int reconnect_count = -1;
  // The endpoint request's time limit.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
  // The socket's time limits and trusted authorities (its stop token is
  // replaced by Run's).
  WebSocketOptions socket;
};

// The long connection gave up: the platform refused the app, or the
// reconnection attempts ran out. what() never names the socket address or
// the secret.
class FeishuConnectionError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// Runs the long connection until `stop` is requested (then it returns):
// asks the platform's endpoint for a socket address, keeps the socket alive
// with pings at the platform's interval, joins split events, hands each
// event to on_event and answers it with a response frame, and reconnects
// after a loss. Throws FeishuConnectionError when it gives up.
void RunFeishuLongConnection(const FeishuLongConnectionOptions& options, std::stop_token stop);

}  // namespace orvi::channels
