/*
 * Turns the router's table into concrete request paths, and reads the database file, the
 * environment and /proc so that a suite can compare the state before and after load. The database
 * helpers each open their own connection, so they see only what has been committed. The socket and
 * thread counts describe the calling process, so they cover a server only when it runs inside the
 * test itself.
 */
#include "reliability_support.h"

#include <cstdlib>
#include <filesystem>

#include <SQLiteCpp/SQLiteCpp.h>

namespace orvi::reliability {

std::vector<RouteTarget> RouteTargets(const server::Router& router) {
  std::vector<RouteTarget> out;
  for (const server::Route& route : router.Routes()) {
    RouteTarget target;
    target.pattern = route.pattern.text;
    target.method = route.pattern.method;
    target.body_limit = route.options.body_limit;
    target.access = route.options.access;
    for (const server::PatternSegment& segment : route.pattern.segments) {
      // Literal "files", then a wildcard, then a rest segment give "/files/987654321/absent.txt".
      switch (segment.kind) {
        case server::PatternSegment::Kind::Literal:
          target.path += "/" + segment.text;
          break;
        case server::PatternSegment::Kind::Wildcard:
          target.path += "/987654321";
          break;
        case server::PatternSegment::Kind::Rest:
          target.path += "/absent.txt";
          break;
      }
    }
    // The root pattern may have no segments, and a request target still needs its slash.
    if (target.path.empty()) target.path = "/";
    out.push_back(std::move(target));
  }
  return out;
}

bool IsMutation(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::string DatabaseFingerprint(const std::string& db_path) {
  // Without OPEN_CREATE a missing file throws instead of becoming a new, empty database.
  SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
  std::vector<std::string> tables;
  SQLite::Statement list(db,
                         "SELECT name FROM sqlite_schema WHERE type = 'table' "
                         "AND name NOT LIKE 'sqlite_%' ORDER BY name");
  while (list.executeStep()) tables.push_back(list.getColumn(0).getString());
  std::string out;
  for (const std::string& table : tables) {
    out += "[" + table + "]\n";
    // Table names come from the schema itself, quoted as identifiers.
    SQLite::Statement rows(db, "SELECT * FROM \"" + table + "\" ORDER BY 1");
    while (rows.executeStep()) {
      for (int i = 0; i < rows.getColumnCount(); ++i) {
        out += rows.getColumn(i).getString();
        // The separator keeps column borders visible: "ab","c" and "a","bc" would otherwise read
        // the same.
        out += '\x1f';
      }
      out += '\n';
    }
  }
  return out;
}

std::string IntegrityCheck(const std::string& db_path) {
  SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
  SQLite::Statement check(db, "PRAGMA integrity_check");
  std::string out;
  // SQLite gives a single "ok" row or one row per problem, joined here with newlines.
  while (check.executeStep()) {
    if (!out.empty()) out += "\n";
    out += check.getColumn(0).getString();
  }
  return out;
}

long long CountRows(const std::string& db_path, const std::string& sql, const std::string& text) {
  SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
  // Waits up to five seconds for a lock held by a running service instead of failing at once.
  db.setBusyTimeout(5000);
  SQLite::Statement query(db, sql);
  if (query.getBindParameterCount() > 0) query.bind(1, text);
  // `sql` has to yield a row, as a COUNT does: reading a column without one throws.
  query.executeStep();
  return query.getColumn(0).getInt64();
}

int SoakSetting(const char* name, int fallback) {
  const char* value = std::getenv((std::string("ORVI_SOAK_") + name).c_str());
  // An empty variable counts as unset, while text without a leading number gives 0, not the
  // fallback.
  if (value == nullptr || *value == '\0') return fallback;
  return std::atoi(value);
}

namespace {
std::size_t countEntries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
}  // namespace

std::size_t OpenSocketCount() {
  std::size_t n = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // An entry closed while the folder is read has no target any more.
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // A socket's link reads like "socket:[12345]"; the descriptor this loop itself holds is a
    // directory and is not counted.
    if (!error && target.starts_with("socket:")) ++n;
  }
  return n;
}
std::size_t ThreadCount() {
  return countEntries("/proc/self/task");
}

}  // namespace orvi::reliability
