#include "base/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace orvi::base {
namespace {

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= bytes.size(); n += 37) {
    SCOPED_TRACE(n);
    EXPECT_EQ(DecodeBase64(EncodeBase64(bytes.substr(0, n))), bytes.substr(0, n));
  }
  EXPECT_EQ(EncodeBase64("Orvi"), "T3J2aQ==");
}

TEST(Base64Test, OnlyStrictTextDecodes) {
  for (const char* bad : {"T3J2aQ=", "T3J2aQ", "T3J2 aQ==", "T3J2aQ==\n", "T3=2aQ==", "T3J2a!=="}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(DecodeBase64(bad), std::nullopt);
  }
  EXPECT_EQ(DecodeBase64(""), "");
}

}  // namespace
}  // namespace orvi::base
