#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace orvi::autostart {

// Starting Orvi when the owner logs on to the desktop: an XDG autostart
// entry, "orvi.desktop" in the autostart folder of the user's configuration
// folder ($XDG_CONFIG_HOME/autostart, by default ~/.config/autostart), whose
// Exec line starts the resolved target. The entry on disk is the state.
// What GetStatus and resolveTarget read (the entry, the installed tray
// program, the running program's file) is kept only for as long as nothing
// changed in the folders it was read from, which inotify reports before a
// change returns (platform/kept_while_unchanged.h), so it is always current;
// SetEnabled reads afresh after its write. Thread-safe.

struct Status {
  bool Supported = true;
  bool Enabled = false;  // the entry exists
  std::string Platform = "linux";
  std::string Mechanism;
  std::string Target;      // the program the entry starts
  std::string ConfigPath;  // the entry's file
  std::string Note;        // left out of the JSON when empty
};

// {"supported", "enabled", "platform", "mechanism", "target", "configPath",
// "note"?} in that order.
base::Json ToJson(const Status& status);

// The program the entry starts: the installed tray program
// ($XDG_DATA_HOME/orvi/orvi-tray, by default ~/.local/share/orvi/) when it
// is there and not a folder, else the running program, else "orvi-tray".
std::string resolveTarget();

// Never fails.
Status GetStatus();

// A failed write of the entry; the status read after the failure comes with it.
class AutostartError : public orvi::Error {
 public:
  AutostartError(const std::string& message, Status status)
      : orvi::Error(message), status_(std::move(status)) {}
  const Status& status() const { return status_; }

 private:
  Status status_;
};

// Writes (on) or removes (off) the entry and returns the fresh status.
// Removing an entry that is not there is no error. Throws AutostartError
// when the entry cannot be written.
Status SetEnabled(bool on);

}  // namespace orvi::autostart
