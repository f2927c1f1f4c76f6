#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvi::updater {

// What the updater knows and is doing, as the update routes show it.
struct Status {
  std::string CurrentVersion;  // the running version, trimmed
  std::string LatestVersion;   // of the last successful check
  bool UpdateAvailable = false;
  bool CanAutoApply = true;
  std::string Platform = "linux/amd64";
  std::string ReleasedAt;
  std::vector<std::string> Highlights;
  std::string DownloadURL;  // the installer's address
  std::string SHA256;       // the installer's digest, lower case
  std::string SizeMB;
  std::string ChangelogURL;
  bool Checking = false;
  bool Applying = false;  // stays true once the installer was started
  // "idle", "checking", "available", "up_to_date", "error", and while an
  // update is applied "downloading", "verifying", "installing", "restarting".
  std::string Stage = "idle";
  std::string LastCheckedAt;  // UTC, of the last check, successful or not
  std::string LastError;      // of the last failed check or apply
  std::string InstallTarget;  // shown only
  std::string ManifestURL;
};

// {"currentVersion", "latestVersion", "updateAvailable", "canAutoApply",
// "platform", "releasedAt"?, "highlights"?, "downloadUrl"?, "sha256"?,
// "sizeMb"?, "changelogUrl"?, "checking", "applying", "stage",
// "lastCheckedAt"?, "lastError"?, "installTarget"?, "manifestUrl"} in that
// order; "?" members are left out when empty.
base::Json ToJson(const Status& status);

// A check or an apply that failed or was refused; the status after it comes
// with it.
class UpdateError : public orvi::Error {
 public:
  UpdateError(const std::string& message, Status status)
      : orvi::Error(message), status_(std::move(status)) {}
  const Status& status() const { return status_; }

 private:
  Status status_;
};

}  // namespace orvi::updater
