/*
 * Plays Slack's Web API, Socket Mode and file downloads for tests, with control routes under
 * /__fake/ that reach the same methods over HTTP. API calls are recorded, checked for a token and
 * answered from stored messages; apps.connections.open hands out a socket address. The acceptor
 * thread collects the connections that follow and gives each a reader thread, which gathers its
 * text frames. Handlers, threads and test calls share this state under mu_, and changed_ wakes the
 * waiting methods when calls, connections, frames or messages are added.
 */
#include "fakes/fake_slack_server.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace orvi::testing {
namespace {

using Json = FakeSlackServer::Json;

// Longest single wait of the acceptor and reader loops before they look at their stop tokens
// again, which bounds how long shutdown waits for an idle thread.
constexpr auto kPoll = std::chrono::milliseconds(100);

// Refusals also go out with status 200 and are told apart by "ok" in the body. A handler that
// wants another status must set it after this call.
void sendJson(httplib::Response& res, const Json& body) {
  res.status = 200;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

std::string replaceToken(std::string text, const std::string& token) {
  // The search goes on behind the inserted token, so a token that itself contains "{token}" is not
  // expanded again and the loop ends.
  for (std::size_t at = text.find("{token}"); at != std::string::npos;
       at = text.find("{token}", at + token.size())) {
    text.replace(at, 7, token);
  }
  return text;
}

// A missing value and one that is not a string both come back empty, so a ts sent as a JSON number
// counts as not given.
std::string text(const Json& params, const char* name) {
  auto it = params.find(name);
  return it != params.end() && it->is_string() ? it->get<std::string>() : "";
}

bool textObject(const Json& t, std::size_t max, bool plain_only) {
  if (!t.is_object() || !t.contains("type") || !t.contains("text") || !t["text"].is_string()) {
    return false;
  }
  const std::string type = t["type"].is_string() ? t["type"].get<std::string>() : "";
  if (type != "plain_text" && (plain_only || type != "mrkdwn")) return false;
  const std::string& text = t["text"].get_ref<const std::string&>();
  // Counts UTF-8 characters, not bytes, by skipping continuation bytes (10xxxxxx): "é" is two
  // bytes but counts as one. Empty text fails the lower limit.
  const std::size_t chars =
      static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      }));
  return chars >= 1 && chars <= max;
}

// Whether Block Kit takes these blocks, for the block types and limits the
// app uses.
bool blocksValid(const Json& blocks) {
  if (!blocks.is_array() || blocks.size() > 50) return false;
  for (const Json& block : blocks) {
    if (!block.is_object() || !block.contains("type")) return false;
    const std::string type = block["type"].is_string() ? block["type"].get<std::string>() : "";
    if (type == "section") {
      if (!block.contains("text") || !textObject(block["text"], 3000, false)) return false;
    } else if (type == "actions") {
      if (!block.contains("elements") || !block["elements"].is_array() ||
          block["elements"].empty() || block["elements"].size() > 25) {
        return false;
      }
      // Made anew for each actions block, so an action_id must be unique within its block but may
      // recur in another. The id and value limits below count bytes, unlike those of textObject.
      std::vector<std::string> ids;
      for (const Json& e : block["elements"]) {
        if (!e.is_object() || e.value("type", "") != "button") return false;
        if (!e.contains("text") || !textObject(e["text"], 75, true)) return false;
        const std::string id = e.value("action_id", "");
        if (id.empty() || id.size() > 255 || std::find(ids.begin(), ids.end(), id) != ids.end()) {
          return false;
        }
        ids.push_back(id);
        if (e.value("value", "").size() > 2000) return false;
        if (e.contains("style") && e["style"] != "primary" && e["style"] != "danger") return false;
      }
    } else if (type == "context") {
      if (!block.contains("elements") || !block["elements"].is_array() ||
          block["elements"].empty() || block["elements"].size() > 10) {
        return false;
      }
      for (const Json& e : block["elements"]) {
        if (!textObject(e, 3000, false)) return false;
      }
    } else if (type != "divider") {
      // Any other block type is refused, so one that the app starts to use has to be added here or
      // its messages are answered with invalid_blocks.
      return false;
    }
  }
  return true;
}

// How every accepted connection is greeted, as Slack does once the app may
// receive events.
WsScript greetingScript() {
  const Json hello = {
      {"type", "hello"},
      {"num_connections", 1},
      {"debug_info",
       {{"host", "fake-slack"}, {"build_number", 1}, {"approximate_connection_time", 3600}}},
      {"connection_info", {{"app_id", "A0ORVI"}}}};
  WsScript script;
  script.greeting = {hello.dump()};
  return script;
}

}  // namespace

FakeSlackServer::FakeSlackServer(App app) {
  apps_.push_back(std::move(app));
  for (const char* method :
       {"auth.test", "apps.connections.open", "chat.postMessage", "chat.update"}) {
    platform_.Api().Route(
        "POST", std::string("/api/") + method,
        [this, m = std::string(method)](const httplib::Request& req, httplib::Response& res) {
          serve(m, req, res);
        });
  }
  platform_.Api().Route(
      "GET", R"(/api/files-pri/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        const std::string auth = req.get_header_value("Authorization");
        // Recorded before the check, so FileRequests also shows refused requests, with an empty
        // string for one that had no Authorization header.
        file_requests_.push_back(auth);
        const bool authed = std::any_of(apps_.begin(), apps_.end(), [&](const App& a) {
          return auth == "Bearer " + a.bot_token;
        });
        auto file = files_.find(req.matches[1]);
        if (!authed || file == files_.end()) {
          // As Slack answers a request without the bot's token: its sign-in page.
          res.status = authed ? 404 : 302;
          if (!authed) res.set_header("Location", "https://slack.com/signin");
          return;
        }
        res.set_content(file->second, "application/octet-stream");
      });
  // This pattern also matches the four methods above, and httplib tries handlers in the order of
  // registration, so it has to come after them. Calls that end here are not recorded in calls_.
  platform_.Api().Route("POST", R"(/api/([A-Za-z.]+))",
                        [](const httplib::Request&, httplib::Response& res) {
                          sendJson(res, {{"ok", false}, {"error", "unknown_method"}});
                        });
  platform_.Api().Route(
      "POST", "/__fake/envelope", [this](const httplib::Request& req, httplib::Response& res) {
        const Json body = Json::parse(req.body);
        sendJson(res, {{"envelope_id",
                        SendEnvelope(body.at("type"), body.value("payload", Json::object()))}});
      });
  platform_.Api().Route("POST", "/__fake/disconnect",
                        [this](const httplib::Request&, httplib::Response& res) {
                          SendDisconnect();
                          sendJson(res, {{"ok", true}});
                        });
  // The HTTP request stays open while WaitAck waits with its default timeout; a timeout is
  // reported as false, not as an HTTP error.
  platform_.Api().Route("GET", R"(/__fake/ack/(.+))",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          sendJson(res, {{"acknowledged", WaitAck(req.matches[1])}});
                        });
  platform_.Api().Route("GET", "/__fake/message",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          const std::optional<Json> message =
                              Message(req.get_param_value("channel"), req.get_param_value("ts"));
                          sendJson(res, message.value_or(Json::object()));
                          // Set after sendJson, which would put the status back to 200.
                          if (!message) res.status = 404;
                        });
  platform_.Api().Route(
      "GET", "/__fake/frames",
      [this](const httplib::Request&, httplib::Response& res) { sendJson(res, Frames()); });
  platform_.Api().Route(
      "GET", "/__fake/calls", [this](const httplib::Request&, httplib::Response& res) {
        Json list = Json::array();
        for (const Call& call : Calls()) {
          list.push_back({{"method", call.method}, {"token", call.token}, {"params", call.params}});
        }
        sendJson(res, list);
      });
  platform_.Sockets().SetScript(greetingScript());
  // Started last, when the routes and the greeting are in place, because the thread uses the
  // sockets and the shared state at once.
  acceptor_ = std::jthread([this](std::stop_token stop) { accept(stop); });
}

FakeSlackServer::~FakeSlackServer() {
  // The acceptor is joined first so that no reader can be added afterwards. The readers are then
  // moved out and joined without mu_, since a reader may need it to store a frame and would
  // otherwise never finish. Destroying each jthread asks it to stop and joins it before the next,
  // so three idle readers can take about 300 ms.
  acceptor_.request_stop();
  acceptor_.join();
  std::vector<std::jthread> readers;
  {
    std::lock_guard lock(mu_);
    readers.swap(readers_);
  }
  readers.clear();  // each ends at its next poll once asked to stop
  std::lock_guard lock(mu_);
  peers_.clear();
}

void FakeSlackServer::AddApp(App app) {
  std::lock_guard lock(mu_);
  apps_.push_back(std::move(app));
}

void FakeSlackServer::SetInvalidAuthError(std::string text) {
  std::lock_guard lock(mu_);
  invalid_auth_ = std::move(text);
}

void FakeSlackServer::SetSocketUrl(std::string url) {
  std::lock_guard lock(mu_);
  socket_url_ = std::move(url);
}

void FakeSlackServer::RefuseUpgrades(int status) {
  // Starts from the usual greeting, because SetScript is given a whole script and not just the
  // changed field.
  WsScript script = greetingScript();
  script.refuse_status = status;
  platform_.Sockets().SetScript(script);
}

void FakeSlackServer::serve(const std::string& method, const httplib::Request& req,
                            httplib::Response& res) {
  Json params = Json::object();
  // Query and form parameters go in first, so a JSON body overrides those of the same name.
  for (const auto& [name, value] : req.params) params[name] = value;
  if (req.get_header_value("Content-Type").find("application/json") != std::string::npos) {
    // Parsing without exceptions turns a malformed body into a discarded value, which is not an
    // object; the call then goes on with the other parameters alone.
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_object()) {
      for (auto& [name, value] : body.items()) params[name] = value;
    }
  }
  std::string token = text(params, "token");
  const std::string auth = req.get_header_value("Authorization");
  // A bearer header wins over a token parameter; 7 is the length of "Bearer ".
  if (auth.rfind("Bearer ", 0) == 0) token = auth.substr(7);

  // Held until the method returns: bot and app below point into apps_, which AddApp may
  // reallocate. The call is recorded before any check, so Calls lists refused ones too.
  std::unique_lock lock(mu_);
  calls_.push_back({method, token, params});
  changed_.notify_all();
  if (token.empty()) return sendJson(res, {{"ok", false}, {"error", "not_authed"}});
  // The token is looked up in both roles to tell an unknown token, answered with invalid_auth_,
  // from a known one of the wrong kind, answered with not_allowed_token_type.
  const auto bot =
      std::find_if(apps_.begin(), apps_.end(), [&](const App& a) { return a.bot_token == token; });
  const auto app =
      std::find_if(apps_.begin(), apps_.end(), [&](const App& a) { return a.app_token == token; });
  if (bot == apps_.end() && app == apps_.end()) {
    return sendJson(res, {{"ok", false}, {"error", replaceToken(invalid_auth_, token)}});
  }

  if (method == "apps.connections.open") {
    if (app == apps_.end())
      return sendJson(res, {{"ok", false}, {"error", "not_allowed_token_type"}});
    // Tickets and envelope ids draw on one counter: at 5 this makes ticket-5, and the next
    // envelope is env-6. No two targets are alike, which lets WaitConnectedToNewestAddress tell
    // connections apart.
    const std::string target =
        "/link/?ticket=ticket-" + std::to_string(next_envelope_++) + "&app_id=A0ORVI";
    const std::string url = socket_url_ ? *socket_url_ : platform_.SocketUrl(target);
    // With an address from SetSocketUrl no ticket is handed out, so a connection made with an
    // earlier ticket stops counting as the newest.
    newest_target_ = socket_url_ ? "" : target;
    return sendJson(res, {{"ok", true}, {"url", url}});
  }
  if (bot == apps_.end())
    return sendJson(res, {{"ok", false}, {"error", "not_allowed_token_type"}});
  if (method == "auth.test") {
    return sendJson(res, {{"ok", true},
                          {"url", "https://orvi-test.slack.com/"},
                          {"team", bot->team},
                          {"user", bot->bot_name},
                          {"team_id", "T0ORVI"},
                          {"user_id", bot->bot_user_id},
                          {"bot_id", "B0ORVI"},
                          {"is_enterprise_install", false}});
  }
  const std::string channel = text(params, "channel");
  if (channel.empty()) return sendJson(res, {{"ok", false}, {"error", "channel_not_found"}});
  Json blocks = params.contains("blocks") ? params["blocks"] : Json();
  // Form posts carry blocks as a JSON string. One that does not parse becomes a discarded value,
  // neither null nor an array, and so ends as invalid_blocks.
  if (blocks.is_string()) blocks = Json::parse(blocks.get<std::string>(), nullptr, false);
  if (!blocks.is_null() && !blocksValid(blocks)) {
    return sendJson(res, {{"ok", false}, {"error", "invalid_blocks"}});
  }
  if (text(params, "text").empty() && blocks.is_null()) {
    return sendJson(res, {{"ok", false}, {"error", "no_text"}});
  }
  std::string ts = text(params, "ts");
  Json stored = {{"text", text(params, "text")}};
  if (!blocks.is_null()) stored["blocks"] = blocks;
  if (method == "chat.postMessage") {
    // The offset keeps six digits after the dot for the first 900000 values, so these timestamps
    // also sort as strings: 7 gives 1700000000.100007.
    ts = "1700000000." + std::to_string(100000 + next_ts_++);
    if (!text(params, "thread_ts").empty()) stored["thread_ts"] = text(params, "thread_ts");
  } else {
    auto known = messages_.find({channel, ts});
    if (ts.empty() || known == messages_.end()) {
      return sendJson(res, {{"ok", false}, {"error", "message_not_found"}});
    }
    // An update replaces the stored message whole: blocks it leaves out are gone, and only the
    // thread is carried over from the old one.
    if (known->second.contains("thread_ts")) stored["thread_ts"] = known->second["thread_ts"];
  }
  messages_[{channel, ts}] = stored;
  changed_.notify_all();
  sendJson(res, {{"ok", true},
                 {"channel", channel},
                 {"ts", ts},
                 {"message",
                  {{"type", "message"},
                   {"text", text(params, "text")},
                   {"user", bot->bot_user_id},
                   {"ts", ts}}}});
}

std::string FakeSlackServer::AddFile(const std::string& name, std::string bytes) {
  std::string path;
  {
    std::lock_guard lock(mu_);
    // The counter keeps two files of the same name apart. The path is the key in files_ and has to
    // equal what the download route captures after /api/files-pri/.
    path = "T0ORVI-F" + std::to_string(next_file_++) + "/download/" + name;
    files_[path] = std::move(bytes);
  }
  return platform_.Url("/api/files-pri/" + path);
}

std::vector<std::string> FakeSlackServer::FileRequests() const {
  std::lock_guard lock(mu_);
  return file_requests_;
}

std::optional<Json> FakeSlackServer::Message(const std::string& channel,
                                             const std::string& ts) const {
  std::lock_guard lock(mu_);
  auto it = messages_.find({channel, ts});
  if (it == messages_.end()) return std::nullopt;
  return it->second;
}

void FakeSlackServer::accept(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::shared_ptr<Peer> peer;
    try {
      // NextPeer reports a timeout by throwing, which is the normal case here and only leads to
      // another look at the stop token.
      peer = platform_.Sockets().NextPeer(kPoll);
    } catch (const std::runtime_error&) {
      continue;  // none yet
    }
    std::lock_guard lock(mu_);
    peers_.push_back(peer);
    readers_.emplace_back([this, peer](std::stop_token s) { read(peer, s); });
    changed_.notify_all();
  }
}

void FakeSlackServer::read(std::shared_ptr<Peer> peer, std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::optional<WsFrame> frame = peer->Next(kPoll);
    if (!frame) {
      // No frame can mean a quiet connection or an ended one; only an ended one stops the reader.
      // As this is asked only when Next gave nothing, frames it still returns are stored first.
      if (peer->WaitEnded(std::chrono::milliseconds(0))) return;
      continue;
    }
    if (frame->kind != WsFrame::Kind::Text) continue;
    {
      std::lock_guard lock(mu_);
      frames_.push_back(frame->data);
    }
    changed_.notify_all();
  }
}

// Counts connections ever accepted: ended ones stay in peers_ until destruction. A test that
// expects one reconnect therefore waits for 2, not 1.
std::size_t FakeSlackServer::Connections() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

void FakeSlackServer::WaitConnections(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, timeout, [&] { return peers_.size() >= n; })) {
    throw std::runtime_error("fewer than " + std::to_string(n) + " Socket Mode connections came");
  }
}

void FakeSlackServer::WaitConnectedToNewestAddress(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // newest_target_ is read anew at each check, so an address handed out during the wait becomes
  // the one waited for. The zero timeout only asks whether the peer has ended, without waiting
  // under the lock.
  const bool open = changed_.wait_for(lock, timeout, [&] {
    return std::any_of(peers_.begin(), peers_.end(), [&](const std::shared_ptr<Peer>& peer) {
      return peer->Target() == newest_target_ && !peer->WaitEnded(std::chrono::milliseconds(0));
    });
  });
  if (!open) throw std::runtime_error("no connection to the newest Socket Mode address");
}

bool FakeSlackServer::WaitAllClosed(std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard lock(mu_);
    // Waiting on a copy leaves mu_ free for the acceptor and readers. Connections accepted later
    // are not looked at, and with none at all the answer is true.
    peers = peers_;
  }
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (const std::shared_ptr<Peer>& peer : peers) {
    // All peers share one deadline: of 1000 ms, if the first takes 700, the second gets 300. Once
    // it has passed, the rest are only checked.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (!peer->WaitEnded(std::max(left, std::chrono::milliseconds(0)))) return false;
  }
  return true;
}

std::shared_ptr<FakeSlackServer::Peer> FakeSlackServer::newest() const {
  std::lock_guard lock(mu_);
  // Goes from the latest back and skips ended connections, so while an old and a new one overlap,
  // the new one is used. The shared pointer stays valid after the lock is released.
  for (auto it = peers_.rbegin(); it != peers_.rend(); ++it) {
    if (!(*it)->WaitEnded(std::chrono::milliseconds(0))) return *it;
  }
  throw std::runtime_error("no Socket Mode connection is open");
}

std::string FakeSlackServer::SendEnvelope(const std::string& type, const Json& payload) {
  std::string id;
  {
    // The lock covers only the id, because newest takes mu_ itself. The id is used up even when
    // newest throws for want of an open connection.
    std::lock_guard lock(mu_);
    id = "env-" + std::to_string(next_envelope_++);
  }
  newest()->SendText(Json{
      {"envelope_id", id},
      {"type", type},
      {"payload", payload},
      {"accepts_response_payload", false},
      {"retry_attempt", 0},
      {"retry_reason",
       ""}}.dump());
  return id;
}

void FakeSlackServer::SendFrame(const std::string& text) {
  newest()->SendText(text);
}

void FakeSlackServer::SendDisconnect() {
  // Only announces the disconnect and leaves the connection open, so closing is up to the client;
  // DropConnection ends it from this side.
  newest()->SendText(
      R"({"type":"disconnect","reason":"refresh_requested","debug_info":{"host":"fake-slack"}})");
}

void FakeSlackServer::DropConnection() {
  newest()->Drop();
}

std::vector<std::string> FakeSlackServer::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

bool FakeSlackServer::WaitAck(const std::string& envelope_id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Looks through the frames of all connections from the beginning, so an acknowledgement that
  // came before this call counts. Frames that are not JSON objects are passed over.
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(frames_.begin(), frames_.end(), [&](const std::string& f) {
      const Json frame = Json::parse(f, nullptr, false);
      return frame.is_object() && frame.value("envelope_id", "") == envelope_id;
    });
  });
}

std::vector<FakeSlackServer::Call> FakeSlackServer::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const Call& call : calls_) {
    if (method.empty() || call.method == method) out.push_back(call);
  }
  return out;
}

std::vector<FakeSlackServer::Call> FakeSlackServer::WaitForCalls(
    const std::string& method, std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Runs with mu_ held, both in the wait and for the result, so no call can slip in between. The
  // result may hold more than n calls.
  auto matching = [&] {
    std::vector<Call> out;
    for (const Call& call : calls_) {
      if (call.method == method) out.push_back(call);
    }
    return out;
  };
  if (!changed_.wait_for(lock, timeout, [&] { return matching().size() >= n; })) {
    throw std::runtime_error("fewer than " + std::to_string(n) + " " + method + " calls came");
  }
  return matching();
}

}  // namespace orvi::testing
