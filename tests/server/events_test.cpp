/*
 * Checks the event stream at two levels: over HTTP, where clients hold GET /api/events open and
 * read frames, and directly on the broker and its queues. A published event is put into the queue
 * of each subscriber, and the stream of that client writes it out. Queues have a fixed capacity,
 * and a full one loses new events instead of making the publisher wait, so a slow client cannot
 * delay the others. Client counts are polled, because connections come and go on the server's side
 * at their own pace.
 */
#include "server/events.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time.h"
#include "server_fixture.h"
#include "support/http_client.h"

namespace orvi::server {
namespace {

using std::chrono::milliseconds;
using testing::ConnectOptions;
using testing::HttpConnection;
using testing::HttpReply;
using testing::HttpRequest;

// Every stream opens with this frame, and the tests read it first so that their later reads start
// at the events.
constexpr char kReady[] = "event: ready\ndata: {\"ok\":true}\n\n";

class EventStreamTest : public ServiceTest {
 protected:
  void TearDown() override {
    // The clock override is global, so it is cleared even when a test ends early on a failed
    // assertion.
    base::SetNowForTest(std::nullopt);
    ServiceTest::TearDown();
  }

  // Opens GET /api/events (asking for a compressed reply, which a stream
  // must not get) and checks the head.
  std::unique_ptr<HttpConnection> open(const ConnectOptions& options = {}) {
    auto conn = std::make_unique<HttpConnection>(port(), options);
    HttpRequest request;
    request.target = "/api/events";
    request.headers.emplace_back("Accept-Encoding", "gzip, deflate, br");
    conn->Send(request);
    const HttpReply head = conn->ReadHead();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(head.Header("Cache-Control"), "no-cache, no-transform");
    EXPECT_EQ(head.Header("X-Accel-Buffering"), "no");
    EXPECT_EQ(head.Header("Content-Encoding"), "");
    return conn;
  }

  // A blank line ends each frame, comments included, so a ping is returned like an event. The text
  // for an ended stream matches no real frame, which makes the comparison fail with a readable
  // value.
  static std::string next(HttpConnection& conn) {
    return conn.ReadStreamUntil("\n\n").value_or("(stream ended)");
  }

  // Waits until the broker has `n` subscribed clients.
  bool waitClients(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (server_->events().ClientCount() == n) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }
};

TEST_F(EventStreamTest, ReadyComesFirstEvenWhenNothingFollows) {
  auto conn = open();
  EXPECT_EQ(next(*conn), kReady);
}

TEST_F(EventStreamTest, EventsReachEveryClientInUTC) {
  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(open());
    ASSERT_EQ(next(*clients.back()), kReady);
  }
  ASSERT_TRUE(waitClients(3));
  base::SetZoneForTest(base::Zone::Fixed(8 * 3600));
  // 09:30 at +08:00 is 01:30 in UTC, the time expected in the frames below, so a local time
  // written by mistake would show.
  base::SetNowForTest(base::ParseRFC3339("2026-12-17T09:30:00+08:00"));

  server_->broadcastSync("note_archived", "note", "<周报> & 纪要");
  server_->broadcastProgress("thinking", "text", "正在启动推理引擎…");

  for (auto& conn : clients) {
    EXPECT_EQ(next(*conn),
              "event: sync\ndata: {\"at\":\"2026-12-17T01:30:00Z\",\"channel\":\"note\","
              "\"reason\":\"note_archived\",\"summary\":\"\\u003c周报\\u003e \\u0026 纪要\"}\n\n");
    EXPECT_EQ(next(*conn),
              "event: assistant_progress\ndata: {\"at\":\"2026-12-17T01:30:00Z\","
              "\"channel\":\"text\",\"phase\":\"thinking\",\"text\":\"正在启动推理引擎…\"}\n\n");
  }
  base::SetZoneForTest(std::nullopt);
}

TEST_F(EventStreamTest, PublishingWithoutClientsDoesNothing) {
  EXPECT_EQ(server_->events().ClientCount(), 0u);
  // There is no backlog: this event is gone by the time the client connects, whose first frame is
  // the ready one.
  server_->broadcastSync("review_saved", "web", "周复盘");
  auto conn = open();
  EXPECT_EQ(next(*conn), kReady);
}

TEST_F(EventStreamTest, AnIdleStreamGetsKeepAliveComments) {
  // The interval is shortened before the stream is opened, so that two pings arrive without a long
  // wait.
  server_->events().SetKeepAliveInterval(milliseconds(50));
  auto conn = open();
  ASSERT_EQ(next(*conn), kReady);
  EXPECT_EQ(next(*conn), ": ping\n\n");
  EXPECT_EQ(next(*conn), ": ping\n\n");
}

TEST_F(EventStreamTest, AClientThatLeavesIsDropped) {
  auto conn = open();
  ASSERT_EQ(next(*conn), kReady);
  ASSERT_TRUE(waitClients(1));

  conn->Close();

  EXPECT_TRUE(waitClients(0));
  // Publishing after the only client has left must simply find nobody to deliver to.
  server_->broadcastSync("review_deleted", "web", "");
}

TEST_F(EventStreamTest, OpenStreamsEndWhenTheServerStops) {
  auto conn = open();
  ASSERT_EQ(next(*conn), kReady);

  http_.reset();  // returns once every connection has ended

  EXPECT_TRUE(conn->WaitClosed());
  EXPECT_EQ(server_->events().ClientCount(), 0u);
}

TEST_F(EventStreamTest, AHeadRequestLeavesNoSubscription) {
  HttpRequest request;
  request.method = "HEAD";
  request.target = "/api/events";
  const HttpReply reply = testing::Fetch(port(), request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_TRUE(waitClients(0));
}

TEST_F(EventStreamTest, AClientThatStopsReadingMissesEventsWithoutHoldingUpOthers) {
  // A long write time-out: the stuck client's stream must wait, not end.
  http_ = std::make_unique<LoopbackServer>(server_->Handler(), std::chrono::seconds(120));
  auto stuck = open({.receive_buffer = 4096});
  ASSERT_EQ(next(*stuck), kReady);
  auto reader = open();
  ASSERT_EQ(next(*reader), kReady);
  ASSERT_TRUE(waitClients(2));

  // Large events, so that the stuck client's socket buffers fill and its
  // queue with them; each is published once the reading client has the one
  // before, so that only the stuck client can fall behind.
  constexpr int kEvents = 150;
  const std::string padding(64 * 1024, 'x');
  std::atomic<int> received{0};
  std::jthread reading([&] {
    while (received < kEvents) {
      const std::optional<std::string> event = reader->ReadStreamUntil("\n\n");
      if (!event) return;
      // Only sync events are counted, so a keep-alive comment cannot be mistaken for a delivered
      // event.
      if (event->find("event: sync") == 0) ++received;
    }
  });
  for (int i = 0; i < kEvents; ++i) {
    server_->broadcastSync("load", "test", std::to_string(i) + ":" + padding);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The count has to exceed i: event 0 is through once received is 1.
    while (received <= i && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_GT(received.load(), i) << "the reading client was held up at event " << i;
  }
  reading.join();

  // The stuck client now reads what reached it, until a marker published
  // after the load (markers offered while its queue is still full are lost).
  int seen = 0;
  int last = -1;
  while (true) {
    // A marker is offered before every read. Each read lets the stream move on, so sooner or later
    // the queue has room, a marker gets in and the loop ends.
    server_->broadcastSync("marker", "test", "");
    const std::optional<std::string> event = stuck->ReadStreamUntil("\n\n");
    ASSERT_TRUE(event) << "the stuck client was dropped";
    if (event->find("\"reason\":\"marker\"") != std::string::npos) break;
    const std::size_t at = event->find("\"summary\":\"");
    ASSERT_NE(at, std::string::npos) << *event;
    // The searched key with its quotes and colon is 11 characters long, so the number starts
    // there, and stoi stops at the colon before the padding.
    const int index = std::stoi(event->substr(at + 11));
    EXPECT_GT(index, last) << "events arrive in publishing order";
    last = index;
    ++seen;
  }
  // At least a full queue must have reached the client, and fewer than were published, which shows
  // that events were lost while the stream stayed open.
  EXPECT_GE(seen, static_cast<int>(EventQueue::kCapacity));
  EXPECT_LT(seen, kEvents);
}

TEST(EventBrokerTest, AFullQueueMissesEventsAndStaysSubscribed) {
  EventBroker broker;
  auto slow = broker.Subscribe();
  auto fast = broker.Subscribe();
  for (int i = 0; i < 40; ++i) {
    broker.Publish("sync", {{"n", i}});
    SseEvent event;
    // A wait of zero is enough, since Publish has put the event into the queue by the time it
    // returns.
    ASSERT_EQ(fast->queue().Take(milliseconds(0), event), EventQueue::Next::Event);
    EXPECT_EQ(*event.data, "{\"n\":" + std::to_string(i) + "}");
  }
  SseEvent event;
  for (std::size_t i = 0; i < EventQueue::kCapacity; ++i) {
    ASSERT_EQ(slow->queue().Take(milliseconds(0), event), EventQueue::Next::Event);
  }
  // The last event kept is number 31, so the queue held 0 to 31 and lost 32 to 39: when it is
  // full, the newest events are dropped and the oldest stay.
  EXPECT_EQ(*event.data, "{\"n\":31}");
  EXPECT_EQ(slow->queue().Take(milliseconds(0), event), EventQueue::Next::Timeout);

  // With room in the queue again, event 40 arrives, so the losses did not end the subscription.
  broker.Publish("sync", {{"n", 40}});
  ASSERT_EQ(slow->queue().Take(milliseconds(0), event), EventQueue::Next::Event);
  EXPECT_EQ(*event.data, "{\"n\":40}");

  slow->Unsubscribe();
  // A second call must change nothing: the count below still includes the fast client.
  slow->Unsubscribe();
  EXPECT_EQ(broker.ClientCount(), 1u);
  // After unsubscribing, an empty queue reports Closed and not Timeout, which lets a reader tell
  // the end from a pause.
  EXPECT_EQ(slow->queue().Take(milliseconds(0), event), EventQueue::Next::Closed);
}

}  // namespace
}  // namespace orvi::server
