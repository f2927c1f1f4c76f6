#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvi::updater {

// The release of this platform in a manifest: the "linux_amd64" entry.
struct Release {
  std::string Version;
  std::string SizeMB;     // "size_mb"
  std::string ExeURL;     // "exe_url": the installer's address
  std::string ExeSHA256;  // "exe_sha256": the installer's digest
};

// The release manifest, as far as this program reads it.
struct Manifest {
  std::string Version;
  std::string ReleasedAt;    // "released_at"
  std::string ChangelogURL;  // "changelog_url"
  std::vector<std::string> Highlights;
  std::optional<Release> Linux;  // "linux_amd64", when present
};

// The manifest text is not a manifest; what() is the parser's reason.
class ManifestError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// Reads a manifest: one JSON object whose members are matched without
// regard to case; unknown members are ignored and null counts as absent.
// Throws ManifestError for anything else, also for a member of the wrong
// type.
Manifest ParseManifest(std::string_view text);

}  // namespace orvi::updater
