/*
 * Checks how database rows become records, and in places how those records are written as JSON.
 * Rows are inserted by plain SQL, which allows states such as NULL columns, broken JSON or
 * references to missing rows, and are then read with the matching row reader. The common rule is
 * that a damaged or absent value falls back to an empty value or a default, so one bad column does
 * not make a row unreadable. The last test compares ParseTextList with the general JSON parser.
 */
#include "store/rows.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/protect.h"
#include "store/records.h"
#include "store_fixture.h"

namespace orvi::store {
namespace {

// Reads the first row of a query with one of the row readers.
class RowsTest : public StoreTest {
 protected:
  // The tests read the first row of a table: without the starter board.
  void SetUp() override {
    StoreTest::SetUp();
    // Updates refer to tasks by id, so they are removed first.
    Exec("DELETE FROM task_updates; DELETE FROM tasks");
  }

  // Runs the query under the store's lock and returns what the reader makes of the first row. The
  // connection is declared before the statement, so the statement is destroyed while the lock is
  // still held. The reader's result must not refer to the statement, which is gone on return.
  // EXPECT_TRUE is used because ASSERT_TRUE does not work in a function that returns a value.
  template <class Read>
  auto First(const std::string& sql, Read read) {
    auto conn = store_->Lock();
    SQLite::Statement q(conn.db(), sql);
    EXPECT_TRUE(q.executeStep()) << sql;
    return read(q);
  }
};

TEST_F(RowsTest, TaskReadsNullAsEmptyAndABrokenDoneListAsEmpty) {
  // The done list holds valid JSON of the wrong kind, an object instead of an array.
  Exec(
      "INSERT INTO tasks(id, quad, sector, title, created_at, updated_at, project_id, due_date, "
      "done_items_json) VALUES('t_1', 'q1', 'S', 'T', 'c', 'u', NULL, NULL, '{\"a\":1}')");
  // SELECT * brings no joined columns such as project_name or update_count, so the reader has to
  // manage without them.
  Task t = First("SELECT * FROM tasks WHERE id = 't_1'", ReadTaskRow);
  EXPECT_EQ(t.ProjectID, "");
  EXPECT_EQ(t.DueDate, "");
  EXPECT_TRUE(t.DoneItems.empty());
  // An empty list is written as [] and not as null or left out.
  EXPECT_EQ(base::Dump(ToJson(t)["doneItems"]), "[]");
}

TEST_F(RowsTest, TaskOfAMissingProjectKeepsItsIdButNoNameOrColour) {
  // No project p_gone exists, so the left join gives NULL for its name and colour.
  Exec(
      "INSERT INTO tasks(id, quad, sector, title, created_at, updated_at, project_id) "
      "VALUES('t_1', 'q1', 'S', 'T', 'c', 'u', 'p_gone')");
  Task t = First(
      "SELECT t.*, p.name AS project_name, p.color AS project_color, "
      "(SELECT COUNT(*) FROM task_updates WHERE task_id = t.id) AS update_count "
      "FROM tasks t LEFT JOIN projects p ON p.id = t.project_id WHERE t.id = 't_1'",
      ReadTaskRow);
  base::Json j = ToJson(t);
  EXPECT_EQ(j["projectId"], "p_gone");
  EXPECT_FALSE(j.contains("projectName"));
  EXPECT_FALSE(j.contains("projectColor"));
  // A count of zero is still written, while the name, the colour and the updates are left out when
  // there are none.
  EXPECT_EQ(j["updateCount"], 0);
  EXPECT_FALSE(j.contains("latestUpdate"));
  EXPECT_FALSE(j.contains("updates"));
}

TEST_F(RowsTest, ProjectReadsNullColourAsTheDefault) {
  Exec(
      "INSERT INTO projects(id, name, slug, color, goal, created_at, updated_at) "
      "VALUES('p_1', 'N', NULL, NULL, NULL, 'c', 'u')");
  Project p = First("SELECT * FROM projects", ReadProjectRow);
  // A NULL colour gets a default, but a NULL slug or goal becomes an empty string.
  EXPECT_EQ(p.Color, "#22c55e");
  EXPECT_EQ(p.Slug, "");
  EXPECT_EQ(p.Goal, "");
}

TEST_F(RowsTest, MessageWithUnreadableActionsStillReads) {
  // Three ways for a list to be unusable: text that isn't JSON, NULL, and an array whose entry has
  // a number where the title should be text.
  Exec(
      "INSERT INTO assistant_messages(role, content, actions_json, used_tools_json, "
      "memory_suggestions_json, applied, undo_snapshot_json, created_at) "
      "VALUES('assistant', 'x', 'not json', NULL, '[{\"title\": 3}]', 1, '  ', 'c')");
  AssistantMessage m = First("SELECT * FROM assistant_messages", ReadAssistantMessageRow);
  EXPECT_TRUE(m.Actions.empty());
  EXPECT_TRUE(m.UsedTools.empty());
  EXPECT_TRUE(m.MemorySuggestions.empty());
  // Applied, but a blank snapshot leaves nothing to undo.
  EXPECT_FALSE(m.CanUndo);
  EXPECT_EQ(base::Dump(ToJson(m)["actions"]), "[]");
}

TEST_F(RowsTest, MessageCanBeUndoneOnlyWhenAppliedWithASnapshot) {
  // Any snapshot that isn't blank is enough for undo, even an empty object, as long as the message
  // was applied.
  Exec(
      "INSERT INTO assistant_messages(role, content, actions_json, applied, undo_snapshot_json, "
      "created_at) VALUES('assistant', 'x', '[{\"type\":\"create_task\",\"summary\":\"s\"}]', 1, "
      "'{}', 'c')");
  AssistantMessage m = First("SELECT * FROM assistant_messages", ReadAssistantMessageRow);
  ASSERT_EQ(m.Actions.size(), 1u);
  EXPECT_EQ(m.Actions[0].Type, "create_task");
  EXPECT_TRUE(m.CanUndo);
}

TEST_F(RowsTest, McpAppUnprotectsItsSecretsAndReadsBrokenJsonAsEmpty) {
  // The headers are an array where an object is needed and the tools are the reverse, so both read
  // as empty. The key and arguments are stored protected, the environment as plain JSON.
  Exec(
      "INSERT INTO mcp_apps(id, name, api_key, headers_json, args_json, env_json, tools_json, "
      "created_at, updated_at) VALUES(?, 'N', ?, '[1]', ?, ?, '{}', 'c', 'u')",
      {"pms", platform::Protect("secret-key"), platform::Protect(R"(["-s", "x"])"),
       R"({"TOKEN": "t"})"});
  MCPApp a = First("SELECT * FROM mcp_apps", ReadMCPAppRow);
  EXPECT_EQ(a.APIKey, "secret-key");
  EXPECT_TRUE(a.APIKeySet);
  EXPECT_TRUE(a.Headers.empty());
  EXPECT_EQ(a.Args, (std::vector<std::string>{"-s", "x"}));
  // Written before protection: read as it stands.
  EXPECT_EQ(a.Env, (std::map<std::string, std::string>{{"TOKEN", "t"}}));
  EXPECT_TRUE(a.Tools.empty());
  EXPECT_EQ(a.LastStatus, "unknown");
}

TEST_F(RowsTest, McpAppWithoutHeadersOrEnvironmentWritesNeither) {
  // Absent headers and environment are left out of the JSON, while the argument and tool lists are
  // written as [].
  Exec("INSERT INTO mcp_apps(id, name, created_at, updated_at) VALUES('a', 'A', 'c', 'u')");
  base::Json j = ToJson(First("SELECT * FROM mcp_apps", ReadMCPAppRow));
  EXPECT_FALSE(j.contains("headers"));
  EXPECT_FALSE(j.contains("env"));
  EXPECT_EQ(base::Dump(j["args"]), "[]");
  EXPECT_EQ(base::Dump(j["tools"]), "[]");
}

TEST_F(RowsTest, ReviewWithUnreadableMetricsReadsZeros) {
  Exec(
      "INSERT INTO reviews(period_type, period_key, title, content, metrics_json, created_at, "
      "updated_at) VALUES('daily', '2026-03-01', 't', 'c', 'oops', 'c', 'u')");
  PeriodicReview r = First("SELECT * FROM reviews", ReadReviewRow);
  // The value-initialised struct holds the zeros that unreadable metrics must give.
  EXPECT_EQ(r.Metrics, ReviewMetrics{});
  EXPECT_EQ(r.Engine, "manual");
}

TEST_F(RowsTest, JobRunAndDigestReadTheirLists) {
  // The text null is valid JSON but not a list, so it must read as an empty one.
  Exec(
      "INSERT INTO project_job_runs(job_id, project_id, used_tools_json, started_at) "
      "VALUES('job_1', 'p_1', 'null', 's')");
  Exec(
      "INSERT INTO material_digests(rel_path, key_points_json, created_at, updated_at) "
      "VALUES('a.md', '[\"k1\", \"k2\"]', 'c', 'u')");
  ProjectJobRun run = First(
      "SELECT r.*, j.name AS job_name FROM project_job_runs r "
      "LEFT JOIN project_jobs j ON j.id = r.job_id",
      ReadProjectJobRunRow);
  EXPECT_EQ(run.Trigger, "manual");
  // No job job_1 exists, so the left join gives a NULL name, which reads as empty.
  EXPECT_EQ(run.JobName, "");
  EXPECT_EQ(base::Dump(ToJson(run)["usedTools"]), "[]");
  MaterialDigest d = First("SELECT * FROM material_digests", ReadMaterialDigestRow);
  EXPECT_EQ(d.KeyPoints, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(d.Source, "web");
}

TEST_F(RowsTest, MountExistsFollowsTheFolder) {
  const std::string folder = home_.root() + "/material";
  std::filesystem::create_directories(folder);
  Exec("INSERT INTO mounts(alias, path, created_at) VALUES('m', ?, 'c')", {folder});
  // Exists is worked out when the row is read. The same row gives true now and false once the
  // folder is removed, without any write to the table.
  EXPECT_TRUE(First("SELECT * FROM mounts", ReadMountRow).Exists);
  std::filesystem::remove(folder);
  Mount m = First("SELECT * FROM mounts", ReadMountRow);
  EXPECT_FALSE(m.Exists);
  EXPECT_TRUE(m.Enabled);
}

// The expected result is not written out but taken from the general parser, so the two must agree
// on every case. The cases include brackets and commas inside strings, escapes, raw control bytes,
// broken UTF-8, misplaced commas and values that aren't lists of text.
TEST(TextListTest, ReadsWhatTheJsonParserReads) {
  // The plain form the store writes, and every way of leaving it.
  const std::vector<std::string> cases = {
      "[]",
      "[\"\"]",
      "[\"提纲\",\"初稿\"]",
      "[\"a]b\",\"c,d\"]",
      "[\"\x7f\"]",
      "[ \"a\" ]",
      "[\"a\",]",
      "[,\"a\"]",
      "[\"a\"\"b\"]",
      "[\"a\"]]",
      "[\"a\\nb\"]",
      "[\"a\\u4e2d\"]",
      "[\"a\x01\"]",
      "[\"\xE4\xB8\"]",
      "[\"\xED\xA0\x80\"]",
      "[1,2]",
      "[\"a\",1]",
      "[[\"a\"]]",
      "{\"a\":1}",
      "\"a\"",
      "",
      "[",
      "]",
      "[\"a\"",
      "null",
  };
  for (const std::string& stored : cases) {
    // PrintToString escapes control bytes and invalid UTF-8, so the trace stays readable for those
    // cases.
    SCOPED_TRACE(::testing::PrintToString(stored));
    // Stays empty when the text does not parse, and becomes empty too when it parses but isn't a
    // list of strings.
    std::vector<std::string> want;
    if (std::optional<base::Json> parsed = base::TryParse(stored)) {
      want = base::StringList(*parsed).value_or(std::vector<std::string>{});
    }
    EXPECT_EQ(ParseTextList(stored), want);
  }
}

}  // namespace
}  // namespace orvi::store
