/*
 * Turns manifest text into a Manifest or throws ManifestError, so a caller meets one error type
 * for broken JSON and for members of the wrong type. Every member is looked up through given(),
 * which makes an explicit null look like a missing member.
 */
#include "updater/manifest.h"

#include "base/json.h"

namespace orvi::updater {
namespace {

const base::Json* given(const base::Json& object, std::string_view name) {
  const base::Json* value = base::FindMember(object, name);
  return value == nullptr || value->is_null() ? nullptr : value;
}

std::string text(const base::Json& object, std::string_view name) {
  const base::Json* value = given(object, name);
  if (value == nullptr) return "";
  if (!value->is_string()) throw ManifestError("\"" + std::string(name) + "\" is not a text");
  return value->get<std::string>();
}

}  // namespace

Manifest ParseManifest(std::string_view body) {
  base::Json root;
  try {
    root = base::Parse(body);
  } catch (const base::JsonError& e) {
    throw ManifestError(e.what());
  }
  if (!root.is_object()) throw ManifestError("the manifest is not a JSON object");

  Manifest m;
  // A missing text becomes "" instead of an error, so "{}" parses to a Manifest with empty texts
  // and no Linux release. Whoever uses the result has to check for empty members.
  m.Version = text(root, "version");
  m.ReleasedAt = text(root, "released_at");
  m.ChangelogURL = text(root, "changelog_url");
  if (const base::Json* list = given(root, "highlights")) {
    std::optional<std::vector<std::string>> highlights = base::StringList(*list);
    if (!highlights) throw ManifestError("\"highlights\" is not a list of texts");
    m.Highlights = std::move(*highlights);
  }
  if (const base::Json* entry = given(root, "linux_amd64")) {
    if (!entry->is_object()) throw ManifestError("\"linux_amd64\" is not an object");
    m.Linux = Release{text(*entry, "version"), text(*entry, "size_mb"), text(*entry, "exe_url"),
                      text(*entry, "exe_sha256")};
  }
  return m;
}

}  // namespace orvi::updater
