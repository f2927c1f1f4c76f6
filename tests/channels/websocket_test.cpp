/*
 * Checks the WebSocket client against a local fake server. A typical test dials, takes the
 * server's end of the connection with NextPeer, sends frames from one side and looks at what the
 * other received. Failures are judged by the Kind of the WebSocketError and by parts of its text,
 * caught through errorOf. A server script, where one is set, goes in before the dial because it
 * shapes how the connection is handled. The later suites do without the WebSocketTest fixture:
 * they cover bad addresses, TLS certificates, and reconnecting with an address fetched anew for
 * each connection.
 */
#include "channels/websocket.h"

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/json.h"
#include "fakes/fake_platform_server.h"
#include "fakes/fake_websocket_server.h"
#include "fakes/test_certificate.h"

namespace orvi::channels {
namespace {

using namespace std::chrono_literals;
using orvi::testing::FakeWebSocketServer;
using orvi::testing::TestCertificate;
using orvi::testing::WsFrame;
using orvi::testing::WsScript;
using Kind = WebSocketError::Kind;

// Runs `f` and returns the WebSocketError it throws; fails the test when it
// throws none.
template <typename F>
WebSocketError errorOf(F&& f) {
  try {
    f();
  } catch (const WebSocketError& e) {
    return e;
  }
  // Records a non-fatal failure, since the ASSERT macros cannot be used in a function that returns
  // a value. The made-up Failed error lets the caller finish its own checks.
  ADD_FAILURE() << "no WebSocketError";
  return WebSocketError("none", Kind::Failed);
}

// Tests compare these names rather than the enumerators so that a failed check prints a readable
// kind. The switch has no default, which lets the compiler warn when an enumerator has no case;
// only a value outside the listed ones reaches the question mark.
std::string kindName(Kind k) {
  switch (k) {
    case Kind::Refused:
      return "Refused";
    case Kind::TimedOut:
      return "TimedOut";
    case Kind::Cancelled:
      return "Cancelled";
    case Kind::Closed:
      return "Closed";
    case Kind::Failed:
      return "Failed";
  }
  return "?";
}

class WebSocketTest : public ::testing::Test {
 protected:
  FakeWebSocketServer server_;

  std::unique_ptr<WebSocket> dial(const std::string& target = "/",
                                  const WebSocketOptions& options = {}) {
    return WebSocket::Dial(server_.Url(target), options);
  }

  // The next frame the server received, of any kind.
  WsFrame received(FakeWebSocketServer::Peer& peer) {
    std::optional<WsFrame> f = peer.Next();
    if (!f) {
      ADD_FAILURE() << "the server received nothing";
      return {};
    }
    return *f;
  }
};

TEST_F(WebSocketTest, TextGoesBothWays) {
  auto ws = dial("/socket?x=1");
  auto peer = server_.NextPeer();
  EXPECT_EQ(peer->Target(), "/socket?x=1");
  EXPECT_EQ(peer->Header("Host"), "127.0.0.1:" + std::to_string(server_.port()));

  ws->WriteText("你好, server");
  WsFrame f = received(*peer);
  EXPECT_EQ(f.kind, WsFrame::Kind::Text);
  EXPECT_EQ(f.data, "你好, server");

  peer->SendText("hello, client");
  WebSocketMessage m = ws->Read();
  EXPECT_EQ(m.kind, WebSocketMessage::Kind::Text);
  EXPECT_EQ(m.data, "hello, client");
}

TEST_F(WebSocketTest, BinaryFramesKeepEveryByte) {
  // The explicit length 12 covers 4 raw bytes, the 7 characters of " frame " and a final zero.
  // Without it the constructor would stop at the leading zero byte and the test would send an
  // empty string.
  const std::string bytes("\x00\x01\xff\xfe frame \x00", 12);
  auto ws = dial();
  auto peer = server_.NextPeer();

  ws->WriteBinary(bytes);
  WsFrame f = received(*peer);
  EXPECT_EQ(f.kind, WsFrame::Kind::Binary);
  EXPECT_EQ(f.data, bytes);

  peer->SendBinary(bytes);
  WebSocketMessage m = ws->Read();
  EXPECT_EQ(m.kind, WebSocketMessage::Kind::Binary);
  EXPECT_EQ(m.data, bytes);
}

// The client never calls Read here, so the pong has to come from its background work and not from
// a reader that happens to be waiting.
TEST_F(WebSocketTest, AServerPingIsAnsweredWithItsPayload) {
  auto ws = dial();
  auto peer = server_.NextPeer();

  peer->Ping("are you there");

  WsFrame f = received(*peer);
  EXPECT_EQ(f.kind, WsFrame::Kind::Pong);
  EXPECT_EQ(f.data, "are you there");
}

TEST_F(WebSocketTest, KeepAlivePingsHoldAQuietConnectionOpen) {
  // Pings go out after half the idle time; the server's pongs count as
  // traffic, so the connection outlives several idle periods.
  auto ws = dial("/", {.idle_timeout = 2s});
  auto peer = server_.NextPeer();

  // With 2 s of idle time a ping is due after about 1 s of quiet, so two in a row take about 2 s.
  // The test sends the client nothing in that time, which leaves the pongs as its only traffic.
  for (int i = 0; i < 2; ++i) {
    WsFrame f = received(*peer);
    ASSERT_EQ(f.kind, WsFrame::Kind::Ping) << "frame " << i;
  }
  peer->SendText("still here");
  EXPECT_EQ(ws->Read().data, "still here");
}

TEST_F(WebSocketTest, TheIdleTimeOutEndsASilentConnection) {
  // The server reads nothing, so the keep-alive ping goes unanswered: a
  // half-open connection.
  server_.SetScript({.read = false});
  auto ws = dial("/", {.idle_timeout = 300ms});
  auto peer = server_.NextPeer();

  WebSocketError e = errorOf([&] { ws->Read(); });

  EXPECT_EQ(kindName(e.kind()), "TimedOut") << e.what();
  EXPECT_NE(std::string(e.what()).find("nothing received for 300 ms"), std::string::npos)
      << e.what();
  // A timed-out connection stays unusable: a write fails too, instead of going out to a peer that
  // no longer answers.
  EXPECT_THROW(ws->WriteText("too late"), WebSocketError);
}

TEST_F(WebSocketTest, CloseFromAnotherThreadEndsABlockedRead) {
  auto ws = dial();
  auto peer = server_.NextPeer();
  // The reader runs on its own thread and hands its error back through the future. Being declared
  // after ws, the future is destroyed first and waits for the thread, so Read does not run on a
  // destroyed connection.
  auto reading = std::async(std::launch::async, [&] { return errorOf([&] { ws->Read(); }); });
  // The reader blocks until the close: nothing else arrives.
  ASSERT_EQ(reading.wait_for(50ms), std::future_status::timeout);

  ws->Close();

  WebSocketError e = reading.get();
  EXPECT_EQ(kindName(e.kind()), "Closed") << e.what();
  WsFrame f = received(*peer);
  EXPECT_EQ(f.kind, WsFrame::Kind::Close);
  EXPECT_EQ(f.close_code, 1000);
  EXPECT_TRUE(peer->WaitEnded());
  EXPECT_EQ(kindName(errorOf([&] { ws->WriteText("after close"); }).kind()), "Closed");
  ws->Close();  // harmless again
}

TEST_F(WebSocketTest, AStopFromAnotherThreadEndsABlockedRead) {
  std::stop_source stop;
  auto ws = dial("/", {.stop = stop.get_token()});
  auto peer = server_.NextPeer();
  auto reading = std::async(std::launch::async, [&] { return errorOf([&] { ws->Read(); }); });

  // There is no wait for the reader to block first, so the stop may come before or during Read;
  // both must end in Cancelled.
  stop.request_stop();

  WebSocketError e = reading.get();
  EXPECT_EQ(kindName(e.kind()), "Cancelled") << e.what();
  EXPECT_TRUE(peer->WaitEnded());
}

TEST_F(WebSocketTest, AStopCancelsADialThatWaitsForTheUpgrade) {
  server_.SetScript({.accept_delay = 10min});
  std::stop_source stop;
  auto dialing = std::async(
      std::launch::async, [&] { return errorOf([&] { dial("/", {.stop = stop.get_token()}); }); });
  // Wait until the upgrade request is at the server, so the stop lands in
  // the middle of the handshake.
  ASSERT_TRUE(server_.WaitUpgrades(1));

  stop.request_stop();

  EXPECT_EQ(kindName(dialing.get().kind()), "Cancelled");
}

TEST_F(WebSocketTest, AnAlreadyStoppedDialDoesNotConnect) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(kindName(errorOf([&] { dial("/", {.stop = stop.get_token()}); }).kind()), "Cancelled");
  // The server saw no upgrade request, so the token is looked at before the handshake and not only
  // during it.
  EXPECT_EQ(server_.Upgrades(), 0u);
}

TEST_F(WebSocketTest, AHandshakeThatIsNotAnsweredTimesOut) {
  server_.SetScript({.accept_delay = 10min});
  WebSocketError e = errorOf([&] { dial("/", {.handshake_timeout = 300ms}); });
  EXPECT_EQ(kindName(e.kind()), "TimedOut") << e.what();
  EXPECT_NE(std::string(e.what()).find("300 ms"), std::string::npos) << e.what();
}

TEST_F(WebSocketTest, ADeclinedUpgradeIsRefusedWithoutNamingTheTicket) {
  server_.SetScript({.refuse_status = 403});
  WebSocketError e = errorOf([&] { dial("/link/?ticket=secret-ticket-42&app_id=A1"); });
  const std::string text = e.what();
  EXPECT_EQ(kindName(e.kind()), "Refused") << text;
  // The text may give the status and the scheme, host and port, but neither path nor query: the
  // query carries the ticket, and an error text can travel further than the address did.
  EXPECT_NE(text.find("HTTP 403"), std::string::npos) << text;
  EXPECT_NE(text.find("ws://127.0.0.1:" + std::to_string(server_.port())), std::string::npos)
      << text;
  EXPECT_EQ(text.find("secret-ticket"), std::string::npos) << text;
  EXPECT_EQ(text.find("/link"), std::string::npos) << text;
}

TEST_F(WebSocketTest, APeerCloseHandsOutWhatCameBeforeIt) {
  auto ws = dial();
  auto peer = server_.NextPeer();
  peer->SendText("first");
  peer->SendText("last");
  peer->Close(1000, "bye");

  // The Close frame may already have arrived when the first Read starts, yet messages sent ahead
  // of it are handed out in order. Only the third Read reports the close, with the peer's code and
  // reason in its text.
  EXPECT_EQ(ws->Read().data, "first");
  EXPECT_EQ(ws->Read().data, "last");
  WebSocketError e = errorOf([&] { ws->Read(); });
  EXPECT_EQ(kindName(e.kind()), "Closed") << e.what();
  EXPECT_NE(std::string(e.what()).find("closed by the peer (1000 bye)"), std::string::npos)
      << e.what();
}

TEST_F(WebSocketTest, ACutConnectionEndsTheRead) {
  auto ws = dial();
  auto peer = server_.NextPeer();
  peer->Drop();

  WebSocketError e = errorOf([&] { ws->Read(); });
  // A cut without a Close frame is Failed and not Closed, so callers can tell a lost connection
  // from an orderly end.
  EXPECT_EQ(kindName(e.kind()), "Failed") << e.what();
  EXPECT_NE(std::string(e.what()).find("connection lost"), std::string::npos) << e.what();
}

TEST_F(WebSocketTest, ALostConnectionIsLetGoWithoutWaitingForItsTimers) {
  // The keep-alive timer of the default idle time would hold the network
  // thread for half a minute after the loss.
  auto ws = dial();
  auto peer = server_.NextPeer();
  peer->Drop();
  EXPECT_THROW(ws->Read(), WebSocketError);

  // Destruction runs on another thread so that its time can be measured: 10 s lies well below the
  // half minute the timer would cost.
  auto destroyed = std::async(std::launch::async, [&] { ws.reset(); });

  EXPECT_EQ(destroyed.wait_for(10s), std::future_status::ready);
}

TEST_F(WebSocketTest, WritesFromSeveralThreadsArriveWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  auto ws = dial();
  auto peer = server_.NextPeer();
  {
    // The block bounds the writers' lifetime: each jthread joins in its destructor, so all 4 * 50
    // = 200 writes have returned before the first frame is taken.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Long enough to take several socket writes.
          ws->WriteText(std::to_string(t) + ":" + std::to_string(i) + ":" +
                        std::string(20000, static_cast<char>('a' + t)));
        }
      });
    }
  }
  // Order is expected only within one thread, so next[t] holds the number due from thread t. A
  // frame "2:7:ccc..." passes only when next[2] is 7, and a torn or mixed message would differ
  // somewhere in its 20000 letters.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    WsFrame f = received(*peer);
    ASSERT_EQ(f.kind, WsFrame::Kind::Text);
    // The first character is the thread's number, a single digit as kThreads is below 10. It is
    // checked against the range before it serves as an index.
    const int t = f.data[0] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(f.data, std::to_string(t) + ":" + std::to_string(next[t]) + ":" +
                          std::string(20000, static_cast<char>('a' + t)));
    ++next[t];
  }
}

TEST_F(WebSocketTest, ManyMessagesWaitingForTheReaderAreAllHandedOut) {
  // More than the read-ahead holds: reading pauses and resumes.
  auto ws = dial();
  auto peer = server_.NextPeer();
  for (int i = 0; i < 300; ++i) peer->SendText(std::to_string(i));
  for (int i = 0; i < 300; ++i) ASSERT_EQ(ws->Read().data, std::to_string(i));
}

TEST(WebSocketDialTest, BadAddressesAreRefused) {
  // Each address breaks one rule: a scheme other than ws or wss, no host, a port outside 1 to
  // 65535, user information, a space, a line break that would add a header line to the request, or
  // a bracket left open.
  for (const char* url :
       {"http://127.0.0.1/", "wss://", "ws://:80/", "ws://host:0/", "ws://host:65536/",
        "ws://user@host/", "ws://host/a b", "ws://host/a\r\nX-Evil: 1", "ws://[::1/"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(kindName(errorOf([&] { WebSocket::Dial(url); }).kind()), "Refused");
  }
}

TEST(WebSocketDialTest, AClosedPortFailsToConnect) {
  int port = 0;
  {
    FakeWebSocketServer gone;
    port = gone.port();
  }
  WebSocketError e = errorOf([&] { WebSocket::Dial("ws://127.0.0.1:" + std::to_string(port)); });
  EXPECT_EQ(kindName(e.kind()), "Failed") << e.what();
  EXPECT_NE(std::string(e.what()).find("cannot connect"), std::string::npos) << e.what();
}

class WebSocketTlsTest : public ::testing::Test {
 protected:
  std::string urlOf(const FakeWebSocketServer& server, const std::string& host) {
    return "wss://" + host + ":" + std::to_string(server.port()) + "/tls";
  }
};

TEST_F(WebSocketTlsTest, TheTestCertificateIsTrustedForItsNames) {
  TestCertificate cert({"localhost", "127.0.0.1"});
  FakeWebSocketServer server(cert);
  const struct {
    std::string host;
    std::string server_name;  // what the client sends as SNI
  } cases[] = {
      {"localhost", "localhost"}, {"127.0.0.1", ""},  // no SNI for an address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto ws = WebSocket::Dial(urlOf(server, c.host), {.ca_file = cert.ca_file()});
    auto peer = server.NextPeer();
    EXPECT_EQ(peer->ServerName(), c.server_name);
    ws->WriteText("over TLS");
    std::optional<WsFrame> f = peer->Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, "over TLS");
    peer->SendText("back over TLS");
    EXPECT_EQ(ws->Read().data, "back over TLS");
  }
}

TEST_F(WebSocketTlsTest, ACertificateForAnotherNameIsRefused) {
  // The dials below trust this certificate's authority through ca_file, so the name check alone is
  // left to refuse them.
  TestCertificate cert({"other.example", "10.9.8.7"});
  FakeWebSocketServer server(cert);
  const struct {
    std::string host;
    std::string why;
  } cases[] = {
      {"localhost", "hostname mismatch"},
      {"127.0.0.1", "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    WebSocketError e =
        errorOf([&] { WebSocket::Dial(urlOf(server, c.host), {.ca_file = cert.ca_file()}); });
    EXPECT_EQ(kindName(e.kind()), "Failed") << e.what();
    EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
  }
}

TEST_F(WebSocketTlsTest, AnAuthorityThatIsNotTrustedIsRefused) {
  TestCertificate cert;
  FakeWebSocketServer server(cert);
  // No ca_file is given, so the client has only its default authorities to go by, and the test's
  // own is not among them.
  WebSocketError e = errorOf([&] { WebSocket::Dial(urlOf(server, "localhost")); });
  EXPECT_EQ(kindName(e.kind()), "Failed") << e.what();
  EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
}

TEST_F(WebSocketTlsTest, AnUnreadableAuthorityFileFailsTheDial) {
  TestCertificate cert;
  FakeWebSocketServer server(cert);
  WebSocketError e = errorOf([&] {
    WebSocket::Dial(urlOf(server, "localhost"), {.ca_file = cert.ca_file() + ".missing"});
  });
  EXPECT_EQ(kindName(e.kind()), "Failed") << e.what();
  EXPECT_NE(std::string(e.what()).find("trusted certificate authorities"), std::string::npos)
      << e.what();
}

TEST(WebSocketReconnectTest, TheCallerDialsAFreshAddressAfterALostConnection) {
  // As a platform hands out one socket address per connection.
  orvi::testing::FakePlatformServer platform;
  int issued = 0;
  platform.Api().Route(
      "POST", "/connections.open", [&](const httplib::Request&, httplib::Response& res) {
        // Each request raises the ticket number, so round 1 must arrive at /link?ticket=1 and
        // round 2 at /link?ticket=2. A reused address would show up as the old number.
        const std::string url = platform.SocketUrl("/link?ticket=" + std::to_string(++issued));
        res.set_content(base::Dump({{"ok", true}, {"url", url}}), "application/json");
      });
  auto freshAddress = [&] {
    base::HttpRequest req;
    req.method = "POST";
    req.url = platform.Url("/connections.open");
    return base::Parse(base::HttpClient(10s).Send(req).body).at("url").get<std::string>();
  };

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto ws = WebSocket::Dial(freshAddress());
    auto peer = platform.Sockets().NextPeer();
    EXPECT_EQ(peer->Target(), "/link?ticket=" + std::to_string(round));
    peer->SendText("hello " + std::to_string(round));
    EXPECT_EQ(ws->Read().data, "hello " + std::to_string(round));
    peer->Drop();
    EXPECT_THROW(ws->Read(), WebSocketError);
  }
}

}  // namespace
}  // namespace orvi::channels
