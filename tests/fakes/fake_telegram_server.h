#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/loopback_server.h"

namespace orvi::testing {

// The Telegram Bot API on a loopback port: "/bot<token>/<method>" by GET or
// POST (parameters in the query, a form or a JSON body) and files under
// "/file/bot<token>/<path>". It knows getMe, getUpdates (long polling: held
// until an update is queued or the asked timeout passes; updates below the
// asked offset are confirmed and dropped), deleteWebhook, sendMessage and
// editMessageText (keeping each message's text and inline keyboard, which an
// edit without one removes, and refusing what the Bot API refuses: empty or
// too long texts, malformed keyboards, edits that change nothing),
// answerCallbackQuery and getFile. A token it does not know
// gets 401 "Unauthorized"; an unknown method 404. Control routes for
// programs that start it as a process: POST "/__fake/updates" queues the
// update in its body, POST "/__fake/files/<file_id>" adds a file (the body),
// GET "/__fake/message?chat_id=&message_id=" shows a message, GET
// "/__fake/calls" lists the calls. Thread rule: any
// thread.
class FakeTelegramServer {
 public:
  using Json = nlohmann::ordered_json;

  struct Bot {
    std::string token;
    std::int64_t id = 0;
    std::string username;
    std::string first_name = "Orvi";
  };

  // One Bot API call as it arrived.
  struct Call {
    std::string method;
    std::string token;
    Json params;  // object; numbers and objects sent as text are decoded
  };

  // How the next getUpdates calls fail.
  enum class PollFault {
    Drop,     // the connection is cut in the middle of the reply
    NotJson,  // 502 with an HTML page
    NotOk,    // 200 {"ok":false,"description": the given text}
  };

  explicit FakeTelegramServer(Bot bot);
  ~FakeTelegramServer();
  FakeTelegramServer(const FakeTelegramServer&) = delete;
  FakeTelegramServer& operator=(const FakeTelegramServer&) = delete;

  // The API base, "http://127.0.0.1:<port>"; starts serving.
  std::string Url() { return server_.Url(""); }
  // Another token that getMe accepts.
  void AddBot(Bot bot);
  // The description of a refused token; "{token}" in it stands for the
  // token (a platform careless enough to echo it).
  void SetUnauthorizedDescription(std::string text);

  // Queues an update; its "update_id" is the next in sequence unless it has
  // one. Returns the id.
  std::int64_t PushUpdate(Json update);
  // A text message from `from_id` in `chat_id` ("private" chats have the
  // sender's id as theirs).
  std::int64_t PushText(std::int64_t from_id, std::int64_t chat_id, const std::string& text,
                        const std::string& chat_type = "private");
  // A message from `from_id` in `chat_id` with the members of `fields`
  // (text, caption, voice, audio, photo, document ...).
  std::int64_t PushMessage(std::int64_t from_id, std::int64_t chat_id, const Json& fields,
                           const std::string& chat_type = "private");
  // A press of a button carrying `data` on message `message_id` of `chat_id`,
  // whose text is `text`.
  std::int64_t PushCallback(std::int64_t from_id, std::int64_t chat_id, std::int64_t message_id,
                            const std::string& data, const std::string& query_id,
                            const std::string& text = "reply");

  // The next `count` getUpdates calls fail so.
  void FailPolls(PollFault fault, int count, std::string description = "");

  // A file getFile and the file route serve; getFile names its size unless
  // `report_size` is false (the Bot API may leave it out).
  void AddFile(const std::string& file_id, std::string bytes, bool report_size = true);

  // A message the bot sent, as it stands now ({"text", and "reply_markup"
  // while it has a keyboard}); std::nullopt when there is none of that id.
  std::optional<Json> Message(std::int64_t chat_id, std::int64_t message_id) const;

  // The calls so far, of one method or (empty) of all, in order.
  std::vector<Call> Calls(const std::string& method = "") const;
  // Waits until `n` calls of `method` have arrived and returns them; throws
  // std::runtime_error when they do not within `timeout`.
  std::vector<Call> WaitForCalls(const std::string& method, std::size_t n,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  struct Fault {
    PollFault kind;
    std::string description;
  };

  void serve(const httplib::Request& req, httplib::Response& res);
  void getUpdates(const Json& params, httplib::Response& res);
  void reply(httplib::Response& res, const Json& result);
  Json params(const httplib::Request& req) const;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool closing_ = false;
  std::map<std::string, Bot> bots_;  // by token
  std::string unauthorized_ = "Unauthorized";
  std::deque<Json> updates_;  // not yet confirmed, by id
  std::int64_t next_update_ = 1;
  std::int64_t next_message_ = 1000;
  std::deque<Fault> faults_;
  struct File {
    std::string bytes;
    bool report_size = true;
  };
  std::map<std::string, File> files_;
  std::map<std::pair<std::int64_t, std::int64_t>, Json> messages_;  // by chat and id
  std::vector<Call> calls_;

  LoopbackServer server_;  // last: its handlers use the fields above
};

}  // namespace orvi::testing
