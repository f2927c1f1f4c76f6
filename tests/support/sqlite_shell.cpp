/*
 * Feeds the SQL to a sqlite3 child on its standard input, with a wait of up to 5 seconds for
 * locks; -bail turns the first failing statement into a non-zero exit.
 */
#include "support/sqlite_shell.h"

#include <stdexcept>

#include "support/run_program.h"

namespace orvi::testing {

void WriteFromAnotherProcess(const std::string& db_path, const std::string& sql) {
  RunOptions options;
  options.stdin_text = sql;
  const ProgramResult result =
      RunProgram({"sqlite3", "-bail", "-cmd", ".timeout 5000", db_path}, options);
  // A shell ended by a signal lands here too, with status -1.
  if (result.exit_status != 0) {
    throw std::runtime_error("sqlite3 failed: " + result.err);
  }
}

}  // namespace orvi::testing
