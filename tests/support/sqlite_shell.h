#pragma once

#include <string>

namespace orvi::testing {

// Runs `sql` on the database file in the sqlite3 shell: a process of its
// own with a connection of its own, as another program sharing the file
// would write. Returns once the shell has committed and ended. Throws
// std::runtime_error with the shell's message when it fails (scripts/setup
// installs the shell).
void WriteFromAnotherProcess(const std::string& db_path, const std::string& sql);

}  // namespace orvi::testing
