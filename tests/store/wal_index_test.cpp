/*
 * Checks that the WAL index header, read through a mapping, changes with commits and stays equal
 * across plain reads. The fixture makes a WAL database and maps its index while its own connection
 * stays open; the first test then compares copies of the header taken around SQL run on the same
 * file. The second test covers paths for which Map must return null.
 */
#include "store/wal_index.h"

#include <memory>
#include <optional>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "support/sqlite_shell.h"
#include "support/temp_home.h"

namespace orvi::store {
namespace {

class WalIndexTest : public ::testing::Test {
 protected:
  // A WAL database with a table, held open by a connection of the test's
  // own, as the store holds its own.
  void SetUp() override {
    db_ = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db_->exec("PRAGMA journal_mode = WAL; CREATE TABLE t(v INTEGER); INSERT INTO t VALUES(0);");
    // Map comes after the write: SQLite creates the index once a connection uses the database in
    // WAL mode, and removes it when the last one closes.
    wal_ = WalIndexHeader::Map(path_);
    ASSERT_NE(wal_, nullptr);
  }

  WalIndexHeader::Copy read() {
    const std::optional<WalIndexHeader::Copy> copy = wal_->Read();
    EXPECT_TRUE(copy.has_value());
    return copy.value_or(WalIndexHeader::Copy{});
  }

  // Order matters: path_ is built from dir_, and destruction runs backwards, so the mapping goes
  // before the connection.
  orvi::testing::TempDir dir_;
  std::string path_ = dir_.Sub("wal.db");
  std::unique_ptr<SQLite::Database> db_;
  std::unique_ptr<WalIndexHeader> wal_;
};

TEST_F(WalIndexTest, EveryCommitChangesTheHeaderAndAReadDoesNot) {
  const struct {
    const char* label;
    const char* sql;
  } commits[] = {
      {"an update", "UPDATE t SET v = v + 1;"},
      {"a second update", "UPDATE t SET v = v + 1;"},
      // The WAL starts over from its beginning after a full checkpoint.
      {"a write after the WAL was truncated",
       "PRAGMA wal_checkpoint(TRUNCATE); UPDATE t SET v = v + 1;"},
      {"a write after a restart", "PRAGMA wal_checkpoint(RESTART); INSERT INTO t VALUES(5);"},
  };
  for (const auto& c : commits) {
    SCOPED_TRACE(c.label);
    // Taken anew for each row, so a row is compared with the header the previous row left.
    const WalIndexHeader::Copy before = read();
    orvi::testing::WriteFromAnotherProcess(path_, "SELECT COUNT(*) FROM t;");
    db_->execAndGet("SELECT SUM(v) FROM t");
    EXPECT_EQ(read(), before);
    orvi::testing::WriteFromAnotherProcess(path_, c.sql);
    EXPECT_NE(read(), before);
  }
}

TEST_F(WalIndexTest, ADatabaseWithoutAnIndexIsNotMapped) {
  EXPECT_EQ(WalIndexHeader::Map(dir_.Sub("none.db")), nullptr);
  // This file exists and has a table, but keeps the default rollback journal, so there is no index
  // to map.
  SQLite::Database rollback(dir_.Sub("rollback.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  rollback.exec("CREATE TABLE t(v INTEGER)");
  EXPECT_EQ(WalIndexHeader::Map(dir_.Sub("rollback.db")), nullptr);
}

}  // namespace
}  // namespace orvi::store
