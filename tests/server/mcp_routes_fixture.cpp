/*
 * Sets up a service whose outside tools are fakes, and turns what they recorded into lists that
 * tests can compare. Registry commands and resident workers share one record file of the agent
 * tool and are told apart by their first argument. Starts are written by other processes, so tests
 * wait for workers by polling that file.
 */
#include "mcp_routes_fixture.h"

#include <chrono>
#include <thread>

#include "ai/agy_worker.h"
#include "store/settings.h"

namespace orvi::server {

void MCPRoutesTest::SetUp() {
  ServiceTest::SetUp();
  testing::LinkFake("fake-imap-mcp", home_.user_home() + "/.local/bin/imap-mcp-server");
  testing::LinkFake("fake-lark-mcp", home_.user_home() + "/.local/bin/lark-mcp");
  store::UpdateSettings(*store_, {{"agy_bin", testing::FakeTool("agy")}});
  events_ = server_->events().Subscribe();
}

void MCPRoutesTest::TearDown() {
  // The subscription belongs to the server's broker and has to go before the server does.
  events_.reset();
  // The server first: it waits for the conversation restarts it started.
  ServiceTest::TearDown();
  // Comes last, since a restart still under way in the server could start a worker after an
  // earlier shutdown.
  ai::ShutdownAgyWorker();
}

testing::HttpReply MCPRoutesTest::Send(const std::string& method, const std::string& target,
                                       const base::Json& body) {
  testing::HttpRequest request;
  request.method = method;
  request.target = target;
  // A null body sends neither content nor a Content-Type, which is how the routes are tried
  // without a body.
  if (!body.is_null()) {
    request.body = body.dump();
    request.headers.push_back({"Content-Type", "application/json"});
  }
  return testing::Fetch(port(), request);
}

base::Json MCPRoutesTest::SendJSON(const std::string& method, const std::string& target,
                                   const base::Json& body, int status) {
  const testing::HttpReply reply = Send(method, target, body);
  EXPECT_EQ(reply.status, status) << method << " " << target << ": " << reply.body;
  return base::Parse(reply.body);
}

std::vector<std::vector<std::string>> MCPRoutesTest::mirrorCommands() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : testing::FakeRecordsOf(agy_record_, "start")) {
    auto argv = r["argv"].get<std::vector<std::string>>();
    // Keeps the whole argument list, `mcp` included, in the order the runs were recorded.
    if (!argv.empty() && argv[0] == "mcp") out.push_back(std::move(argv));
  }
  return out;
}

std::vector<int> MCPRoutesTest::workerStarts() const {
  std::vector<int> out;
  for (const auto& r : testing::FakeRecordsOf(agy_record_, "start")) {
    const auto argv = r["argv"].get<std::vector<std::string>>();
    // Resident workers are started with `--input-format` first, which sets them apart from `mcp`
    // runs.
    if (!argv.empty() && argv[0] == "--input-format") out.push_back(r["pid"].get<int>());
  }
  return out;
}

std::vector<int> MCPRoutesTest::waitForWorkers(std::size_t n) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<int> starts = workerStarts();
  // Counts all starts since the test began, so a test that saw two workers waits for three. After
  // 30 seconds the expectation fails, but the list is still returned.
  while (starts.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    starts = workerStarts();
  }
  EXPECT_GE(starts.size(), n) << "resident workers started";
  return starts;
}

std::vector<base::Json> MCPRoutesTest::syncEvents() {
  std::vector<base::Json> out;
  for (base::Json& e : TakeEvents(*events_)) {
    // Events of other kinds taken here are dropped.
    if (e["event"] == "sync") out.push_back(std::move(e));
  }
  return out;
}

base::Json MCPRoutesTest::stdioApp(const std::string& name) const {
  return {{"name", name},
          {"transport", "stdio"},
          {"command", testing::FakeTool("fake-mcp-server")},
          {"args", {"--token", "tok-secret-1"}},
          {"env", {{"SERVICE_KEY", "env-secret-1"}}},
          {"enabled", true}};
}

}  // namespace orvi::server
