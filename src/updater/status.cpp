/*
 * Renders a Status as the JSON object shown to clients. Flags and the main texts are written even
 * when empty, while optional members go through setIfAny or an emptiness check, so a reader must
 * treat a missing member as "nothing known".
 */
#include "updater/status.h"

namespace orvi::updater {
namespace {

// Skips the assignment altogether when empty, because j[key] alone would already create the
// member.
void setIfAny(base::Json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

}  // namespace

base::Json ToJson(const Status& status) {
  base::Json j = base::Json::object();
  j["currentVersion"] = status.CurrentVersion;
  j["latestVersion"] = status.LatestVersion;
  j["updateAvailable"] = status.UpdateAvailable;
  j["canAutoApply"] = status.CanAutoApply;
  j["platform"] = status.Platform;
  setIfAny(j, "releasedAt", status.ReleasedAt);
  if (!status.Highlights.empty()) j["highlights"] = status.Highlights;
  setIfAny(j, "downloadUrl", status.DownloadURL);
  setIfAny(j, "sha256", status.SHA256);
  setIfAny(j, "sizeMb", status.SizeMB);
  setIfAny(j, "changelogUrl", status.ChangelogURL);
  j["checking"] = status.Checking;
  j["applying"] = status.Applying;
  j["stage"] = status.Stage;
  setIfAny(j, "lastCheckedAt", status.LastCheckedAt);
  setIfAny(j, "lastError", status.LastError);
  setIfAny(j, "installTarget", status.InstallTarget);
  j["manifestUrl"] = status.ManifestURL;
  return j;
}

}  // namespace orvi::updater
