#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include "config/paths.h"

namespace orvi::daemon {

// Control of a copy of `orvi serve` running in the background, through the
// PID file, the log file and the health probe. Thread rule: the functions may
// run on any thread; two StartBackground calls at once may both start one.

// Whether GET http://<host>:<port>/api/health answers 200 within 800 ms. Any
// service on that address counts. Never throws.
bool IsHealthy(const std::string& host, int port);

// Opens `url` in the default browser without waiting; errors are ignored.
void OpenBrowser(const std::string& url);

// The pid in the file when its trimmed content is a decimal number above 0;
// std::nullopt otherwise (a missing file included). Never throws.
std::optional<pid_t> ReadPID(const std::string& path);

// Starts `<this program> serve --host <host> --port <port>` in a session of
// its own, with standard input from /dev/null and its output appended to the
// log file, writes its pid to the PID file and waits up to 25 probes for it
// to answer. Gives the pid, answering or not; when the PID file is valid and
// the address answers already, gives that pid and starts nothing. Throws
// orvi::Error (folders, executable, log file, start).
pid_t StartBackground(const config::Paths& paths, const std::string& host, int port);

// When the PID file is valid: ends the process it names (SIGTERM, up to 3 s,
// then SIGKILL), but only when that process is our own background service
// (this program, "orvi" or "orvi-service", running "serve"), so a reused
// pid is left alone; removes the file and gives true. Otherwise removes the
// file (if any) and gives false. Never throws.
bool StopBackground(const config::Paths& paths);

}  // namespace orvi::daemon
