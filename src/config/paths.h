#pragma once

#include <string>

#include "base/error.h"

namespace orvi::config {

// The home-folder layout, resolved once per process.
struct Paths {
  std::string Home;       // ORVI_HOME, else ~/.orvi
  std::string DataDir;    // Home/data
  std::string DBPath;     // DataDir/orvi.db, unless ORVI_DB is set
  std::string LogsDir;    // Home/logs
  std::string LogFile;    // LogsDir/orvi.log
  std::string RunDir;     // Home/run
  std::string PIDFile;    // RunDir/orvi.pid
  std::string MountsDir;  // Home/mounts
  std::string NotesDir;   // Home/notes
  std::string InboxDir;   // Home/inbox

  // Creates, with missing parents, the home, data, logs, run, mounts, notes
  // and inbox folders and the folder of the database file, in that order; the
  // first failure stops it. A home folder made here is private to the user
  // (0700), the others 0755; existing folders keep their permissions.
  // Throws orvi::Error.
  void EnsureDirs() const;
};

// The layout from ORVI_HOME (taken as it is when not empty), else ".orvi" in
// the user's home folder, and ORVI_DB for the database file. Throws
// orvi::Error when the user's home folder cannot be determined.
Paths ResolvePaths();

}  // namespace orvi::config
