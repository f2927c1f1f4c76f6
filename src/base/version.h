#pragma once

namespace orvi {

// The one version text of both programs: release date and semantic version joined by "-v".
inline constexpr const char kVersion[] = "2026.12.17-v0.9.5";

}  // namespace orvi
