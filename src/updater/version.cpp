/*
 * Finds semantic versions inside looser version texts, and builds the newer-than test and the
 * ping's version text on that one extraction, so both read a text the same way.
 */
#include "updater/version.h"

#include <charconv>

#include <re2/re2.h>

#include "base/text.h"

namespace orvi::updater {
namespace {

std::optional<std::uint64_t> number(const std::string& digits) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The pattern delivers digits only, so what fails here is a value above 18446744073709551615.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<Semver> searchSemver(std::string_view text) {
  static const RE2 kPattern(R"(v?(\d+)\.(\d+)\.(\d+))");
  std::string major, minor, patch;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), kPattern, &major, &minor,
                         &patch)) {
    return std::nullopt;
  }
  const auto a = number(major), b = number(minor), c = number(patch);
  if (!a || !b || !c) return std::nullopt;
  return Semver{*a, *b, *c};
}

}  // namespace

std::optional<Semver> ExtractSemver(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  // Searching from the last "v" keeps a leading date from winning. In "1.2.3-dev" the last "v" has
  // no number after it, so the whole text is searched and gives 1.2.3.
  const std::size_t v = trimmed.find_last_of("vV");
  if (v != std::string::npos) {
    if (auto found = searchSemver(std::string_view(trimmed).substr(v))) return found;
  }
  return searchSemver(trimmed);
}

bool IsNewerVersion(std::string_view current, std::string_view latest) {
  const std::optional<Semver> to = ExtractSemver(latest);
  if (!to) return false;
  // Numbers are compared member by member, so 0.10.0 is newer than 0.9.5, which a text comparison
  // would get wrong.
  if (const std::optional<Semver> from = ExtractSemver(current)) return *to > *from;
  return base::TrimSpace(current) != base::TrimSpace(latest);
}

std::string PingVersion(std::string_view version) {
  if (const std::optional<Semver> v = ExtractSemver(version)) {
    return "v" + std::to_string(v->major) + "." + std::to_string(v->minor) + "." +
           std::to_string(v->patch);
  }
  std::string trimmed = base::TrimSpace(version);
  return trimmed.empty() ? std::string("dev") : trimmed;
}

}  // namespace orvi::updater
