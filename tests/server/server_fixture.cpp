/*
 * Runs a real listener on loopback for tests and, for ServiceTest, a whole service behind it.
 * SetUp builds store, server and listener in that order, each from the one before, and TearDown
 * undoes them in reverse.
 */
#include "server_fixture.h"

#include "base/json.h"

namespace orvi::server {

LoopbackServer::LoopbackServer(HttpHandler handler, std::chrono::seconds write_timeout,
                               const ServerLimits& limits)
    : http_(std::move(handler)) {
  http_.SetTimeouts(std::chrono::seconds(5), write_timeout);
  http_.SetLimits(limits);
  // Port 0 asks the system for a free port, which is known before the constructor returns.
  port_ = http_.Bind("127.0.0.1", 0);
  serving_ = std::jthread([this] { http_.Serve(); });
}

LoopbackServer::~LoopbackServer() {
  // Stop comes first, since join waits for Serve to return.
  http_.Stop();
  serving_.join();
}

std::vector<base::Json> TakeEvents(EventBroker::Subscription& subscription) {
  std::vector<base::Json> out;
  SseEvent e;
  while (subscription.queue().Take(std::chrono::milliseconds(0), e) == EventQueue::Next::Event) {
    base::Json j = base::Parse(*e.data);
    // Set after parsing, so this replaces an "event" key in the payload.
    j["event"] = e.name;
    out.push_back(std::move(j));
  }
  return out;
}

void ServiceTest::SetUp() {
  store_ = store::Store::Open(home_.home() + "/data/orvi.db", home_.home() + "/mounts", "");
  server_ = Server::New(*store_, nullptr, nullptr, "2026.12.17-v0.9.5");
  http_ = std::make_unique<LoopbackServer>(server_->Handler());
}

void ServiceTest::TearDown() {
  http_.reset();
  server_.reset();
  store_.reset();
}

testing::HttpReply ServiceTest::Get(const std::string& target) {
  testing::HttpRequest request;
  request.target = target;
  return testing::Fetch(port(), request);
}

base::Json ServiceTest::GetJSON(const std::string& target) {
  const testing::HttpReply reply = Get(target);
  EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
  return base::Parse(reply.body);
}

}  // namespace orvi::server
