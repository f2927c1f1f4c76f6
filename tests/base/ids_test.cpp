// The deprecated RAND_METHOD interface is the way to make RAND_bytes fail in a
// test; only this file uses it.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "base/ids.h"

#include <chrono>
#include <set>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "base/time.h"

namespace orvi::base {
namespace {

using std::chrono::milliseconds;

static_assert(std::is_base_of_v<orvi::Error, RandomError>);

class IdsTest : public ::testing::Test {
 protected:
  void TearDown() override { SetNowForTest(std::nullopt); }
};

bool IsLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(HexEncodeTest, Table) {
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode(std::string("\x00", 1)), "00");
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff\x10", 5)), "0001abff10");
  EXPECT_EQ(HexEncode("Orvi"), "4f727669");
}

TEST(RandomTest, BytesAndHex) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(32).size(), 32u);
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
  const std::string hex = RandomHex(4);
  EXPECT_EQ(hex.size(), 8u);
  EXPECT_TRUE(IsLowerHex(hex)) << hex;
  EXPECT_EQ(RandomHex(0), "");
}

// `id` is `head` followed by 8 lower-case hexadecimal digits.
bool HasShape(const std::string& id, const std::string& head) {
  return id.size() == head.size() + 8 && id.compare(0, head.size(), head) == 0 &&
         IsLowerHex(id.substr(head.size()));
}

TEST_F(IdsTest, ShapeWithASetClock) {
  const TimePoint t = TimePoint{} + milliseconds(1772353800000LL);  // 2026-03-01T08:30:00Z
  SetNowForTest(t);
  const std::string id = GenID("t_");
  EXPECT_TRUE(HasShape(id, "t_19ca884c740_")) << id;
  EXPECT_EQ(GenID().substr(0, 14), "t_19ca884c740_");  // "t_" is the default prefix
  const std::string m = GenID("m_");
  EXPECT_TRUE(HasShape(m, "m_19ca884c740_")) << m;
  const std::string bare = GenID("");
  EXPECT_TRUE(HasShape(bare, "19ca884c740_")) << bare;
}

TEST_F(IdsTest, NoLeadingZeros) {
  SetNowForTest(TimePoint{} + milliseconds(0x0abc));
  EXPECT_TRUE(HasShape(GenID("x_"), "x_abc_"));
  SetNowForTest(TimePoint{});
  EXPECT_TRUE(HasShape(GenID("x_"), "x_0_"));
  SetNowForTest(TimePoint{} + milliseconds(0x10));
  EXPECT_TRUE(HasShape(GenID("x_"), "x_10_"));
}

TEST_F(IdsTest, SameMillisecondDiffersOnlyInTheRandomPart) {
  SetNowForTest(TimePoint{} + milliseconds(1772353800123LL));
  const std::string a = GenID("t_");
  const std::string b = GenID("t_");
  ASSERT_EQ(a.size(), b.size());
  const std::size_t cut = a.rfind('_');
  ASSERT_EQ(cut, a.size() - 9);
  EXPECT_EQ(a.substr(0, cut + 1), b.substr(0, cut + 1));
  EXPECT_NE(a.substr(cut + 1), b.substr(cut + 1));

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) seen.insert(GenID("t_"));
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(IdsTest, RealClockGivesCurrentMillis) {
  const std::string a = GenID("t_");
  const std::string millis = a.substr(2, a.rfind('_') - 2);
  EXPECT_TRUE(IsLowerHex(millis));
  EXPECT_NE(millis[0], '0');
  EXPECT_GE(std::stoll(millis, nullptr, 16),
            UnixMillis(TimePoint{} + std::chrono::hours(24 * 365 * 50)));
}

// A random source that always fails.
int FailingBytes(unsigned char*, int) {
  return 0;
}
int FailingStatus() {
  return 0;
}

class FailingRandom {
 public:
  FailingRandom() : saved_(RAND_get_rand_method()) {
    method_.bytes = FailingBytes;
    method_.pseudorand = FailingBytes;
    method_.status = FailingStatus;
    RAND_set_rand_method(&method_);
  }
  ~FailingRandom() { RAND_set_rand_method(saved_); }
  FailingRandom(const FailingRandom&) = delete;
  FailingRandom& operator=(const FailingRandom&) = delete;

 private:
  const RAND_METHOD* saved_;
  RAND_METHOD method_{};
};

TEST_F(IdsTest, RandomFailureThrows) {
  {
    FailingRandom failing;
    EXPECT_THROW(RandomBytes(4), RandomError);
    EXPECT_THROW(RandomHex(4), RandomError);
    EXPECT_THROW(GenID("t_"), RandomError);
    try {
      RandomBytes(16);
      FAIL() << "no exception";
    } catch (const orvi::Error& e) {
      EXPECT_NE(std::string(e.what()).find("random"), std::string::npos) << e.what();
    }
    EXPECT_EQ(RandomBytes(0), "");  // nothing asked, nothing to fail
  }
  // The real source is back.
  EXPECT_EQ(RandomBytes(8).size(), 8u);
}

}  // namespace
}  // namespace orvi::base
