// Secret canaries: the API key, the speech key and the bridge secret, once
// stored, never show up in a reply, on the event stream, in what the service
// writes (its output, its logs, the database file in plain text) or on the
// command line of a child it starts.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "orvi/service_helpers.h"
#include "serve_process.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/temp_home.h"

namespace orvi::reliability {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kCanaries = {
    "sk-canary-API-5f3e9a1d",
    "asr-canary-77b1c2e4",
    "bridge-canary-c0ffee99",
};

// The first canary found in `text`, or "".
std::string canaryIn(const std::string& text) {
  for (const std::string& canary : kCanaries) {
    if (text.find(canary) != std::string::npos) return canary;
  }
  return "";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SecretsTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
  testing::TempDir records_;
  cli::service_testing::ReservedPort reserved_;
  int port_ = reserved_.port();
};

TEST_F(SecretsTest, StoredSecretsNeverLeaveTheService) {
  const std::string record = records_.Sub("fakes.jsonl");
  ServeProcess serve(port_, {{"PATH", testing::FakeBinDir() + ":" + std::getenv("PATH")},
                             {"ORVI_FAKE_RECORD", record}});
  ASSERT_TRUE(serve.WaitHealthy()) << serve.Output();

  testing::HttpConnection stream(port_);
  testing::HttpRequest events;
  events.target = "/api/events";
  stream.Send(events);
  ASSERT_EQ(stream.ReadHead().status, 200);

  std::vector<std::pair<std::string, Answer>> answers;
  answers.emplace_back("PATCH /api/settings", Request(port_, "PATCH", "/api/settings",
                                                      base::Json({{"api_key", kCanaries[0]},
                                                                  {"asr_api_key", kCanaries[1]},
                                                                  {"bridge_secret", kCanaries[2]},
                                                                  {"ai_provider", "claude"}})
                                                          .dump()));
  ASSERT_EQ(answers.back().second.status, 200) << answers.back().second.body;
  answers.emplace_back("POST /api/assistant/command",
                       Request(port_, "POST", "/api/assistant/command",
                               base::Json({{"message", "把今天的事列一下"}}).dump()));
  EXPECT_EQ(answers.back().second.status, 200) << answers.back().second.body;
  for (const char* target : {"/api/bootstrap", "/api/settings", "/api/health", "/api/export",
                             "/api/bridge/status", "/api/mcp-apps", "/api/system/update"}) {
    answers.emplace_back(std::string("GET ") + target, Request(port_, "GET", target));
    EXPECT_EQ(answers.back().second.status, 200) << target;
  }
  {
    // A wrong secret is refused without being told the right one.
    testing::HttpRequest inbound;
    inbound.method = "POST";
    inbound.target = "/api/channels/inbound";
    inbound.headers = {{"Content-Type", "application/json"}, {"X-Bridge-Secret", "wrong"}};
    inbound.body = R"({"text":"hi"})";
    const testing::HttpReply reply = testing::Fetch(port_, inbound);
    answers.emplace_back("POST /api/channels/inbound", Answer{reply.status, reply.body});
  }
  for (const auto& [what, answer] : answers) {
    EXPECT_EQ(canaryIn(answer.body), "") << what << ": " << answer.body;
  }

  // What the stream carried meanwhile: the settings change and the
  // assistant's progress.
  std::string streamed;
  while (auto event = stream.ReadStreamUntil("\n\n", std::chrono::seconds(3))) streamed += *event;
  EXPECT_NE(streamed.find("event: sync"), std::string::npos) << streamed;
  EXPECT_EQ(canaryIn(streamed), "") << streamed;

  // The agent tool was started, and its command line holds no secret.
  const auto starts = testing::FakeRecordsOf(record, "start");
  ASSERT_FALSE(starts.empty()) << "the assistant started no agent tool";
  for (const auto& start : starts) {
    EXPECT_EQ(canaryIn(start.at("argv").dump()), "") << start.at("argv").dump();
  }

  EXPECT_TRUE(serve.Stop()) << serve.Output();
  EXPECT_EQ(canaryIn(serve.Output()), "") << serve.Output();
  // Every file the service keeps: logs, the database and its journal (which
  // hold secrets only in their protected form), notes, the inbox.
  for (const auto& entry : fs::recursive_directory_iterator(home_.root())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(canaryIn(readFile(entry.path())), "") << entry.path();
  }
}

}  // namespace
}  // namespace orvi::reliability
