#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvi::updater {

// Versions as the updater reads them: the program's version text (a release
// date and a semantic version joined by "-v") and a manifest's version.

struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  auto operator<=>(const Semver&) const = default;
};

// The semantic version of a version text: the first "v?N.N.N" at or after
// the last "v" (either case), else the first anywhere. "2026.12.17-v0.9.5"
// gives 0.9.5, "2026.12.17" gives 2026.12.17. std::nullopt when there is none
// (or a number does not fit 64 bits).
std::optional<Semver> ExtractSemver(std::string_view text);

// Whether `latest` is newer than `current`: never when `latest` holds no
// semantic version; by the numbers when both hold one; else when the trimmed
// texts differ.
bool IsNewerVersion(std::string_view current, std::string_view latest);

// The version the launch ping reports: "v" and the semantic version, else
// the trimmed text, "dev" when blank.
std::string PingVersion(std::string_view version);

}  // namespace orvi::updater
