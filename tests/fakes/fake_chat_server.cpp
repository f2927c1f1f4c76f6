/*
 * Serves canned chat completions and transcriptions over loopback HTTP. The chat fake's Answer
 * methods append a status and body to a queue, and each chat request takes one from the front or
 * gets a default. The transcription fake has no queue: one status and body stay in force until
 * replaced. Each fake guards its answers with mu_, since a test may set them while a request is
 * being handled.
 */
#include "fakes/fake_chat_server.h"

#include <utility>

namespace orvi::testing {
namespace {

using Json = nlohmann::ordered_json;

std::string completion(const Json& message, const std::string& model) {
  Json reply = {{"id", "chatcmpl-fake"},
                {"object", "chat.completion"},
                {"choices", Json::array({{{"index", 0}, {"message", message}}})}};
  // An empty model leaves the field out, which lets a test send a reply without one.
  if (!model.empty()) reply["model"] = model;
  return reply.dump();
}

}  // namespace

FakeChatServer::FakeChatServer() {
  server_.Route(
      "POST", "/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
        Reply reply;
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (!queue_.empty()) {
            reply = std::move(queue_.front());
            queue_.pop_front();
          } else {
            reply.body = completion(
                {{"role", "assistant"}, {"content", R"({"reply":"chat fake reply","actions":[]})"}},
                "fake-model");
          }
        }
        res.status = reply.status;
        res.set_content(reply.body, "application/json");
      });
}

void FakeChatServer::AnswerContent(const std::string& content, const std::string& model) {
  Answer({200, completion({{"role", "assistant"}, {"content", content}}, model)});
}

void FakeChatServer::AnswerToolCalls(const Json& calls, const std::string& content) {
  Json wire = Json::array();
  // Turns each flat call into the nested wire form, with name and arguments under "function"; a
  // missing key becomes an empty string.
  for (const Json& c : calls) {
    wire.push_back(
        {{"id", c.value("id", "")},
         {"type", "function"},
         {"function", {{"name", c.value("name", "")}, {"arguments", c.value("arguments", "")}}}});
  }
  Answer({200, completion({{"role", "assistant"}, {"content", content}, {"tool_calls", wire}},
                          "fake-model")});
}

void FakeChatServer::Answer(Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(reply));
}

std::vector<Json> FakeChatServer::Bodies() const {
  std::vector<Json> out;
  for (const LoopbackServer::Seen& seen : server_.Requests()) {
    // With exceptions off, a body that is not JSON yields a discarded value, so the list keeps one
    // entry per request.
    out.push_back(Json::parse(seen.body, nullptr, false));
  }
  return out;
}

FakeTranscriptionServer::FakeTranscriptionServer() {
  server_.Route("POST", "/v1/audio/transcriptions",
                [this](const httplib::Request&, httplib::Response& res) {
                  std::lock_guard<std::mutex> lock(mu_);
                  res.status = status_;
                  res.set_content(body_, "application/json");
                });
}

void FakeTranscriptionServer::Answer(int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(mu_);
  status_ = status;
  body_ = body;
}

}  // namespace orvi::testing
