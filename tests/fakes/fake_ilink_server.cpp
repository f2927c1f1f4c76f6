/*
 * Runs an HTTP server whose handlers answer from scripted queues and record what clients send.
 * Handlers and test methods share one State: a test fills a queue, a handler takes its front
 * entry, counts the request and wakes whoever waits on the shared condition variable. Polls can
 * block there too, either held by the test or waiting for messages. The control routes drive the
 * same State over HTTP. Header problems on polls and sends are only recorded, so the request is
 * still answered normally and the test has to look at the list.
 */
#include "fakes/fake_ilink_server.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include <openssl/evp.h>

#include "base/base64.h"

namespace orvi::testing {

using Json = FakeILinkServer::Json;
using namespace std::chrono_literals;

// Shared by the object and the route handlers, each of which keeps its own shared_ptr copy. The
// mutex guards every counter, queue and setting that changes once requests arrive.
struct FakeILinkServer::State {
  mutable std::mutex mu;
  // One condition variable serves both directions: blocked polls and waiting tests. A notification
  // may therefore concern someone else, so each wait has a predicate and the code uses notify_all.
  mutable std::condition_variable changed;
  bool closing = false;
  std::string base;
  std::size_t qr_codes = 0;
  std::deque<Json> login_statuses;
  std::size_t status_requests = 0;
  std::string token;
  // Each entry is the batch for one poll, so two queued batches need two polls.
  std::deque<std::vector<Json>> messages;
  std::deque<Json> poll_replies;
  bool hold = false;
  std::chrono::milliseconds poll_wait{200};
  std::size_t polls = 0;
  // Number in the last "get_updates_buf" given out. Scripted poll replies do not advance it.
  std::size_t cursor = 0;
  std::vector<std::string> header_problems;
  std::vector<Json> sent;
  std::map<std::string, std::string> media;
  std::size_t media_requests = 0;
};

namespace {

void reply(httplib::Response& res, const Json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Checks the headers of an authorised request; the first problem or "".
std::string problemOf(const httplib::Request& req, const std::string& token) {
  if (req.get_header_value("iLink-App-Id") != "bot") return "iLink-App-Id";
  if (req.get_header_value("iLink-App-ClientVersion") != "131335") return "iLink-App-ClientVersion";
  if (req.get_header_value("AuthorizationType") != "ilink_bot_token") return "AuthorizationType";
  if (req.get_header_value("Authorization") != "Bearer " + token) return "Authorization";
  if (req.get_header_value("Content-Type") != "application/json") return "Content-Type";
  // The header carries decimal text in Base64, not raw bytes: "MTIz" decodes to "123" and passes.
  std::optional<std::string> uin = base::DecodeBase64(req.get_header_value("X-WECHAT-UIN"));
  // The digit check comes before stoull, which would otherwise accept a sign or leading blanks and
  // throw on text without a number. The value must fit 32 bits: 4294967295 passes, 4294967296 is
  // reported.
  if (!uin || uin->empty() || uin->find_first_not_of("0123456789") != std::string::npos ||
      std::stoull(*uin) > 0xFFFFFFFFull) {
    return "X-WECHAT-UIN";
  }
  return "";
}

// Encrypts with OpenSSL's default padding, which always adds 1 to 16 bytes. 5 plain bytes become
// 16, and 16 become 32.
std::string encryptECB(const std::string& plain, const std::string& key) {
  // OpenSSL takes the key as a bare pointer and reads 16 bytes from it, so a shorter string would
  // be read past its end.
  if (key.size() != 16) throw std::invalid_argument("AES-128 needs a 16-byte key");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Room for the largest result, plain size plus one full block of padding.
  std::string out(plain.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  // The && chain stops at the first failing step, and the context is freed before the result is
  // checked, so the throw does not leak it.
  const bool ok =
      EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nullptr) == 1 &&
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("AES encryption failed");
  // Update wrote n bytes and Final the tail. For 20 plain bytes that is 16 + 16 = 32, so the
  // 36-byte buffer is cut to 32.
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace

FakeILinkServer::FakeILinkServer() : state_(std::make_shared<State>()) {
  // The handlers capture this copy of the pointer rather than `this`, so they do not depend on the
  // address of the server object.
  auto st = state_;
  server_.Route("GET", "/ilink/bot/get_bot_qrcode",
                [st](const httplib::Request& req, httplib::Response& res) {
                  // A refused request leaves the count alone, so code numbers stay consecutive
                  // from 1.
                  if (req.get_param_value("bot_type") != "3") return reply(res, {{"ret", 1}}, 400);
                  std::lock_guard lock(st->mu);
                  const std::size_t n = ++st->qr_codes;
                  reply(res, {{"qrcode", "qr-" + std::to_string(n)},
                              {"qrcode_img_content", st->base + "/scan/qr-" + std::to_string(n)}});
                });
  server_.Route("GET", "/ilink/bot/get_qrcode_status",
                [st](const httplib::Request&, httplib::Response& res) {
                  // Stays the answer when no login status is queued. This route never blocks; a
                  // client has to ask again.
                  Json answer = {{"status", "wait"}};
                  {
                    std::lock_guard lock(st->mu);
                    ++st->status_requests;
                    if (!st->login_statuses.empty()) {
                      answer = std::move(st->login_statuses.front());
                      st->login_statuses.pop_front();
                    }
                  }
                  // Wakes WaitStatusRequests, after the lock is released so that the woken thread
                  // can take it at once.
                  st->changed.notify_all();
                  reply(res, answer);
                });
  server_.Route("POST", "/ilink/bot/getupdates",
                [st](const httplib::Request& req, httplib::Response& res) {
                  std::unique_lock lock(st->mu);
                  // Counted before any waiting, so WaitPolls can return while this poll is still
                  // held.
                  ++st->polls;
                  if (std::string p = problemOf(req, st->token); !p.empty())
                    st->header_problems.push_back(p);
                  st->changed.notify_all();
                  // Has no timeout: only HoldPolls(false) or the destructor ends it. Waiting
                  // releases the mutex, so other requests and test methods go on meanwhile.
                  st->changed.wait(lock, [&] { return !st->hold || st->closing; });
                  // Looked at after the hold, so a reply queued while the poll was held still
                  // reaches it. It leaves message batches queued: with both present, this poll
                  // gets the scripted reply and the next one the batch.
                  if (!st->poll_replies.empty()) {
                    Json answer = std::move(st->poll_replies.front());
                    st->poll_replies.pop_front();
                    return reply(res, answer);
                  }
                  // Ends early when a batch arrives. A scripted reply is not part of the
                  // condition, so one queued during this wait goes to the next poll. An empty
                  // batch does end the wait and gives an empty "msgs".
                  st->changed.wait_for(lock, st->poll_wait,
                                       [&] { return !st->messages.empty() || st->closing; });
                  Json msgs = Json::array();
                  if (!st->messages.empty()) {
                    for (Json& m : st->messages.front()) msgs.push_back(std::move(m));
                    st->messages.pop_front();
                  }
                  reply(res, {{"ret", 0},
                              {"msgs", msgs},
                              {"get_updates_buf", "buf-" + std::to_string(++st->cursor)},
                              {"longpolling_timeout_ms", st->poll_wait.count()}});
                });
  server_.Route("POST", "/ilink/bot/sendmessage",
                [st](const httplib::Request& req, httplib::Response& res) {
                  {
                    std::lock_guard lock(st->mu);
                    if (std::string p = problemOf(req, st->token); !p.empty()) {
                      st->header_problems.push_back(p);
                    }
                    Json body = Json::parse(req.body, nullptr, false);
                    // A body that is not valid JSON is stored as null, so the number of entries
                    // still equals the number of sends.
                    st->sent.push_back(body.is_discarded() ? Json() : body);
                  }
                  st->changed.notify_all();
                  reply(res, {{"ret", 0}});
                });
  server_.Route("GET", "/c2c/download", [st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(st->mu);
    ++st->media_requests;
    auto it = st->media.find(req.get_param_value("encrypted_query_param"));
    if (it == st->media.end()) {
      // As the CDN does: an error page with a body of its own.
      return reply(res, {{"errcode", 404}, {"errmsg", "file not found"}}, 404);
    }
    res.set_content(it->second, "application/octet-stream");
  });
  // Routes are registered before the address is stored; handlers read `base` only when a request
  // comes.
  addControlRoutes();
  state_->base = server_.Url("");
}

// For a program in another language: the owner confirms the login of the
// newest code, messages come from the phone, and the sends are read back.
void FakeILinkServer::addControlRoutes() {
  auto st = state_;
  server_.Route("POST", "/__fake/confirm",
                [st](const httplib::Request& req, httplib::Response& res) {
                  const Json body = Json::parse(req.body, nullptr, false);
                  if (!body.is_object() || !body.contains("token"))
                    return reply(res, {{"error", "token"}}, 400);
                  const std::string token = body.at("token").get<std::string>();
                  std::lock_guard lock(st->mu);
                  // Confirming also sets the token that later polls and sends are checked against,
                  // which Confirmed() alone does not do.
                  st->token = token;
                  // The bot id is built from the token's length: "abc" gives "wxbot-3", and tokens
                  // of equal length share an id.
                  st->login_statuses.push_back(
                      {{"status", "confirmed"},
                       {"bot_token", token},
                       {"ilink_bot_id", "wxbot-" + std::to_string(token.size())},
                       {"ilink_user_id", body.value("user_id", std::string("wx-owner"))},
                       {"baseurl", st->base}});
                  reply(res, {{"ok", true}});
                });
  server_.Route(
      "POST", "/__fake/messages", [st](const httplib::Request& req, httplib::Response& res) {
        const Json body = Json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("from") || !body.contains("text")) {
          return reply(res, {{"error", "from and text"}}, 400);
        }
        {
          std::lock_guard lock(st->mu);
          // Each post becomes a batch of its own, so two posted texts arrive in two polls.
          st->messages.push_back(
              {TextMessage(body.at("from").get<std::string>(), body.at("text").get<std::string>(),
                           body.value("context_token", std::string("ctx-1")))});
        }
        // Wakes a poll that is already waiting for messages, which would otherwise answer only
        // when its wait runs out.
        st->changed.notify_all();
        reply(res, {{"ok", true}});
      });
  server_.Route("GET", "/__fake/state", [st](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(st->mu);
    reply(res, {{"qr_codes", st->qr_codes},
                {"status_requests", st->status_requests},
                {"polls", st->polls},
                {"header_problems", st->header_problems},
                {"sent", st->sent}});
  });
}

// Sets `closing` under the lock so that a poll between checking its condition and going to sleep
// cannot miss it. This has to happen before the members are destroyed: `server_` goes first, being
// declared last, and a held poll would otherwise never finish.
FakeILinkServer::~FakeILinkServer() {
  {
    std::lock_guard lock(state_->mu);
    state_->closing = true;
  }
  state_->changed.notify_all();
}

std::string FakeILinkServer::Url() {
  return server_.Url("");
}

// Builds the same string the QR code route hands out, so the two must change together. It does not
// check that code n was given out, and takes no lock because `base` is set only in the
// constructor.
std::string FakeILinkServer::LoginAddress(int n) const {
  return state_->base + "/scan/qr-" + std::to_string(n);
}

std::size_t FakeILinkServer::QRCodes() const {
  std::lock_guard lock(state_->mu);
  return state_->qr_codes;
}

// Needs no notification, since status requests do not wait for an entry.
void FakeILinkServer::QueueLoginStatus(Json answer) {
  std::lock_guard lock(state_->mu);
  state_->login_statuses.push_back(std::move(answer));
}

std::size_t FakeILinkServer::StatusRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->status_requests;
}

// Counts from the server's start, not from this call: it returns at once if n was already reached,
// and false if the timeout passes first.
bool FakeILinkServer::WaitStatusRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->status_requests >= n; });
}

// Only builds the answer. For a full login the test also passes it to QueueLoginStatus and gives
// the same token to SetToken.
Json FakeILinkServer::Confirmed(const std::string& token, const std::string& user_id) {
  return {{"status", "confirmed"},
          {"bot_token", token},
          {"ilink_bot_id", "wxbot-" + std::to_string(token.size())},
          {"ilink_user_id", user_id},
          {"baseurl", Url()}};
}

void FakeILinkServer::SetToken(const std::string& token) {
  std::lock_guard lock(state_->mu);
  state_->token = token;
}

void FakeILinkServer::QueueMessages(std::vector<Json> msgs) {
  {
    std::lock_guard lock(state_->mu);
    state_->messages.push_back(std::move(msgs));
  }
  state_->changed.notify_all();
}

void FakeILinkServer::QueuePollReply(Json answer) {
  std::lock_guard lock(state_->mu);
  state_->poll_replies.push_back(std::move(answer));
}

// Holding affects polls that have not yet passed the hold check; one already waiting for messages
// still answers. The notification is what lets held polls go on after a release.
void FakeILinkServer::HoldPolls(bool hold) {
  {
    std::lock_guard lock(state_->mu);
    state_->hold = hold;
  }
  state_->changed.notify_all();
}

// A poll that is already waiting keeps its old deadline, but names the new value in its answer.
void FakeILinkServer::SetPollWait(std::chrono::milliseconds wait) {
  std::lock_guard lock(state_->mu);
  state_->poll_wait = wait;
}

std::size_t FakeILinkServer::Polls() const {
  std::lock_guard lock(state_->mu);
  return state_->polls;
}

bool FakeILinkServer::WaitPolls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->polls >= n; });
}

// Returns a copy taken under the lock, with problems of polls and sends mixed in the order they
// were recorded.
std::vector<std::string> FakeILinkServer::HeaderProblems() const {
  std::lock_guard lock(state_->mu);
  return state_->header_problems;
}

std::vector<Json> FakeILinkServer::Sent() const {
  std::lock_guard lock(state_->mu);
  return state_->sent;
}

bool FakeILinkServer::WaitSent(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->sent.size() >= n; });
}

// Encrypts before taking the lock, so a bad key throws with nothing stored. An existing blob under
// the same `param` is replaced.
void FakeILinkServer::AddMedia(const std::string& param, const std::string& plain,
                               const std::string& key) {
  std::string blob = encryptECB(plain, key);
  std::lock_guard lock(state_->mu);
  state_->media[param] = std::move(blob);
}

void FakeILinkServer::AddRawMedia(const std::string& param, std::string bytes) {
  std::lock_guard lock(state_->mu);
  state_->media[param] = std::move(bytes);
}

std::size_t FakeILinkServer::MediaRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->media_requests;
}

// Builds one message with a single text item, in the shape a poll returns inside "msgs". The
// recipient is always "bot".
Json FakeILinkServer::TextMessage(const std::string& from, const std::string& text,
                                  const std::string& context_token, int message_type) {
  return {{"from_user_id", from},
          {"to_user_id", "bot"},
          {"context_token", context_token},
          {"message_type", message_type},
          {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", text}}}}})}};
}

}  // namespace orvi::testing
