/*
 * Runs the tests' own SQL on the store's connection, holding its lock for the whole call.
 */
#include "store_fixture.h"

#include <SQLiteCpp/SQLiteCpp.h>

namespace orvi::store {

void StoreTest::Exec(const std::string& sql, const std::vector<std::string>& args) {
  auto conn = store_->Lock();
  // exec() accepts several statements in one string; the prepared form below is for a single one.
  if (args.empty()) {
    conn.db().exec(sql);
    return;
  }
  SQLite::Statement q(conn.db(), sql);
  // SQLite numbers parameters from 1.
  for (std::size_t i = 0; i < args.size(); ++i) q.bind(static_cast<int>(i + 1), args[i]);
  q.exec();
}

std::string StoreTest::Scalar(const std::string& sql, const std::vector<std::string>& args) {
  auto conn = store_->Lock();
  SQLite::Statement q(conn.db(), sql);
  for (std::size_t i = 0; i < args.size(); ++i) q.bind(static_cast<int>(i + 1), args[i]);
  if (!q.executeStep()) return "";
  return q.getColumn(0).getString();
}

}  // namespace orvi::store
