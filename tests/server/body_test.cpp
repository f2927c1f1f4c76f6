/*
 * Runs small handlers behind the real guard on a loopback listener, to pin down how request bodies
 * are limited, decoded and left unread. Most handlers answer with what they got from the body, so
 * a test can tell from the reply what reached them. Ordinary requests go through post; where
 * chunks, timing or the fate of the connection matter, a test opens an HttpConnection and often
 * writes the raw bytes itself. Bad JSON and too large a body give the same 400, so the limit tests
 * use bodies that would otherwise be accepted.
 */
#include "server/body.h"

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/guard.h"
#include "server/reply.h"
#include "server_fixture.h"
#include "store/records.h"
#include "support/http_client.h"

namespace orvi::server {
namespace {

using testing::HttpConnection;
using testing::HttpReply;
using testing::HttpRequest;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A JSON text of exactly `size` bytes: {"s":"a"} and blanks (cheap to parse).
std::string jsonOfSize(std::size_t size) {
  // The value takes 9 bytes, so 2 MiB means 2097143 blanks after it. A size below 9 would make the
  // unsigned subtraction wrap round.
  const std::string value = "{\"s\":\"a\"}";
  return value + std::string(size - value.size(), ' ');
}

// One chunk as HTTP/1.1 frames it, with the length in hex: "cde" becomes 3, CRLF, cde, CRLF. The
// closing zero chunk is left to the caller. Empty data would itself give that zero chunk and end
// the body early.
std::string chunked(const std::string& data) {
  std::ostringstream out;
  out << std::hex << data.size() << "\r\n" << data << "\r\n";
  return out.str();
}

// Routes that read their bodies in the ways handlers do, on a real listener.
class BodyTest : public ::testing::Test {
 protected:
  // Declared before http_ and so destroyed after it: the listener is gone before the routes it
  // serves.
  Router router_;
  std::unique_ptr<LoopbackServer> http_;

  void SetUp() override {
    router_.Handle("POST /api/echo", [](Request& req, Response& res) {
      base::Json value;
      try {
        value = decodeBody(req);
      } catch (const BodyError& e) {
        writeErr(res, 400, e.what());
        return;
      }
      writeJSON(res, 200, {{"value", value}});
    });
    router_.Handle("POST /api/echo-large",
                   [](Request& req, Response& res) {
                     // 25 MiB is given twice, to the decoder here and to the route in its options
                     // below.
                     try {
                       writeJSON(res, 200, {{"value", decodeBodyLimit(req, 25 * kMiB)}});
                     } catch (const BodyError& e) {
                       writeErr(res, 400, e.what());
                     }
                   },
                   {.body_limit = 25 * kMiB});
    router_.Handle("POST /api/count", [](Request& req, Response& res) {
      std::size_t bytes = 0;
      // Returning true asks for the next piece. The sum covers what was really handed over, and
      // the result tells whether the body went past the limit.
      const BodyEnd end = req.ReadBody(req.BodyLimit(), [&](std::string_view piece) {
        bytes += piece.size();
        return true;
      });
      writeJSON(res, 200, {{"bytes", bytes}, {"over", end == BodyEnd::OverLimit}});
    });
    router_.Handle("POST /api/memory", [](Request& req, Response& res) {
      store::Memory memory;
      // Set beforehand, so that a test can see which fields the body left alone.
      memory.Title = "default";
      try {
        decodeBody(req, memory);
      } catch (const BodyError& e) {
        writeErr(res, 400, e.what());
        return;
      }
      writeJSON(res, 200, {{"title", memory.Title}, {"pinned", memory.Pinned}});
    });
    // Never touches the body, which leaves it to the server to deal with the unread bytes.
    router_.Handle("POST /api/ignore", [](Request&, Response& res) {
      writeJSON(res, 200, {{"ok", true}});
    });
    http_ = std::make_unique<LoopbackServer>(GuardedHandler(router_));
  }

  HttpReply post(const std::string& target, const std::string& body) {
    HttpRequest request;
    request.method = "POST";
    request.target = target;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    return testing::Fetch(http_->port(), request);
  }

  // Ends with the blank line that closes the head, so chunks can follow directly.
  static std::string chunkedHead(const std::string& target) {
    return "POST " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Transfer-Encoding: chunked\r\n\r\n";
  }
};

// A body of blanks or of nothing decodes to null and is not an error. The byte FF can never occur
// in UTF-8; it comes back as U+FFFD, the bytes EF BF BD.
TEST_F(BodyTest, JSONBodiesDecodeOrAnswerInvalidJSON) {
  const struct {
    const char* label;
    std::string body;
    int status;
    base::Json value;
  } cases[] = {
      {"an object", R"({"a":[1,"<x>"]})", 200, {{"a", {1, "<x>"}}}},
      {"blank body: no fields given", " \n\t\r\n ", 200, nullptr},
      {"empty body", "", 200, nullptr},
      {"a second value after the first", R"({"a":1} {"b":2})", 400, nullptr},
      {"not JSON", "{a:1}", 400, nullptr},
      {"invalid UTF-8 is replaced", "{\"a\":\"x\xffy\"}", 200, {{"a", "x\xEF\xBF\xBDy"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const HttpReply reply = post("/api/echo", c.body);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(base::Parse(reply.body)["value"], c.value);
    } else {
      EXPECT_EQ(base::Parse(reply.body), base::Json({{"error", "JSON 格式无效"}}));
    }
  }
}

// Keys match in any case and unknown ones are ignored, but a wrong type fails the request.
TEST_F(BodyTest, RecordsDecodeWithoutRegardToCaseAndRefuseWrongTypes) {
  HttpReply reply = post("/api/memory", R"({"TITLE":"Hi","Pinned":true,"unknown":1})");
  EXPECT_EQ(base::Parse(reply.body), base::Json({{"title", "Hi"}, {"pinned", true}}));

  // A null body gives no fields, so the record keeps its default title.
  reply = post("/api/memory", "null");
  EXPECT_EQ(base::Parse(reply.body)["title"], "default");

  reply = post("/api/memory", R"({"pinned":"yes"})");
  EXPECT_EQ(reply.status, 400);
}

// The limit itself is still allowed: 2097152 bytes pass and 2097153 fail.
TEST_F(BodyTest, TheLimitIsTwoMiBUnlessTheRouteSaysOtherwise) {
  EXPECT_EQ(post("/api/echo", jsonOfSize(2 * kMiB)).status, 200);

  // Blanks after the value are part of the body: one byte too many fails.
  const HttpReply reply = post("/api/echo", jsonOfSize(2 * kMiB + 1));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(base::Parse(reply.body), base::Json({{"error", "JSON 格式无效"}}));

  EXPECT_EQ(post("/api/echo-large", jsonOfSize(3 * kMiB)).status, 200);
}

TEST_F(BodyTest, AChunkedBodyOverTheLimitFailsToo) {
  HttpConnection conn(http_->port());
  // Sent as chunks of 1 MiB and 1 MiB plus one byte. Neither is over the limit alone, so the
  // server has to add them up.
  const std::string body = jsonOfSize(2 * kMiB + 1);
  // Over the limit, the server may answer and close before it has all of
  // it: what counts is the reply.
  conn.SendRaw(chunkedHead("/api/echo") + chunked(body.substr(0, kMiB)) +
               chunked(body.substr(kMiB)) + "0\r\n\r\n");
  EXPECT_EQ(conn.ReadReply().status, 400);
}

TEST_F(BodyTest, AHandlerNeverSeesMoreThanTheLimit) {
  HttpConnection conn(http_->port());
  ASSERT_TRUE(
      conn.SendRaw(chunkedHead("/api/count") + chunked("ab") + chunked("cde") + "0\r\n\r\n"));
  EXPECT_EQ(base::Parse(conn.ReadReply().body), base::Json({{"bytes", 5}, {"over", false}}));

  // A body sent with its length is known to be too large from the head, so the handler gets 0
  // bytes. The chunked one below shows its size only as it arrives: 2 MiB are handed over, and the
  // extra "yy" is held back.
  const HttpReply reply = post("/api/count", std::string(3 * kMiB, 'x'));
  EXPECT_EQ(base::Parse(reply.body), base::Json({{"bytes", 0}, {"over", true}}));

  HttpConnection stream(http_->port());
  stream.SendRaw(chunkedHead("/api/count") + chunked(std::string(2 * kMiB, 'x')) + chunked("yy") +
                 "0\r\n\r\n");
  EXPECT_EQ(base::Parse(stream.ReadReply().body),
            base::Json({{"bytes", 2 * kMiB}, {"over", true}}));
}

TEST_F(BodyTest, TheServerStopsReadingAHundredMiBChunkedBody) {
  HttpConnection conn(http_->port());
  ASSERT_TRUE(conn.SendRaw(chunkedHead("/api/echo")));
  std::atomic<std::size_t> sent{0};
  // Writes on its own thread, so that the reply can be read while the body is still on its way.
  // The loop ends when the server closes and SendRaw fails, or after 100 MiB. The pieces are
  // blanks, which are no error in themselves, so the 400 comes from the size.
  std::jthread writer([&] {
    const std::string piece = chunked(std::string(64 * 1024, ' '));
    while (sent < 100 * kMiB && conn.SendRaw(piece)) sent += piece.size();
  });

  const HttpReply reply = conn.ReadReply();
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.Header("Connection"), "close");
  EXPECT_TRUE(conn.WaitClosed());
  // After the join nobody changes the count any more.
  writer.join();
  // What the kernel buffers on both ends took, far from the whole body.
  EXPECT_LT(sent.load(), 32 * kMiB);
}

TEST_F(BodyTest, AnUnreadBodyKeepsTheConnectionOnlyWhenSmall) {
  HttpConnection conn(http_->port());
  HttpRequest request;
  request.method = "POST";
  request.target = "/api/ignore";
  request.body = std::string(10 * 1024, 'x');
  // The second request on the same connection works only if the server has cleared away the 10 KiB
  // nobody read; otherwise they would be taken for the start of the next request.
  conn.Send(request);
  EXPECT_EQ(conn.ReadReply().status, 200);
  request.target = "/api/echo";
  request.body = R"({"again":true})";
  conn.Send(request);
  EXPECT_EQ(base::Parse(conn.ReadReply().body)["value"], base::Json({{"again", true}}));

  HttpConnection big(http_->port());
  request.target = "/api/ignore";
  request.body = std::string(3 * kMiB, 'x');
  // With 3 MiB unread the server answers and then closes instead of reading on.
  big.Send(request);
  const HttpReply reply = big.ReadReply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Connection"), "close");
  EXPECT_TRUE(big.WaitClosed());
}

TEST_F(BodyTest, AMultipartBodyCanBeReadAsItStands) {
  const std::string body =
      "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--x--\r\n";
  HttpRequest request;
  request.method = "POST";
  request.target = "/api/count";
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=x");
  request.body = body;
  const HttpReply reply = testing::Fetch(http_->port(), request);
  EXPECT_EQ(reply.status, 200);
  // The count is that of the raw body, boundary lines included: nothing takes the parts apart on
  // the way.
  EXPECT_EQ(base::Parse(reply.body)["bytes"], body.size());
}

// When the server cannot tell where a body ends, or does not read it, the bytes that follow must
// not be taken for a next request. Closing the connection ensures that.
TEST_F(BodyTest, BodiesTheServerDoesNotReadEndTheConnection) {
  const struct {
    const char* label;
    const char* request_line;
    const char* head;
    int status;
  } cases[] = {
      {"unknown transfer coding", "POST /api/echo", "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Content-Length not a number", "POST /api/echo", "Content-Length: 12abc\r\n", 400},
      {"two different lengths", "POST /api/echo", "Content-Length: 2\r\nContent-Length: 3\r\n",
       400},
      // Bodies the HTTP layer skips: answered, then the connection goes.
      {"a GET with a body", "GET /api/echo", "Content-Length: 3\r\n", 405},
      {"a chunked DELETE", "DELETE /api/echo", "Transfer-Encoding: chunked\r\n", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpConnection conn(http_->port());
    // The same bytes follow each head. With Content-Length 3 the body is just the 3 and its CRLF,
    // and the rest is left over on the connection.
    ASSERT_TRUE(conn.SendRaw(std::string(c.request_line) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                             c.head + "\r\n3\r\nabc\r\n0\r\n\r\n"));
    EXPECT_EQ(conn.ReadReply().status, c.status);
    EXPECT_TRUE(conn.WaitClosed());
  }
}

TEST_F(BodyTest, RepliesEscapeMarkupAndEndWithANewline) {
  const HttpReply reply = post("/api/echo", R"({"html":"<b>&</b>"})");
  EXPECT_EQ(reply.body, "{\"value\":{\"html\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}}\n");
  EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.Header("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace orvi::server
