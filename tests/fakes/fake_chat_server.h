#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/loopback_server.h"

namespace orvi::testing {

// An OpenAI-compatible chat-completions API on a loopback port, in the test
// process. POST /v1/chat/completions answers with the queued replies in
// order; once they run out, with a plain envelope {"reply":"chat fake
// reply","actions":[]} as the message content. Queue replies before the
// first Url() call or between requests, from any thread.
class FakeChatServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };

  FakeChatServer();

  // The base address, "http://127.0.0.1:<port>/v1".
  std::string BaseUrl() { return server_.Url("/v1"); }
  LoopbackServer& loopback() { return server_; }

  // A 200 reply whose first choice's message has this content.
  void AnswerContent(const std::string& content, const std::string& model = "fake-model");
  // A 200 reply whose message asks for these tool calls, each
  // {"id", "name", "arguments"} (arguments as text).
  void AnswerToolCalls(const nlohmann::ordered_json& calls, const std::string& content = "");
  // Any status and body.
  void Answer(Reply reply);

  // The request bodies received, parsed, in order.
  std::vector<nlohmann::ordered_json> Bodies() const;
  std::vector<LoopbackServer::Seen> Requests() const { return server_.Requests(); }

 private:
  LoopbackServer server_;
  mutable std::mutex mu_;
  std::deque<Reply> queue_;
};

// A Whisper-compatible transcription API on a loopback port, in the test
// process. POST /v1/audio/transcriptions answers with the set status and
// body, {"text":"fake transcript"} by default.
class FakeTranscriptionServer {
 public:
  FakeTranscriptionServer();

  // "http://127.0.0.1:<port>/v1/audio/transcriptions".
  std::string Url() { return server_.Url("/v1/audio/transcriptions"); }
  void Answer(int status, const std::string& body);
  std::vector<LoopbackServer::Seen> Requests() const { return server_.Requests(); }

 private:
  LoopbackServer server_;
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"text":"fake transcript"})";
};

}  // namespace orvi::testing
