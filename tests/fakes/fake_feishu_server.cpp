/*
 * Plays the Feishu open platform for a client under test: HTTP routes for tokens, messages and
 * resources, and a WebSocket long connection that carries events as protobuf frames. The client
 * gets the socket address from the endpoint route; the accept thread picks up the upgraded socket
 * and gives it a reader thread, which answers pings and files responses by message id. PushEvent
 * sends on the newest socket, and WaitResponse waits for the answer to the id it returned. Routes,
 * threads and test calls share State, guarded by mu, with changed waking the waiters.
 */
#include "fakes/fake_feishu_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "channels/feishu/frame.pb.h"

namespace orvi::testing {

using Json = nlohmann::ordered_json;
using Peer = FakeWebSocketServer::Peer;
using namespace std::chrono_literals;

// Held by shared_ptr, with copies in the route handlers and threads. A change to peers, pings or
// responses is followed by a notify on changed, because the Wait methods sleep on it.
struct FakeFeishuServer::State {
  FakeFeishuOptions options;
  mutable std::mutex mu;
  std::condition_variable changed;
  // Tokens are added but not removed, so one stays valid as long as the server lives;
  // token_expire_s is merely reported to the client.
  std::set<std::string> tokens;
  std::map<std::string, long> refused;  // msg_type -> code
  long patch_refusal = 0;
  // Keyed by message id and resource key joined with a slash, as in "om_1/img_1".
  std::map<std::string, std::string> resources;
  long endpoint_refusal = 0;
  std::size_t endpoint_calls = 0;
  // Sockets in order of arrival. Ended ones stay in the list, so its size counts connections ever
  // taken and its back is the newest.
  std::vector<std::shared_ptr<Peer>> peers;
  std::size_t pings = 0;
  // One counter feeds both the ids of sent messages and those of pushed events: a send that yields
  // om_sent_1 is followed by a push with evt-2.
  std::size_t events = 0;
  std::map<std::string, Json> responses;
  // Atomic because the thread loops read it without taking mu.
  std::atomic<bool> closing{false};
  std::thread accept;
  std::vector<std::thread> readers;  // under mu

  // Call with mu held: SetPingInterval may change the options from another thread.
  Json clientConfig() const {
    return {{"PingInterval", options.ping_interval_s},
            {"ReconnectCount", options.reconnect_count},
            {"ReconnectInterval", options.reconnect_interval_s},
            {"ReconnectNonce", options.reconnect_nonce_s}};
  }
};

namespace {

// Malformed JSON becomes an empty object, so a handler finds its fields missing instead of failing
// on an exception.
Json parsed(const std::string& body) {
  Json j = Json::parse(body, nullptr, false);
  return j.is_discarded() ? Json::object() : j;
}

// A missing key and a value that is not a string both give "", which lets the credential checks
// compare without testing types first.
std::string textOf(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

void reply(httplib::Response& res, const Json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

// The first header with the key wins; an absent one reads as "".
std::string header(const orvi::feishu::Frame& f, const std::string& key) {
  for (const auto& h : f.headers()) {
    if (h.key() == key) return h.value();
  }
  return "";
}

void addHeader(orvi::feishu::Frame& f, const std::string& key, const std::string& value) {
  orvi::feishu::Header* h = f.add_headers();
  h->set_key(key);
  h->set_value(value);
}

// Reads the frames of one socket: pings get a pong with the ClientConfig,
// response frames are kept by message id.
void readPeer(const std::shared_ptr<FakeFeishuServer::State>& st, std::shared_ptr<Peer> peer) {
  // The wait for a frame is limited to 100 ms so that the loop notices closing even on a silent
  // socket.
  while (!st->closing) {
    std::optional<WsFrame> frame = peer->Next(100ms);
    if (!frame) {
      // No frame can mean a quiet socket or an ended one; the zero wait tells them apart without
      // blocking.
      if (peer->WaitEnded(0ms)) return;
      continue;
    }
    if (frame->kind != WsFrame::Kind::Binary) continue;
    orvi::feishu::Frame f;
    if (!f.ParseFromString(frame->data)) continue;
    const std::string type = header(f, "type");
    // Method 0 marks control frames and method 1 data frames; a control frame of another type is
    // ignored.
    if (f.method() == 0 && type == "ping") {
      orvi::feishu::Frame pong;
      pong.set_seq_id(0);
      pong.set_log_id(0);
      pong.set_service(f.service());
      pong.set_method(0);
      addHeader(pong, "type", "pong");
      {
        // The lock covers the count and the config, and is released before the send. Waiters are
        // woken before the pong leaves, so WaitPings returning does not mean the client has it.
        std::lock_guard lock(st->mu);
        ++st->pings;
        pong.set_payload(st->clientConfig().dump());
      }
      st->changed.notify_all();
      peer->SendBinary(pong.SerializeAsString());
    } else if (f.method() == 1) {
      Json headers = Json::object();
      for (const auto& h : f.headers()) headers[h.key()] = h.value();
      Json payload = parsed(f.payload());
      if (payload.contains("data") && payload["data"].is_string()) {
        // The client's answer travels as base64 text inside the payload. It is added decoded under
        // "answer": null when the base64 is bad, an empty object when the decoded text is not
        // JSON.
        std::optional<std::string> data = base::DecodeBase64(payload["data"].get<std::string>());
        payload["answer"] = data ? parsed(*data) : Json();
      }
      {
        std::lock_guard lock(st->mu);
        // A second response with the same message id replaces the first.
        st->responses[header(f, "message_id")] = {{"headers", headers}, {"payload", payload}};
      }
      st->changed.notify_all();
    }
  }
}

}  // namespace

// The routes are registered first and the accept thread starts last. Handlers that need just the
// state capture st; those that call the server's own methods or platform_ capture this as well.
FakeFeishuServer::FakeFeishuServer(FakeFeishuOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  auto st = state_;
  LoopbackServer& api = platform_.Api();

  api.Route("POST", "/open-apis/auth/v3/tenant_access_token/internal",
            [st](const httplib::Request& req, httplib::Response& res) {
              const Json body = parsed(req.body);
              std::lock_guard lock(st->mu);
              if (textOf(body, "app_id") != st->options.app_id ||
                  textOf(body, "app_secret") != st->options.app_secret) {
                return reply(res, {{"code", 10014}, {"msg", "app secret invalid"}}, 400);
              }
              // Tokens are numbered from the size of the set, t-fake-1, then t-fake-2; they stay
              // distinct because none is removed.
              const std::string token = "t-fake-" + std::to_string(st->tokens.size() + 1);
              st->tokens.insert(token);
              reply(res, {{"code", 0},
                          {"msg", "ok"},
                          {"tenant_access_token", token},
                          {"expire", st->options.token_expire_s}});
            });

  api.Route("POST", "/callback/ws/endpoint",
            [this, st](const httplib::Request& req, httplib::Response& res) {
              const Json body = parsed(req.body);
              std::lock_guard lock(st->mu);
              // Counted before the checks, so refused calls show up in EndpointCalls too.
              ++st->endpoint_calls;
              // A refusal set by the test comes before the credential check and is sent with HTTP
              // status 200: the client has to read the code in the body.
              if (st->endpoint_refusal != 0) {
                return reply(res, {{"code", st->endpoint_refusal}, {"msg", "refused by the fake"}});
              }
              if (textOf(body, "AppID") != st->options.app_id ||
                  textOf(body, "AppSecret") != st->options.app_secret) {
                return reply(res, {{"code", 514}, {"msg", "auth failed"}});
              }
              reply(res, {{"code", 0},
                          {"msg", "ok"},
                          {"data",
                           {{"URL", platform_.SocketUrl("/ws?device_id=fake-device&service_id=7"
                                                        "&ticket=secret-ticket")},
                            {"ClientConfig", st->clientConfig()}}}});
            });

  // Every message call: the token must be one given out.
  auto authorized = [st](const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    std::lock_guard lock(st->mu);
    // "Bearer " is seven characters long, so the token starts at index 7.
    if (auth.rfind("Bearer ", 0) != 0 || !st->tokens.contains(auth.substr(7))) {
      reply(res, {{"code", 99991663}, {"msg", "Invalid access token for authorization."}}, 400);
      return false;
    }
    return true;
  };
  auto sendMessage = [st, authorized](const httplib::Request& req, httplib::Response& res) {
    // The check locks mu itself and lets go on return. It must run before this handler takes the
    // lock, since std::mutex cannot be locked twice by one thread.
    if (!authorized(req, res)) return;
    const Json body = parsed(req.body);
    std::lock_guard lock(st->mu);
    // Refusals are looked up by message type, for new messages and replies alike, as both routes
    // share this handler.
    const auto refusal = st->refused.find(textOf(body, "msg_type"));
    if (refusal != st->refused.end()) {
      return reply(res, {{"code", refusal->second}, {"msg", "refused by the fake"}});
    }
    reply(res, {{"code", 0},
                {"msg", "success"},
                {"data", {{"message_id", "om_sent_" + std::to_string(++st->events)}}}});
  };
  api.Route("POST", "/open-apis/im/v1/messages", sendMessage);
  api.Route("POST", "/open-apis/im/v1/messages/([^/]+)/reply", sendMessage);
  api.Route("PATCH", "/open-apis/im/v1/messages/([^/]+)",
            [st, authorized](const httplib::Request& req, httplib::Response& res) {
              if (!authorized(req, res)) return;
              std::lock_guard lock(st->mu);
              if (st->patch_refusal != 0) {
                return reply(res, {{"code", st->patch_refusal}, {"msg", "refused by the fake"}});
              }
              reply(res, {{"code", 0}, {"msg", "success"}});
            });
  api.Route("GET", "/open-apis/im/v1/messages/([^/]+)/resources/([^/]+)",
            [st, authorized](const httplib::Request& req, httplib::Response& res) {
              if (!authorized(req, res)) return;
              std::lock_guard lock(st->mu);
              // The two captured path parts are joined the same way AddResource builds its key.
              auto it = st->resources.find(req.matches[1].str() + "/" + req.matches[2].str());
              if (it == st->resources.end()) {
                return reply(res, {{"code", 234003}, {"msg", "File not in msg."}}, 400);
              }
              res.set_content(it->second, "application/octet-stream");
            });

  // The control routes of a test in another process.
  api.Route("POST", "/fake/events", [this](const httplib::Request& req, httplib::Response& res) {
    const Json body = parsed(req.body);
    FakeFeishuPush how;
    how.parts = body.value("parts", 1);
    try {
      // PushEvent throws when no socket has connected yet; the other process sees that as a 409
      // with the exception's text.
      reply(res, {{"message_id", PushEvent(body.value("event", Json::object()), how)}});
    } catch (const std::exception& e) {
      reply(res, {{"error", e.what()}}, 409);
    }
  });
  api.Route("GET", "/fake/responses/(.+)",
            [this](const httplib::Request& req, httplib::Response& res) {
              // Blocks this request for up to the default timeout. The handler holds no lock here,
              // because WaitResponse takes mu itself.
              std::optional<Json> response = WaitResponse(req.matches[1].str());
              if (!response) return reply(res, {{"error", "no response frame"}}, 404);
              reply(res, *response);
            });
  api.Route("GET", "/fake/requests", [this](const httplib::Request&, httplib::Response& res) {
    Json list = Json::array();
    for (const LoopbackServer::Seen& seen : Requests()) {
      list.push_back({{"method", seen.method},
                      {"path", seen.path},
                      {"authorization", seen.Header("Authorization")},
                      {"body", seen.body}});
    }
    reply(res, list);
  });

  // Takes every socket that upgrades and reads it on a thread of its own.
  state_->accept = std::thread([st, this] {
    while (!st->closing) {
      std::shared_ptr<Peer> peer;
      try {
        peer = platform_.Sockets().NextPeer(100ms);
      } catch (const std::runtime_error&) {
        continue;  // none came yet
      }
      {
        // The peer and its reader are added under one lock, so whoever sees the peer counted can
        // rely on its reader having been started.
        std::lock_guard lock(st->mu);
        st->peers.push_back(peer);
        st->readers.emplace_back([st, peer] { readPeer(st, peer); });
      }
      st->changed.notify_all();
    }
  });
}

FakeFeishuServer::~FakeFeishuServer() {
  // The threads use this object and platform_, so they have to end here, before the members are
  // destroyed.
  state_->closing = true;
  state_->changed.notify_all();
  // The accept thread adds readers until it ends, so it is joined first.
  state_->accept.join();
  std::vector<std::thread> readers;
  {
    // The readers are moved out and joined without the lock: one that is recording a ping or
    // response needs mu to finish, and joining it while holding mu would deadlock.
    std::lock_guard lock(state_->mu);
    readers.swap(state_->readers);
  }
  for (std::thread& t : readers) t.join();
}

std::string FakeFeishuServer::Url() {
  return platform_.Url("");
}

std::vector<LoopbackServer::Seen> FakeFeishuServer::Requests(const std::string& prefix) const {
  std::vector<LoopbackServer::Seen> out;
  for (LoopbackServer::Seen& seen : platform_.Api().Requests()) {
    // A match at position 0 means the path starts with the prefix; an empty prefix matches every
    // path.
    if (seen.path.rfind(prefix, 0) == 0) out.push_back(std::move(seen));
  }
  return out;
}

bool FakeFeishuServer::WaitRequests(const std::string& prefix, std::size_t n,
                                    std::chrono::milliseconds timeout) const {
  // The deadline is fixed once, so wakeups by unrelated requests do not lengthen the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked ahead of the deadline, so the requests get a last look after the time has run out.
    if (Requests(prefix).size() >= n) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Any request may be the one: wait for the next arrival.
    const std::size_t seen = platform_.Api().Requests().size();
    platform_.Api().WaitForRequests(
        seen + 1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
  }
}

std::size_t FakeFeishuServer::TokensIssued() const {
  std::lock_guard lock(state_->mu);
  return state_->tokens.size();
}

void FakeFeishuServer::RefuseMessages(const std::string& msg_type, long code) {
  std::lock_guard lock(state_->mu);
  // Code 0 lifts the refusal, since the handler treats any entry in the map as one.
  if (code == 0) {
    state_->refused.erase(msg_type);
  } else {
    state_->refused[msg_type] = code;
  }
}

void FakeFeishuServer::RefusePatches(long code) {
  // Applies to PATCH calls alone, whatever the message; code 0 accepts them again.
  std::lock_guard lock(state_->mu);
  state_->patch_refusal = code;
}

void FakeFeishuServer::AddResource(const std::string& message_id, const std::string& key,
                                   std::string bytes) {
  std::lock_guard lock(state_->mu);
  state_->resources[message_id + "/" + key] = std::move(bytes);
}

// Counts sockets taken since the start, including those that have closed.
std::size_t FakeFeishuServer::Connections() const {
  std::lock_guard lock(state_->mu);
  return state_->peers.size();
}

// Works on a copy of the list, so mu is free for the readers during the wait and sockets that
// connect later are not covered. With no sockets it returns true at once.
bool FakeFeishuServer::WaitAllClosed(std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard lock(state_->mu);
    peers = state_->peers;
  }
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (const std::shared_ptr<Peer>& peer : peers) {
    // All peers share one time limit: with 500 ms in total, a first peer that takes 200 ms leaves
    // 300 ms for the next. Below zero it is raised to 0, so a peer that has already ended still
    // counts.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (!peer->WaitEnded(std::max(left, std::chrono::milliseconds(0)))) return false;
  }
  return true;
}

bool FakeFeishuServer::WaitConnections(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->peers.size() >= n; });
}

std::size_t FakeFeishuServer::EndpointCalls() const {
  std::lock_guard lock(state_->mu);
  return state_->endpoint_calls;
}

void FakeFeishuServer::RefuseEndpoint(long code) {
  std::lock_guard lock(state_->mu);
  state_->endpoint_refusal = code;
}

void FakeFeishuServer::SetPingInterval(int seconds) {
  // The client learns the new interval with the next pong or endpoint reply, as those carry the
  // config.
  std::lock_guard lock(state_->mu);
  state_->options.ping_interval_s = seconds;
}

std::size_t FakeFeishuServer::Pings() const {
  std::lock_guard lock(state_->mu);
  return state_->pings;
}

bool FakeFeishuServer::WaitPings(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->pings >= n; });
}

std::string FakeFeishuServer::PushEvent(const Json& envelope, const FakeFeishuPush& how) {
  std::shared_ptr<Peer> peer;
  std::string id;
  {
    // The newest socket is chosen even if it has ended since. The id is drawn under the same lock,
    // so concurrent pushes get different ones.
    std::lock_guard lock(state_->mu);
    if (state_->peers.empty()) throw std::runtime_error("no long connection is open");
    peer = state_->peers.back();
    id = "evt-" + std::to_string(++state_->events);
  }
  const std::string payload = envelope.dump();
  const int parts = std::max(1, how.parts);
  // Division rounded up, so that the parts cover the whole payload: 10 bytes in 3 parts give a
  // piece of (10 + 2) / 3 = 4 and the lengths 4, 4 and 2.
  const std::size_t piece = (payload.size() + parts - 1) / parts;
  std::vector<std::string> frames;
  for (int seq = 0; seq < parts; ++seq) {
    orvi::feishu::Frame f;
    f.set_seq_id(static_cast<std::uint64_t>(seq + 1));
    f.set_log_id(42);
    f.set_service(7);
    f.set_method(1);
    addHeader(f, "type", "event");
    // The parts share the message id and sum, and "seq" counts from 0, unlike the frame's seq_id;
    // these let the client put the payload together again.
    addHeader(f, "message_id", id);
    addHeader(f, "sum", std::to_string(parts));
    addHeader(f, "seq", std::to_string(seq));
    addHeader(f, "trace_id", "trace-" + id);
    // The start is capped at the payload's size because substr throws beyond it. With 2 bytes in 4
    // parts the piece is 1, and the start 3 is cut to 2, which gives an empty part.
    f.set_payload(payload.substr(std::min(payload.size(), piece * seq), piece));
    frames.push_back(f.SerializeAsString());
  }
  // Just the sending order changes; the seq headers keep their values, so the client has to sort
  // by them.
  if (how.reversed) std::reverse(frames.begin(), frames.end());
  for (std::string& frame : frames) peer->SendBinary(std::move(frame));
  return id;
}

std::optional<Json> FakeFeishuServer::WaitResponse(const std::string& message_id,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  // The condition is tested before sleeping, so a response that arrived earlier is found at once.
  if (!state_->changed.wait_for(lock, timeout,
                                [&] { return state_->responses.contains(message_id); })) {
    return std::nullopt;
  }
  // A copy is returned and the entry stays, so waiting again for the same id gives the same
  // response.
  return state_->responses[message_id];
}

void FakeFeishuServer::DropSocket() {
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(state_->mu);
    // Without a socket there is nothing to drop and the call does nothing.
    if (state_->peers.empty()) return;
    peer = state_->peers.back();
  }
  peer->Drop();
}

Json FeishuTextMessageEvent(const std::string& message_id, const std::string& open_id,
                            const std::string& text, const std::string& chat_type) {
  return FeishuMessageEvent(message_id, open_id, "text", {{"text", text}}, chat_type);
}

Json FeishuMessageEvent(const std::string& message_id, const std::string& open_id,
                        const std::string& message_type, const Json& content,
                        const std::string& chat_type) {
  // The content goes in as JSON text, not as a nested object: {"text":"hi"} becomes a string that
  // the receiver has to parse a second time.
  Json message = {{"message_id", message_id},
                  {"chat_id", "oc_chat_" + open_id},
                  {"chat_type", chat_type},
                  {"message_type", message_type},
                  {"content", content.dump()}};
  // Group messages carry a mention of the bot, whose key is the placeholder to use in the text;
  // other chat types have no mentions field.
  if (chat_type == "group") {
    message["mentions"] = Json::array({{{"key", "@_user_1"}, {"name", "Orvi"}}});
  }
  return {{"schema", "2.0"},
          {"header",
           {{"event_id", "ev-" + message_id},
            {"event_type", "im.message.receive_v1"},
            {"create_time", "1700000000000"},
            {"app_id", "cli_a1b2c3d4e5f60718"}}},
          {"event",
           {{"sender",
             {{"sender_id", {{"open_id", open_id}, {"user_id", "u-" + open_id}}},
              {"sender_type", "user"}}},
            {"message", message}}}};
}

// The event id depends on open_id alone, so two actions by the same user carry the same id. The
// value is passed through unchanged as the button's value.
Json FeishuCardActionEvent(const std::string& open_id, const Json& value) {
  return {{"schema", "2.0"},
          {"header",
           {{"event_id", "ev-card-" + open_id},
            {"event_type", "card.action.trigger"},
            {"app_id", "cli_a1b2c3d4e5f60718"}}},
          {"event",
           {{"operator", {{"open_id", open_id}, {"user_id", "u-" + open_id}}},
            {"action", {{"tag", "button"}, {"value", value}}},
            {"context", {{"open_message_id", "om_card"}, {"open_chat_id", "oc_chat"}}}}}};
}

}  // namespace orvi::testing
