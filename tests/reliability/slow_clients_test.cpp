// Slow and idle clients at once: idle keep-alive connections, heads that
// trickle in, open event streams and a flood beyond the connection cap,
// while the health probe keeps answering; afterwards the service holds no
// more descriptors or threads than before.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <vector>

#include <gtest/gtest.h>

#include "reliability_support.h"
#include "server/server_fixture.h"
#include "support/http_client.h"
#include "support/temp_home.h"

namespace orvi::reliability {
namespace {

using Clock = std::chrono::steady_clock;

template <typename Condition>
bool waitFor(Condition condition, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

testing::HttpRequest healthRequest() {
  testing::HttpRequest request;
  request.target = "/api/health";
  return request;
}

class SlowClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Client and server ends of every connection live in this process.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    store_ = store::Store::Open(home_.home() + "/data/orvi.db", home_.home() + "/mounts", "");
    server_ = server::Server::New(*store_, nullptr, nullptr, "2026.12.17-v0.9.5");
    limits_.head_timeout = std::chrono::seconds(1);
    http_ = std::make_unique<server::LoopbackServer>(server_->Handler(), std::chrono::seconds(5),
                                                     limits_);
  }
  void TearDown() override {
    http_.reset();
    server_.reset();
    store_.reset();
  }

  int port() const { return http_->port(); }

  testing::TestHome home_;
  server::ServerLimits limits_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<server::LoopbackServer> http_;
};

TEST_F(SlowClientsTest, HealthAnswersWhileIdleSlowAndStreamingClientsHoldConnections) {
  ASSERT_EQ(testing::Fetch(port(), healthRequest()).status, 200);
  const std::size_t idle_sockets = OpenSocketCount();
  const std::size_t idle_threads = ThreadCount();

  // Within the cap: idle keep-alive connections, slow heads and streams.
  const int streams = 20;
  const int slow = 20;
  const int idle = static_cast<int>(limits_.max_connections) - streams - slow;
  std::vector<std::unique_ptr<testing::HttpConnection>> held;
  for (int i = 0; i < idle; ++i) {
    auto connection = std::make_unique<testing::HttpConnection>(port());
    connection->Send(healthRequest());
    ASSERT_EQ(connection->ReadReply().status, 200) << "idle connection " << i;
    held.push_back(std::move(connection));
  }
  for (int i = 0; i < streams; ++i) {
    auto connection = std::make_unique<testing::HttpConnection>(port());
    testing::HttpRequest request;
    request.target = "/api/events";
    connection->Send(request);
    ASSERT_EQ(connection->ReadHead().status, 200) << "stream " << i;
    held.push_back(std::move(connection));
  }
  std::vector<std::unique_ptr<testing::HttpConnection>> slow_heads;
  for (int i = 0; i < slow; ++i) {
    auto connection = std::make_unique<testing::HttpConnection>(port());
    connection->SendRaw("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    slow_heads.push_back(std::move(connection));
  }

  // Every slot is taken; the health probe still answers, on the slots kept for it.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(testing::Fetch(port(), healthRequest()).status, 200) << "probe " << i;
  }
  // A head that never ends is answered 408 once its time is up.
  for (auto& connection : slow_heads) {
    const auto reply = connection->ReadUntilClosed();
    ASSERT_TRUE(reply.has_value());
    EXPECT_NE(reply->find("408"), std::string::npos) << *reply;
  }
  slow_heads.clear();
  held.clear();

  EXPECT_EQ(testing::Fetch(port(), healthRequest()).status, 200);
  EXPECT_TRUE(waitFor([&] { return OpenSocketCount() <= idle_sockets; }, std::chrono::seconds(30)))
      << OpenSocketCount() << " open, " << idle_sockets << " when idle";
  EXPECT_TRUE(waitFor([&] { return ThreadCount() <= idle_threads; }, std::chrono::seconds(30)))
      << ThreadCount() << " threads, " << idle_threads << " when idle";
}

// Far more connections than the service holds (thousands under `make
// soak`): those beyond the cap and the health slots are turned away at once
// instead of waiting, and the service serves as before once they are gone.
TEST_F(SlowClientsTest, AFloodBeyondTheCapIsTurnedAwayAndLeavesNothingBehind) {
  ASSERT_EQ(testing::Fetch(port(), healthRequest()).status, 200);
  const std::size_t idle_sockets = OpenSocketCount();
  const std::size_t idle_threads = ThreadCount();
  const int flood = SoakSetting("CONNECTIONS", 400);
  const std::size_t served = limits_.max_connections + limits_.health_reserve;

  std::vector<std::unique_ptr<testing::HttpConnection>> held;
  for (int i = 0; i < flood; ++i) {
    auto connection = std::make_unique<testing::HttpConnection>(port());
    testing::HttpRequest request;
    request.target = "/api/events";
    connection->Send(request);
    held.push_back(std::move(connection));
  }
  int streaming = 0;
  int refused = 0;
  for (auto& connection : held) {
    const testing::HttpReply head = connection->ReadHead();
    if (head.status == 200) ++streaming;
    if (head.status == 503) ++refused;
  }
  EXPECT_EQ(streaming, static_cast<int>(limits_.max_connections));
  EXPECT_EQ(streaming + refused, flood);
  EXPECT_GE(static_cast<std::size_t>(refused), static_cast<std::size_t>(flood) - served);
  std::printf("flood: %d connections, %d streaming, %d refused\n", flood, streaming, refused);

  held.clear();
  EXPECT_TRUE(waitFor([&] { return testing::Fetch(port(), healthRequest()).status == 200; },
                      std::chrono::seconds(30)));
  EXPECT_TRUE(waitFor([&] { return OpenSocketCount() <= idle_sockets; }, std::chrono::seconds(30)))
      << OpenSocketCount() << " open, " << idle_sockets << " when idle";
  EXPECT_TRUE(waitFor([&] { return ThreadCount() <= idle_threads; }, std::chrono::seconds(30)))
      << ThreadCount() << " threads, " << idle_threads << " when idle";
}

}  // namespace
}  // namespace orvi::reliability
