/*
 * Checks, mostly through tables of cases, how version texts are parsed, compared and shortened,
 * and which addresses pass IsSafeAddress. Each table loop puts its input in a trace, so a failure
 * names the row.
 */
#include "updater/version.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "updater/safe_address.h"

namespace orvi::updater {
namespace {

TEST(VersionTest, TheSemanticVersionIsTakenAfterTheLastV) {
  // For "2026.12.17-v0.9.5" the text after the last v wins over the date. In "v1.2.3-rc.v4" that
  // text is just "4", so the first three numbers of the whole string count.
  const struct {
    const char* text;
    std::optional<Semver> want;
  } cases[] = {
      {"2026.12.17-v0.9.5", Semver{0, 9, 5}},
      {"2026.12.17", Semver{2026, 12, 17}},
      {"  V1.2.3  ", Semver{1, 2, 3}},
      {"v1.2.3-rc.v4", Semver{1, 2, 3}},  // nothing after the last v: the whole text
      {"release 10.20.30 build", Semver{10, 20, 30}},
      {"1.2", std::nullopt},
      {"v1.2.x", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},  // does not fit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExtractSemver(c.text), c.want);
  }
}

TEST(VersionTest, NewerComparesNumbersAndNeedsASemanticLatestVersion) {
  // A latest version without three numbers is refused even when the texts differ, while a current
  // one without them falls back to comparing texts.
  const struct {
    const char* current;
    const char* latest;
    bool newer;
  } cases[] = {
      {"2026.12.17-v0.9.5", "0.10.0", true},  // minor 10 is greater than 9
      {"2026.12.17-v0.9.5", "0.9.5", false},
      {"2026.12.17-v0.9.5", "v0.9.6", true},
      {"2026.12.17-v0.9.5", "0.9.4", false},
      {"2026.12.17-v0.9.5", "1.0", false},  // no three numbers: never an update
      {"2026.12.17-v0.9.5", "", false},
      {"dev", "0.1.0", true},  // only the current one has none: the texts differ
      {" 0.1.0 ", "0.1.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + c.latest);
    EXPECT_EQ(IsNewerVersion(c.current, c.latest), c.newer);
  }
}

TEST(VersionTest, ThePingVersionIsTheSemanticOneOrTheText) {
  // The date is dropped and a v put in front; text that is blank once trimmed becomes "dev".
  EXPECT_EQ(PingVersion("2026.12.17-v0.9.5"), "v0.9.5");
  EXPECT_EQ(PingVersion(" nightly "), "nightly");
  EXPECT_EQ(PingVersion("  "), "dev");
}

TEST(SafeAddressTest, OnlyHttpsOrPlainHttpToTheLoopback) {
  const struct {
    const char* url;
    bool safe;
  } cases[] = {
      {"https://releases.example.org/latest.json", true},
      {"HTTPS://releases.example.org/latest.json", true},
      {"http://127.0.0.1:8080/latest.json", true},
      {"http://127.9.9.9/x", true},
      {"http://localhost/x", true},
      {"http://[::1]:9/x", true},
      {"http://releases.example.org/latest.json", false},
      {"http://127.0.0.1.example.org/x", false},
      {"http://localhost.example.org/x", false},
      {"http://evil.example.org#@127.0.0.1/x", false},
      {"ftp://releases.example.org/x", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"releases.example.org/latest.json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsSafeAddress(c.url), c.safe);
  }
}

}  // namespace
}  // namespace orvi::updater
