#include "mcpapps/secrets.h"

#include <gtest/gtest.h>

namespace orvi::mcpapps {
namespace {

TEST(MaskSecretsTest, EverySecretGoesWholeTheLongestFirst) {
  EXPECT_EQ(MaskSecrets("pw pw-long pw", {"pw", "pw-long"}), "*** *** ***");
  EXPECT_EQ(MaskSecrets("a***a", {"a"}), "*********");
  EXPECT_EQ(MaskSecrets("nothing here", {"", "absent"}), "nothing here");
  // A secret made of the mask itself does not loop.
  EXPECT_EQ(MaskSecrets("x**x", {"*"}), "x******x");
}

}  // namespace
}  // namespace orvi::mcpapps
