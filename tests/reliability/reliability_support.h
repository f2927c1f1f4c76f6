#pragma once

// Helpers shared by the reliability suites: the route table as requests,
// a fingerprint of the stored state, and the soak settings.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/router.h"

namespace orvi::reliability {

// One registered route as a request that reaches it: each "{name}" filled
// with a record id that does not exist, a "{rest...}" with a file name.
struct RouteTarget {
  std::string pattern;
  std::string method;
  std::string path;
  std::size_t body_limit = 0;
  server::Access access = server::Access::Local;
};

std::vector<RouteTarget> RouteTargets(const server::Router& router);

bool IsMutation(std::string_view method);

// Every row of every table of the database file, read through a connection
// of its own, in a fixed order: equal texts mean equal stored state.
std::string DatabaseFingerprint(const std::string& db_path);

// "ok" when SQLite finds the file sound, else what it reports.
std::string IntegrityCheck(const std::string& db_path);

// The count `sql` gives in the database file, with `text` bound to its
// one parameter when it has one.
long long CountRows(const std::string& db_path, const std::string& sql,
                    const std::string& text = "");

// A soak setting from the environment (ORVI_SOAK_<name>), else `fallback`;
// `make soak` raises them.
int SoakSetting(const char* name, int fallback);

// The sockets among the entries of /proc/self/fd (connections, listeners:
// not the database files, whose read-only connections the store opens when
// it first needs them), and the entries of /proc/self/task.
std::size_t OpenSocketCount();
std::size_t ThreadCount();

}  // namespace orvi::reliability
