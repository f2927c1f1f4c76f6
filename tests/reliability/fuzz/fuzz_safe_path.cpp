// Safe paths: whatever the relative path, the result lies under the root,
// and the cleaned form never climbs.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mounts/safe_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view rel(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kRoot = "/srv/orvi-fuzz/root";
  try {
    const std::string resolved = orvi::mounts::ResolveSafePath(kRoot, rel);
    const bool under = resolved == kRoot || (resolved.size() > kRoot.size() &&
                                             resolved.compare(0, kRoot.size(), kRoot) == 0 &&
                                             resolved[kRoot.size()] == '/');
    if (!under) std::abort();
  } catch (const orvi::Error&) {
    // A refusal is an answer.
  }
  const std::string clean = orvi::mounts::CleanRelPath(rel);
  if (clean == ".." || clean.rfind("../", 0) == 0 || clean.find("/../") != std::string::npos ||
      (clean.size() >= 3 && clean.compare(clean.size() - 3, 3, "/..") == 0) ||
      (!clean.empty() && (clean.front() == '/' || clean.back() == '/'))) {
    std::abort();
  }
  return 0;
}
