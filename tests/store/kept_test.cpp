/*
 * Checks that values the store keeps between reads are never served stale, whether the change
 * comes from another process, the store's own connection or an open transaction. Two numbers are
 * tested along the way: the change stamp, which grows with a commit, and the board version, which
 * moves with tasks, their updates and projects. Most tests read first so that a value is kept,
 * then write, then read again. Without that first read there would be nothing stale to catch.
 */
#include "store/kept.h"

#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "store/mcp_apps.h"
#include "store/mounts_store.h"
#include "store/projects.h"
#include "store/records.h"
#include "store/sectors.h"
#include "store/settings.h"
#include "store/tasks.h"
#include "store_fixture.h"
#include "support/sqlite_shell.h"

namespace orvi::store {
namespace {

// The reads the store keeps between changes, each as the JSON a reader sees.
base::Json keptReads(Store& store) {
  base::Json all = base::Json::object();
  all["stats"] = ToJson(GetStats(store));
  base::Json projects = base::Json::array();
  for (const Project& p : ListProjects(store, "all")) projects.push_back(ToJson(p));
  all["projects"] = projects;
  all["bot_name"] = GetSettings(store).at("bot_name");
  all["sectors"] = GetSectors(store);
  // Counts are enough for mounts and apps, because the cases that touch them only add a row.
  all["mounts"] = ListMounts(store).size();
  all["apps"] = ListMCPApps(store).size();
  return all;
}

using KeptTest = StoreTest;

TEST_F(KeptTest, EveryKeptReadSeesACommitOfAnotherProcess) {
  const struct {
    const char* label;
    const char* sql;
    // Gets the reads from both sides of the write, so a case can expect a difference instead of a
    // total that depends on the rows the store starts with.
    std::function<void(const base::Json& before, const base::Json& after)> expect;
  } cases[] = {
      {"a new task is counted",
       "INSERT INTO tasks(id, quad, sector, title, status, project_id, created_at, updated_at) "
       "VALUES('t_other', 'q1', 'S', 'T', 'blocked', 'p_1', 'c', 'u');",
       [](const base::Json& before, const base::Json& after) {
         EXPECT_EQ(after["stats"]["total"], before["stats"]["total"].get<int>() + 1);
         EXPECT_EQ(after["stats"]["blocked"], before["stats"]["blocked"].get<int>() + 1);
         EXPECT_EQ(after["projects"].at(0)["totalTasks"], 1);
       }},
      {"a renamed project", "UPDATE projects SET name = 'Renamed elsewhere';",
       [](const base::Json&, const base::Json& after) {
         EXPECT_EQ(after["projects"].at(0)["name"], "Renamed elsewhere");
       }},
      {"a changed setting", "UPDATE settings SET value = 'Elsewhere' WHERE key = 'bot_name';",
       [](const base::Json&, const base::Json& after) {
         EXPECT_EQ(after["bot_name"], "Elsewhere");
       }},
      {"changed sectors",
       "INSERT OR REPLACE INTO settings(key, value) VALUES('custom_sectors', '[\"X\",\"Y\"]');",
       [](const base::Json&, const base::Json& after) {
         EXPECT_EQ(after["sectors"], base::Json::array({"X", "Y"}));
       }},
      {"a new mount",
       "INSERT INTO mounts(alias, path, description, enabled, created_at) "
       "VALUES('other', '/nowhere', '', 1, 'c');",
       [](const base::Json& before, const base::Json& after) {
         EXPECT_EQ(after["mounts"], before["mounts"].get<int>() + 1);
       }},
      {"a new MCP app",
       "INSERT INTO mcp_apps(id, name, transport, command, created_at, updated_at) "
       "VALUES('other', 'Other', 'stdio', 'x', 'c', 'u');",
       [](const base::Json& before, const base::Json& after) {
         EXPECT_EQ(after["apps"], before["apps"].get<int>() + 1);
       }},
  };
  // The cases need a project to rename and to count tasks in. Its generated id is replaced by p_1
  // because the SQL of the first case names that id.
  Project project;
  project.Name = "Launch";
  project.ID = CreateProject(*store_, project).ID;
  Exec("UPDATE projects SET id = 'p_1'");
  // The cases share one store and their writes pile up, which is why before is read afresh in each
  // round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Read twice, so that the second read is the kept one.
    keptReads(*store_);
    const base::Json before = keptReads(*store_);
    // This write does not pass through the store's connections, so the store can learn of it only
    // from the database files.
    testing::WriteFromAnotherProcess(db_path_, c.sql);
    c.expect(before, keptReads(*store_));
  }
}

// Between commits a look takes the stamp from the WAL index's header alone;
// each of these commits changes it, the last ones after the WAL has started
// over from its beginning.
TEST_F(KeptTest, AKeptReadFollowsOutsideCommitsThroughCheckpoints) {
  // TRUNCATE cuts the WAL to zero length and RESTART makes the next writer begin again at its
  // start. The WAL can then be as long as it was at an earlier look, so its length alone would not
  // show that something changed.
  const char* const writes[] = {
      "UPDATE settings SET value = 'One' WHERE key = 'bot_name';",
      "UPDATE settings SET value = 'Two' WHERE key = 'bot_name';",
      "PRAGMA wal_checkpoint(TRUNCATE); UPDATE settings SET value = 'Three' WHERE key = "
      "'bot_name';",
      "PRAGMA wal_checkpoint(RESTART); UPDATE settings SET value = 'Four' WHERE key = "
      "'bot_name';",
  };
  const char* const names[] = {"One", "Two", "Three", "Four"};
  for (std::size_t i = 0; i < std::size(writes); ++i) {
    SCOPED_TRACE(names[i]);
    // Repeated reads bring the store to the point where it answers from the kept value, which is
    // the state the outside commit has to break.
    for (int read = 0; read < 3; ++read) GetSettings(*store_);
    testing::WriteFromAnotherProcess(db_path_, writes[i]);
    EXPECT_EQ(GetSettings(*store_).at("bot_name"), names[i]);
  }
}

TEST_F(KeptTest, TheBoardVersionChangesWithTheBoardAlone) {
  Exec(
      "INSERT INTO tasks(id, quad, sector, title, status, created_at, updated_at) "
      "VALUES('t_1', 'q1', 'S', 'T', 'open', 'c', 'u')");
  // The order matters: rows are inserted before they are updated, and deleted last. A statement
  // that matched no row would change nothing and leave its expectation without meaning.
  const struct {
    const char* sql;
    bool changes;
  } writes[] = {
      {"UPDATE tasks SET title = 'U' WHERE id = 't_1'", true},
      {"INSERT INTO task_updates(task_id, content, created_at) VALUES('t_1', 'x', 'c')", true},
      {"UPDATE task_updates SET content = 'y'", true},
      {"DELETE FROM task_updates", true},
      {"INSERT INTO projects(id, name, created_at, updated_at) VALUES('p_1', 'P', 'c', 'u')", true},
      {"UPDATE projects SET name = 'Q'", true},
      {"DELETE FROM projects", true},
      {"DELETE FROM tasks", true},
      {"UPDATE settings SET value = 'Other' WHERE key = 'bot_name'", false},
      {"INSERT INTO assistant_messages(role, content, created_at) VALUES('user', 'hi', 'c')",
       false},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.sql);
    const std::optional<std::int64_t> before = store_->BoardVersion();
    ASSERT_TRUE(before.has_value());
    testing::WriteFromAnotherProcess(db_path_, std::string(w.sql) + ";");
    // The false cases count as much as the true ones: a setting or a chat message must not throw
    // away values kept for the board.
    EXPECT_EQ(store_->BoardVersion() != before, w.changes);
  }
  // Must stay open for the next check. Inside a transaction there is no version, so a value
  // computed from uncommitted rows cannot be filed under a number that outlives a rollback.
  auto txn = store_->Begin();
  EXPECT_EQ(store_->BoardVersion(), std::nullopt);
}

TEST(KeptOnBoardTest, AValueOfAnotherVersionIsLetGoWhenLookedFor) {
  KeptOnBoard<std::string> kept;
  auto value = std::make_shared<const std::string>("board one");
  // Watches the value without owning it. Once value has been moved into kept, expiry shows that
  // kept has let go.
  const std::weak_ptr<const std::string> watched = value;
  kept.Keep(1, std::move(value));
  EXPECT_EQ(kept.Find(std::nullopt), nullptr);  // no version: nothing found, nothing let go
  // The result is deliberately not stored in a variable, since an owner left here would keep the
  // value alive past the release checked below.
  ASSERT_NE(kept.Find(1), nullptr);
  EXPECT_FALSE(watched.expired());
  // A look for another version is a miss that also frees the old value, so after it even version 1
  // finds nothing.
  EXPECT_EQ(kept.Find(2), nullptr);
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(kept.Find(1), nullptr);
}

TEST_F(KeptTest, AStatementOnTheStoresOwnConnectionIsSeen) {
  // Fills the kept value, so that the next call can be answered from it.
  GetStats(*store_);
  const std::int64_t before = GetStats(*store_).Total;
  Exec("DELETE FROM tasks WHERE id = (SELECT MIN(id) FROM tasks)");
  EXPECT_EQ(GetStats(*store_).Total, before - 1);
}

TEST_F(KeptTest, InsideAStampScopeTheThreadsOwnWritesAreSeen) {
  // Held until the end of the test, so both writes and all three reads fall inside one scope. One
  // write goes through a store function and the other is a plain statement; each must show in the
  // read that follows it.
  const Store::StampScope one_look(*store_);
  const std::int64_t before = GetStats(*store_).Total;
  Task task;
  task.Title = "Written inside the scope";
  CreateTask(*store_, "manual", "", task);
  EXPECT_EQ(GetStats(*store_).Total, before + 1);
  Exec("DELETE FROM tasks WHERE title = 'Written inside the scope'");
  EXPECT_EQ(GetStats(*store_).Total, before);
}

TEST_F(KeptTest, ATransactionSeesItsOwnChangesAndARollbackLeavesNothingKept) {
  GetStats(*store_);
  const std::int64_t before = GetStats(*store_).Total;
  {
    auto txn = store_->Begin();
    txn.db().exec(
        "INSERT INTO tasks(id, quad, sector, title, status, created_at, updated_at) "
        "VALUES('t_uncommitted', 'q1', 'S', 'T', 'open', 'c', 'u')");
    // The uncommitted row must be counted; the total kept before the transaction would be one too
    // low.
    EXPECT_EQ(GetStats(*store_).Total, before + 1);
    // Rolled back here.
  }
  // Had the total read inside the transaction been kept, this would still give before + 1.
  EXPECT_EQ(GetStats(*store_).Total, before);
}

// Each thread looks through a reader of its own choosing; once every reader
// has looked, threads agree on the stamp until the next commit, so that a
// count begun at start serves the first requests.
TEST_F(KeptTest, OnceTheStampReaderIsOpenThreadsAgreeUntilACommit) {
  store_->OpenStampReader();
  // Each call looks from a new thread, so nothing held per thread carries over. The join makes
  // sure stamp is written before it is returned.
  const auto stampOnNewThread = [&] {
    std::optional<std::int64_t> stamp;
    std::thread([&] { stamp = store_->ChangeStamp(); }).join();
    return stamp;
  };
  const std::optional<std::int64_t> first = stampOnNewThread();
  ASSERT_TRUE(first.has_value());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(stampOnNewThread(), first);
  Exec("UPDATE settings SET value = 'Moved' WHERE key = 'bot_name'");
  // After a commit the stamp has to grow, not merely differ.
  EXPECT_GT(stampOnNewThread().value_or(0), *first);
}

}  // namespace
}  // namespace orvi::store
