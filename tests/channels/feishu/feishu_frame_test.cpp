#include "channels/feishu/feishu_frame.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "channels/feishu/feishu_address.h"
#include "support/temp_home.h"

namespace orvi::channels {
namespace {

using namespace std::chrono_literals;
using Clock = FeishuFragments::Clock;

TEST(FeishuFragmentsTest, PiecesJoinInTheirOrderWhateverOrderTheyCameIn) {
  const struct {
    const char* label;
    std::vector<int> order;
  } cases[] = {
      {"in order", {0, 1, 2}},
      {"last first", {2, 1, 0}},
      {"middle first", {1, 2, 0}},
  };
  const std::vector<std::string> pieces = {"{\"a\":", "\"bc\"", "}"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FeishuFragments f;
    std::optional<std::string> whole;
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      whole = f.Add("m1", 3, c.order[i], pieces[c.order[i]]);
      if (i + 1 < c.order.size()) {
        EXPECT_FALSE(whole);
      }
    }
    EXPECT_EQ(whole, "{\"a\":\"bc\"}");
    EXPECT_EQ(f.pending(), 0u);
  }
}

TEST(FeishuFragmentsTest, PiecesThatDoNotFitDropTheEvent) {
  const struct {
    const char* label;
    long long sum;
    long long seq;
  } cases[] = {
      {"no pieces", 0, 0},
      {"seq past the end", 2, 2},
      {"negative seq", 2, -1},
      {"another sum than the first piece's", 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FeishuFragments f;
    ASSERT_FALSE(f.Add("m", 2, 0, "a"));
    EXPECT_FALSE(f.Add("m", c.sum, c.seq, "b"));
    // Nothing of the event is left: its other piece alone completes nothing.
    EXPECT_EQ(f.pending(), 0u);
    EXPECT_FALSE(f.Add("m", 2, 1, "b"));
  }
}

TEST(FeishuFragmentsTest, StalePiecesAndOversizedEventsAreForgotten) {
  const Clock::time_point t0 = Clock::now();
  FeishuFragments f(10s);
  ASSERT_FALSE(f.Add("old", 2, 0, "a", t0));
  EXPECT_FALSE(f.Add("new", 2, 0, "x", t0 + 11s));
  EXPECT_FALSE(f.Add("old", 2, 1, "b", t0 + 11s));  // its first piece was forgotten
  EXPECT_EQ(f.Add("new", 2, 1, "y", t0 + 11s), "xy");

  FeishuFragments small(10s, /*max_bytes=*/8);
  ASSERT_FALSE(small.Add("big", 2, 0, "12345", t0));
  EXPECT_FALSE(small.Add("big", 2, 1, "6789", t0));
  EXPECT_EQ(small.pending(), 0u);
}

TEST(FeishuFrameTest, ResponseKeepsTheEventFrameAndCarriesTheAnswer) {
  orvi::feishu::Frame event;
  event.set_seq_id(5);
  event.set_log_id(9);
  event.set_service(7);
  event.set_method(kFeishuDataFrame);
  orvi::feishu::Header* h = event.add_headers();
  h->set_key("message_id");
  h->set_value("evt-1");
  event.set_payload("{\"big\":\"event\"}");

  std::optional<orvi::feishu::Frame> back = DecodeFeishuFrame(EncodeFeishuFrame(
      FeishuResponseFrame(event, 200, "{\"toast\":1}", std::chrono::milliseconds(3))));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->seq_id(), 5u);
  EXPECT_EQ(back->service(), 7);
  EXPECT_EQ(FeishuFrameHeader(*back, "message_id"), "evt-1");
  EXPECT_EQ(FeishuFrameHeader(*back, "biz_rt"), "3");
  const base::Json payload = base::Parse(back->payload());
  EXPECT_EQ(payload["code"], 200);
  EXPECT_EQ(base::DecodeBase64(payload["data"].get<std::string>()), "{\"toast\":1}");
}

TEST(FeishuFrameTest, ThePingCarriesEveryRequiredFieldEvenWhenZero) {
  // The platform's decoders refuse a frame without seq id or log id; proto2
  // writes required fields even when they hold zero.
  const std::string bytes = EncodeFeishuFrame(FeishuPingFrame(0));
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x08\x00\x10\x00\x18\x00\x20\x00", 8));
  EXPECT_FALSE(DecodeFeishuFrame("\xff\xff garbage"));
}

TEST(FeishuBaseURLTest, TheVariableWinsOnlyWhenItIsSafe) {
  const struct {
    const char* label;
    std::optional<std::string> env;
    const char* domain;
    const char* want;
  } cases[] = {
      {"unset, feishu", std::nullopt, "feishu", "https://open.feishu.cn"},
      {"unset, lark", std::nullopt, "lark", "https://open.larksuite.com"},
      {"http on loopback", "http://127.0.0.1:8080/", "lark", "http://127.0.0.1:8080"},
      {"http on localhost", " http://localhost:9 ", "feishu", "http://localhost:9"},
      {"https anywhere", "https://feishu.example.com", "feishu", "https://feishu.example.com"},
      {"http elsewhere is ignored", "http://example.com", "feishu", "https://open.feishu.cn"},
      {"another scheme is ignored", "ftp://127.0.0.1", "lark", "https://open.larksuite.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    orvi::testing::ScopedEnv env("FEISHU_BASE_URL", c.env);
    EXPECT_EQ(FeishuBaseURL(c.domain), c.want);
  }
}

}  // namespace
}  // namespace orvi::channels
