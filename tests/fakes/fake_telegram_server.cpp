/*
 * Answers Bot API calls over HTTP from maps and queues that a test fills and inspects from its own
 * threads. Both API routes lead to serve, which merges the parameters, records the call, checks
 * the token and then branches on the method name; getUpdates is the branch that can block. The
 * Push functions feed the queue getUpdates reads, while sent and edited messages land in a map
 * that Message looks up. One mutex, mu_, guards this state, and one condition variable, changed_,
 * wakes both held polls and WaitForCalls. The mutex is not recursive, so helpers that lock it must
 * be called with it free.
 */
#include "fakes/fake_telegram_server.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace orvi::testing {
namespace {

using Json = FakeTelegramServer::Json;

// Parameters the Bot API reads as numbers or objects even when they come as
// text in a query or a form.
bool decodedParam(const std::string& name) {
  // Query and form values arrive as text, so "chat_id=42" has to become the number 42 to pass the
  // integer checks in serve. "text" is left out on purpose: a message reading "42" must stay a
  // string or sendMessage would refuse it.
  static const char* const kNames[] = {
      "chat_id", "message_id",   "offset",          "limit",
      "timeout", "reply_markup", "allowed_updates", "drop_pending_updates"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

void sendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The status goes out twice, as the HTTP status and as "error_code" in the body, so the two cannot
// differ.
void refuse(httplib::Response& res, int status, const std::string& description) {
  sendJson(res, status, {{"ok", false}, {"error_code", status}, {"description", description}});
}

// A value of the wrong type counts as absent: "limit=abc" stays a string after decoding and yields
// the fallback.
std::int64_t intParam(const Json& params, const char* name, std::int64_t fallback) {
  auto it = params.find(name);
  return it != params.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

// What the Bot API refuses in an inline keyboard; empty when it is sound.
std::string keyboardFault(const Json& markup) {
  // The order of the tests matters: a key is looked up only after contains has confirmed it, since
  // operator[] on a const JSON object needs the key to exist. Markup without an inline keyboard,
  // or text that did not decode to an object, ends here too.
  if (!markup.is_object() || !markup.contains("inline_keyboard") ||
      !markup["inline_keyboard"].is_array()) {
    return "Bad Request: can't parse reply keyboard markup JSON object";
  }
  for (const Json& row : markup["inline_keyboard"]) {
    if (!row.is_array()) return "Bad Request: field \"inline_keyboard\" must be an Array of Array";
    for (const Json& button : row) {
      if (!button.is_object() || !button.contains("text") || !button["text"].is_string() ||
          button["text"].get<std::string>().empty()) {
        return "Bad Request: text buttons are unallowed in the inline keyboard";
      }
      // Buttons that act without callback data need nothing but their text.
      if (!button.contains("callback_data")) continue;
      const Json& data = button["callback_data"];
      // The limit is in bytes, not characters: 64 ASCII letters pass, while 33 two-byte letters
      // make 66 bytes and are refused.
      if (!data.is_string() || data.get<std::string>().empty() ||
          data.get<std::string>().size() > 64) {
        return "Bad Request: BUTTON_DATA_INVALID";
      }
    }
  }
  return "";
}

// Characters as Telegram counts them for its limit (code points here).
std::size_t characters(const std::string& text) {
  // Counts the bytes that start a UTF-8 sequence by skipping continuation bytes (10xxxxxx): "é" is
  // 0xC3 0xA9, of which only the first counts, giving 1.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string replaceToken(std::string text, const std::string& token) {
  // The search resumes behind the inserted token, so a token that itself contains the placeholder
  // cannot make the loop endless. The 7 below is the length of "{token}".
  for (std::size_t at = text.find("{token}"); at != std::string::npos;
       at = text.find("{token}", at + token.size())) {
    text.replace(at, 7, token);
  }
  return text;
}

}  // namespace

FakeTelegramServer::FakeTelegramServer(Bot bot) {
  bots_[bot.token] = bot;
  auto api = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  // The two captures are the token and the method name, which serve reads as matches 1 and 2; a
  // token therefore cannot contain a slash.
  server_.Route("GET", R"(/bot([^/]+)/([A-Za-z]+))", api);
  server_.Route("POST", R"(/bot([^/]+)/([A-Za-z]+))", api);
  server_.Route("GET", R"(/file/bot([^/]+)/files/(.+))",
                [this](const httplib::Request& req, httplib::Response& res) {
                  // Held until the bytes are handed over, because the iterator points into files_
                  // and AddFile may replace the entry from another thread.
                  std::lock_guard lock(mu_);
                  auto file = files_.find(req.matches[2]);
                  if (!bots_.contains(req.matches[1]) || file == files_.end()) {
                    res.status = 404;
                    return;
                  }
                  res.set_content(file->second.bytes, "application/octet-stream");
                });
  server_.Route("POST", "/__fake/updates",
                [this](const httplib::Request& req, httplib::Response& res) {
                  const std::int64_t id = PushUpdate(Json::parse(req.body));
                  sendJson(res, 200, {{"update_id", id}});
                });
  server_.Route("POST", R"(/__fake/files/(.+))",
                [this](const httplib::Request& req, httplib::Response& res) {
                  AddFile(req.matches[1], req.body);
                  sendJson(res, 200, {{"ok", true}});
                });
  server_.Route(
      "GET", "/__fake/message", [this](const httplib::Request& req, httplib::Response& res) {
        const std::optional<Json> message = Message(std::stoll(req.get_param_value("chat_id")),
                                                    std::stoll(req.get_param_value("message_id")));
        // An unknown message answers 404 with an empty object, so the body parses as JSON either
        // way.
        sendJson(res, message ? 200 : 404, message.value_or(Json::object()));
      });
  server_.Route("GET", "/__fake/calls", [this](const httplib::Request&, httplib::Response& res) {
    Json list = Json::array();
    // Calls returns a copy taken under the lock, so the list is built without holding up other
    // requests.
    for (const Call& call : Calls()) {
      list.push_back({{"method", call.method}, {"token", call.token}, {"params", call.params}});
    }
    sendJson(res, 200, list);
  });
}

// A long poll may be waiting for up to 50 seconds; setting closing_ under the lock and then
// notifying ends it at once. The members go afterwards in reverse order, server_ first, while the
// fields its handlers use still exist.
FakeTelegramServer::~FakeTelegramServer() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
}

void FakeTelegramServer::AddBot(Bot bot) {
  std::lock_guard lock(mu_);
  bots_[bot.token] = std::move(bot);
}

void FakeTelegramServer::SetUnauthorizedDescription(std::string text) {
  std::lock_guard lock(mu_);
  unauthorized_ = std::move(text);
}

std::int64_t FakeTelegramServer::PushUpdate(Json update) {
  std::int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (update.contains("update_id")) {
      id = update["update_id"].get<std::int64_t>();
    } else {
      id = next_update_;
      update["update_id"] = id;
    }
    // Keeps the counter above every id seen: with 3 next, an update that brings id 50 moves it to
    // 51, and one that brings id 2 leaves it at 3.
    next_update_ = std::max(next_update_, id + 1);
    updates_.push_back(std::move(update));
  }
  changed_.notify_all();
  return id;
}

// Returns the update's id, not the message's. Message ids come from the counter sendMessage also
// uses, so the two kinds never share one. The pushed message is not stored in messages_: Message
// does not find it and editMessageText cannot edit it.
std::int64_t FakeTelegramServer::PushText(std::int64_t from_id, std::int64_t chat_id,
                                          const std::string& text, const std::string& chat_type) {
  std::int64_t message_id = 0;
  {
    std::lock_guard lock(mu_);
    // The lock ends with this block because PushUpdate takes it again.
    message_id = next_message_++;
  }
  return PushUpdate({{"message",
                      {{"message_id", message_id},
                       {"from", {{"id", from_id}, {"is_bot", false}, {"first_name", "User"}}},
                       {"chat", {{"id", chat_id}, {"type", chat_type}}},
                       {"date", 1700000000},
                       {"text", text}}}});
}

std::int64_t FakeTelegramServer::PushMessage(std::int64_t from_id, std::int64_t chat_id,
                                             const Json& fields, const std::string& chat_type) {
  std::int64_t message_id = 0;
  {
    std::lock_guard lock(mu_);
    message_id = next_message_++;
  }
  Json message = {{"message_id", message_id},
                  {"from", {{"id", from_id}, {"is_bot", false}, {"first_name", "User"}}},
                  {"chat", {{"id", chat_id}, {"type", chat_type}}},
                  {"date", 1700000000}};
  // Applied last, so `fields` can also replace a default such as "date" or "from".
  for (const auto& [name, value] : fields.items()) message[name] = value;
  return PushUpdate({{"message", message}});
}

// Nothing is checked against the stored messages: the id, text and data go out as given, even for
// a message the bot never sent.
std::int64_t FakeTelegramServer::PushCallback(std::int64_t from_id, std::int64_t chat_id,
                                              std::int64_t message_id, const std::string& data,
                                              const std::string& query_id,
                                              const std::string& text) {
  return PushUpdate({{"callback_query",
                      {{"id", query_id},
                       {"from", {{"id", from_id}, {"is_bot", false}, {"first_name", "User"}}},
                       {"message",
                        {{"message_id", message_id},
                         {"chat", {{"id", chat_id}, {"type", "private"}}},
                         {"date", 1700000000},
                         {"text", text}}},
                       {"chat_instance", "1"},
                       {"data", data}}}});
}

void FakeTelegramServer::FailPolls(PollFault fault, int count, std::string description) {
  std::lock_guard lock(mu_);
  // Faults join the end of the queue and each getUpdates call uses up one, so several FailPolls
  // calls play out in order. A count of zero or less adds nothing.
  for (int i = 0; i < count; ++i) faults_.push_back({fault, description});
}

void FakeTelegramServer::AddFile(const std::string& file_id, std::string bytes, bool report_size) {
  std::lock_guard lock(mu_);
  files_[file_id] = {std::move(bytes), report_size};
}

std::optional<Json> FakeTelegramServer::Message(std::int64_t chat_id,
                                                std::int64_t message_id) const {
  std::lock_guard lock(mu_);
  auto it = messages_.find({chat_id, message_id});
  if (it == messages_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeTelegramServer::Call> FakeTelegramServer::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const Call& call : calls_) {
    if (method.empty() || call.method == method) out.push_back(call);
  }
  return out;
}

// Calls made before the wait count as well, so `n` is a total since the start, not a number of new
// calls. The result may hold more than `n`.
std::vector<FakeTelegramServer::Call> FakeTelegramServer::WaitForCalls(
    const std::string& method, std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  auto count = [&] {
    return std::count_if(calls_.begin(), calls_.end(),
                         [&](const Call& c) { return c.method == method; });
  };
  // The predicate runs with the lock held, and the lock is kept until the copy below is made, so
  // the result has at least the calls just counted.
  if (!changed_.wait_for(lock, timeout, [&] { return static_cast<std::size_t>(count()) >= n; })) {
    throw std::runtime_error("fewer than " + std::to_string(n) + " " + method + " calls came");
  }
  std::vector<Call> out;
  for (const Call& call : calls_) {
    if (call.method == method) out.push_back(call);
  }
  return out;
}

// Merges query or form values with a JSON body; the body is applied last and wins when both name a
// parameter.
Json FakeTelegramServer::params(const httplib::Request& req) const {
  Json out = Json::object();
  for (const auto& [name, value] : req.params) {
    if (decodedParam(name)) {
      // Parses without exceptions; text that is not JSON, such as a chat_id of "@channel", is kept
      // as the string it was.
      Json decoded = Json::parse(value, nullptr, false);
      out[name] = decoded.is_discarded() ? Json(value) : decoded;
    } else {
      out[name] = value;
    }
  }
  // A substring search, since the header may go on with a charset. A body that does not parse to
  // an object is ignored. Its values keep their JSON types: "chat_id": "42" stays a string here,
  // unlike in a form.
  if (req.get_header_value("Content-Type").find("application/json") != std::string::npos) {
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_object()) {
      for (auto& [name, value] : body.items()) out[name] = value;
    }
  }
  return out;
}

void FakeTelegramServer::reply(httplib::Response& res, const Json& result) {
  sendJson(res, 200, {{"ok", true}, {"result", result}});
}

void FakeTelegramServer::serve(const httplib::Request& req, httplib::Response& res) {
  const std::string token = req.matches[1];
  const std::string method = req.matches[2];
  const Json p = params(req);
  Bot bot;
  {
    std::lock_guard lock(mu_);
    // Recorded before the token is checked, so refused and unknown calls show up in Calls too.
    calls_.push_back({method, token, p});
    auto known = bots_.find(token);
    if (known == bots_.end()) {
      const std::string description = replaceToken(unauthorized_, token);
      changed_.notify_all();
      return refuse(res, 401, description);
    }
    // Copied so that the rest can run without the lock, which getUpdates and the branches below
    // take for themselves.
    bot = known->second;
  }
  // Wakes WaitForCalls on arrival, before the call is carried out: a sendMessage it reports may
  // not be visible through Message yet.
  changed_.notify_all();

  const Json me = {
      {"id", bot.id}, {"is_bot", true}, {"first_name", bot.first_name}, {"username", bot.username}};
  if (method == "getMe") return reply(res, me);
  if (method == "getUpdates") return getUpdates(p, res);
  if (method == "deleteWebhook" || method == "answerCallbackQuery") return reply(res, true);
  if (method == "sendMessage" || method == "editMessageText") {
    if (!p.contains("chat_id") || !p["chat_id"].is_number_integer()) {
      return refuse(res, 400, "Bad Request: chat_id is empty");
    }
    if (!p.contains("text") || !p["text"].is_string() || p["text"].get<std::string>().empty()) {
      return refuse(res, 400, "Bad Request: message text is empty");
    }
    // 4096 code points pass, 4097 are refused.
    if (characters(p["text"].get<std::string>()) > 4096) {
      return refuse(res, 400, "Bad Request: message is too long");
    }
    Json stored = {{"text", p["text"]}};
    if (p.contains("reply_markup")) {
      if (const std::string fault = keyboardFault(p["reply_markup"]); !fault.empty()) {
        return refuse(res, 400, fault);
      }
      stored["reply_markup"] = p["reply_markup"];
    }
    const std::int64_t chat = p["chat_id"].get<std::int64_t>();
    // An edit without a usable id gets 0, which matches no stored message since sent ids start at
    // 1000, so it ends as "not found".
    std::int64_t message_id = intParam(p, "message_id", 0);
    {
      // One lock spans the lookup, the comparison and the write, so two edits of the same message
      // cannot both compare against the old content.
      std::lock_guard lock(mu_);
      if (method == "sendMessage") {
        message_id = next_message_++;
      } else {
        auto known = messages_.find({chat, message_id});
        if (known == messages_.end()) {
          return refuse(res, 400, "Bad Request: message to edit not found");
        }
        if (known->second == stored) {
          return refuse(res, 400,
                        "Bad Request: message is not modified: specified new message content and "
                        "reply markup are exactly the same as a current content and reply markup "
                        "of the message");
        }
      }
      messages_[{chat, message_id}] = stored;
    }
    changed_.notify_all();
    // The chat type follows from the sign of the id: 42 is "private", -42 is "group".
    Json sent = {{"message_id", message_id},
                 {"from", me},
                 {"chat", {{"id", chat}, {"type", chat > 0 ? "private" : "group"}}},
                 {"date", 1700000000},
                 {"text", p["text"]}};
    if (stored.contains("reply_markup")) sent["reply_markup"] = stored["reply_markup"];
    return reply(res, sent);
  }
  if (method == "getFile") {
    const std::string file_id = p.value("file_id", "");
    std::lock_guard lock(mu_);
    auto file = files_.find(file_id);
    if (file == files_.end()) return refuse(res, 400, "Bad Request: invalid file_id");
    Json info = {{"file_id", file_id}, {"file_unique_id", file_id}};
    if (file->second.report_size) info["file_size"] = file->second.bytes.size();
    // This path fits the file route: id "abc" gives "files/abc", fetched as
    // "/file/bot<token>/files/abc".
    info["file_path"] = "files/" + file_id;
    return reply(res, info);
  }
  refuse(res, 404, "Not Found");
}

void FakeTelegramServer::getUpdates(const Json& p, httplib::Response& res) {
  std::unique_lock lock(mu_);
  // Faults come before the offset is looked at, so a failed poll confirms nothing and the client
  // can ask again with the same offset without losing updates.
  if (!faults_.empty()) {
    const Fault fault = faults_.front();
    faults_.pop_front();
    lock.unlock();
    switch (fault.kind) {
      case PollFault::Drop:
        // Promises a body and ends the connection before any of it.
        res.set_content_provider(
            1024, "application/json",
            [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return;
      case PollFault::NotJson:
        res.status = 502;
        res.set_content("<html><body>Bad Gateway</body></html>", "text/html");
        return;
      case PollFault::NotOk:
        return sendJson(res, 200, {{"ok", false}, {"description", fault.description}});
    }
  }
  const std::int64_t offset = intParam(p, "offset", 0);
  // Offset 6 drops updates up to 5 and keeps 6. Reading "update_id" unchecked relies on
  // PushUpdate, which gives every queued update one.
  if (offset > 0) {
    std::erase_if(updates_,
                  [&](const Json& u) { return u["update_id"].get<std::int64_t>() < offset; });
  }
  // Out-of-range values are pulled in rather than refused: a timeout of 90 becomes 50, a limit of
  // 0 becomes 1 and one of 500 becomes 100.
  const std::int64_t timeout = std::clamp<std::int64_t>(intParam(p, "timeout", 0), 0, 50);
  const std::size_t limit =
      static_cast<std::size_t>(std::clamp<std::int64_t>(intParam(p, "limit", 100), 1, 100));
  // Waiting releases the lock, which lets PushUpdate and other calls in. Queued updates or a
  // timeout of 0 make it return at once; when time runs out the answer is an empty array. A fault
  // added meanwhile leaves this poll alone and hits the next.
  changed_.wait_for(lock, std::chrono::seconds(timeout),
                    [&] { return closing_ || !updates_.empty(); });
  Json result = Json::array();
  // Updates are copied, not removed, so they are delivered again until a later poll confirms them
  // with a higher offset.
  for (const Json& update : updates_) {
    if (result.size() >= limit) break;
    result.push_back(update);
  }
  lock.unlock();
  reply(res, result);
}

}  // namespace orvi::testing
