/*
 * Checks the task board: creating, changing, listing and deleting tasks, the log written beside
 * them, and the reminders, projects and statistics tied to them. The fixture empties the tables
 * and stops the clock; a test then builds its own board, moves the clock, acts, and compares
 * stamps exactly. States that the public calls do not produce, such as a missing log table or a
 * NULL column, are made with SQL. The clock is set outside the store, so it has to be handed back
 * after each test.
 */
#include "store/tasks.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "base/time.h"
#include "store/errors.h"
#include "store/projects.h"
#include "store/reminders.h"
#include "store/sectors.h"
#include "store/source_links.h"
#include "store_fixture.h"

// Cases name only the fields they set; the language value-initialises the
// rest, which GCC reports all the same.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvi::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// A board of the test's own, whatever starter data a new database gets, and
// a clock the test sets.
class TaskBoardTest : public StoreTest {
 protected:
  // The base SetUp comes first because it opens the store that Exec works on. Opening also adds
  // the starter data, so the tables are emptied afterwards.
  void SetUp() override {
    StoreTest::SetUp();
    Exec(
        "DELETE FROM task_updates; DELETE FROM tasks; DELETE FROM memories; "
        "DELETE FROM reminders; DELETE FROM projects");
    SetClock("2026-03-01T08:00:00Z");
  }
  // Gives the real clock back. It runs even when an ASSERT has ended the test, so later tests in
  // the process do not inherit a stopped clock.
  void TearDown() override { base::SetNowForTest(std::nullopt); }

  // value() throws on a stamp that cannot be parsed, so a typo fails the test and does not set a
  // wrong time.
  static void SetClock(const std::string& stamp) {
    base::SetNowForTest(base::ParseRFC3339(stamp).value());
  }

  // Goes through CreateTask, so a task made here already has a "created" log entry. An empty
  // status leaves the choice to CreateTask, which gives "frozen" in q4 and "open" elsewhere.
  Task Make(const std::string& title, const std::string& quad = "q2",
            const std::string& status = "", const std::string& sector = "") {
    Task t;
    t.Title = title;
    t.Quad = quad;
    t.Status = status;
    t.Sector = sector;
    return CreateTask(*store_, "", "", t);
  }

  Project MakeProject(const std::string& name, const std::string& sector = "") {
    Project p;
    p.Name = name;
    p.Sector = sector;
    return CreateProject(*store_, p);
  }

  // Keeps the order of the list, so the caller's matcher decides whether order counts.
  static std::vector<std::string> Titles(const std::vector<Task>& tasks) {
    std::vector<std::string> titles;
    for (const auto& t : tasks) titles.push_back(t.Title);
    return titles;
  }

  // The task's log, oldest first.
  std::vector<TaskUpdate> Log(const std::string& id) {
    // GetTask returns the newest entry first. Turning the list round lets tests name the entries
    // in the order in which they were written.
    std::vector<TaskUpdate> log = GetTask(*store_, id).value().Updates;
    std::reverse(log.begin(), log.end());
    return log;
  }

  static std::vector<std::string> Types(const std::vector<TaskUpdate>& log) {
    std::vector<std::string> types;
    for (const auto& u : log) types.push_back(u.UpdateType);
    return types;
  }

  // The status can be given directly, so a fired reminder needs no waiting. An empty task id makes
  // a reminder that belongs to no task.
  Reminder MakeReminder(const std::string& task_id, const std::string& at,
                        const std::string& status = "pending") {
    Reminder r;
    r.TaskID = task_id;
    r.Title = "提醒";
    r.RemindAt = at;
    r.Status = status;
    return CreateReminder(*store_, r);
  }

  // "status | remind_at | fired_at" of a reminder.
  std::string ReminderState(std::int64_t id) {
    // One string lets a single comparison cover all three columns. With an empty fired_at it ends
    // in the separator, as in "pending | 2026-03-07 09:00 | ".
    return Scalar(
        "SELECT status || ' | ' || remind_at || ' | ' || fired_at FROM reminders WHERE id = ?",
        {std::to_string(id)});
  }
};

TEST_F(TaskBoardTest, FiltersSelectTheirTasksAndIgnoreValuesOutsideTheirSets) {
  const std::string project = MakeProject("Apollo").ID;
  Make("urgent", "q1", "blocked", "工作");
  Make("weekly report", "q2", "in_progress", "工作");
  {
    // This task holds the texts that the query cases look for in the owner, the note, the done
    // items and the project's name. Each text occurs in one field, so a hit proves that this field
    // is searched.
    Task t;
    t.Title = "in project";
    t.Quad = "q3";
    t.ProjectID = project;
    t.Owner = "Lina";
    t.Note = "budget review";
    t.DoneItems = {"kick-off held"};
    CreateTask(*store_, "", "", t);
  }
  Make("finished", "q2", "done", "生活");
  // Gets the status "frozen" from its quadrant, which the cases for one status and for active
  // tasks rely on.
  Make("parked", "q4");

  const std::vector<std::string> every = {"urgent", "weekly report", "in project", "finished",
                                          "parked"};
  // Quadrants and statuses outside their fixed sets are ignored, so the full board comes back. A
  // project is an open value: "Apollo" is compared with ids, matches none, and gives an empty
  // list, while the same word as a query finds the task by the project's name.
  const struct {
    const char* label;
    TaskFilter filter;
    std::vector<std::string> want;
  } cases[] = {
      {"no filter", {}, every},
      {"quadrant", {.Quad = "q1"}, {"urgent"}},
      {"a quadrant in upper case is ignored", {.Quad = "Q1"}, every},
      {"an unknown quadrant is ignored", {.Quad = "q5"}, every},
      {"sector, exactly", {.Sector = "工作"}, {"urgent", "weekly report"}},
      {"sector all", {.Sector = "all"}, every},
      {"project none", {.Project = "none"}, {"urgent", "weekly report", "finished", "parked"}},
      {"project by id", {.Project = project}, {"in project"}},
      {"a project name is no id", {.Project = "Apollo"}, {}},
      {"active is everything but done",
       {.Status = "active"},
       {"urgent", "weekly report", "in project", "parked"}},
      {"one status", {.Status = "frozen"}, {"parked"}},
      {"an unknown status is ignored", {.Status = "finished"}, every},
      {"a query of blanks is no filter", {.Query = " \u3000 "}, every},
      {"query in the title, ASCII case ignored", {.Query = "REPORT"}, {"weekly report"}},
      {"query in the owner", {.Query = "lina"}, {"in project"}},
      {"query in the note", {.Query = "budget"}, {"in project"}},
      {"query in the sector", {.Query = "生活"}, {"finished"}},
      {"query in the done items", {.Query = "kick-off"}, {"in project"}},
      {"query in the project's name", {.Query = "apollo"}, {"in project"}},
      {"conditions are joined by and", {.Sector = "工作", .Status = "blocked"}, {"urgent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The order has a test of its own, so the titles are compared here in any order.
    EXPECT_THAT(Titles(ListTasks(*store_, c.filter)), UnorderedElementsAreArray(c.want));
  }
}

TEST_F(TaskBoardTest, BoardOrderIsStatusThenPriorityThenLatestChange) {
  // One clock for all: equal priorities, so the later change comes first.
  Make("done", "q1", "done");
  // The statuses are created out of board order, so an order by creation would not pass.
  Make("frozen", "q1", "frozen");
  Make("open, changed earlier", "q1", "open");
  Make("open, changed later", "q1", "open");
  Make("in progress", "q1", "in_progress");
  Make("blocked", "q1", "blocked");
  SetClock("2026-03-01T09:00:00Z");
  std::string later = ListTasks(*store_, {.Query = "changed later"}).at(0).ID;
  // A change of the note moves the change time to 09:00 but keeps the priority, so the time alone
  // decides between the two open tasks.
  UpdateTask(*store_, later, "", "", {.Note = std::string("touched")});

  EXPECT_THAT(Titles(ListTasks(*store_)),
              ElementsAre("blocked", "in progress", "open, changed later", "open, changed earlier",
                          "frozen", "done"));

  // A smaller priority sorts first whatever the change time.
  Exec("UPDATE tasks SET priority = -1 WHERE title = 'open, changed earlier'");
  // The priority comes from the clock in milliseconds modulo 100000, which is 0 at 08:00. -1 is
  // therefore smaller and wins over the later change.
  EXPECT_EQ(ListTasks(*store_, {.Status = "open"}).at(0).Title, "open, changed earlier");
}

TEST_F(TaskBoardTest, ListedTasksCarryTheirLogCountAndNewestEntry) {
  Task with_log = Make("with log");
  // Adds one entry to the "created" one, which gives the count of 2 below.
  UpdateTask(*store_, with_log.ID, "voice", "我的原话", {.ProgressNote = "first step"});
  // Inserted by SQL, because CreateTask would write a log entry with the task.
  Exec(
      "INSERT INTO tasks(id, quad, sector, title, created_at, updated_at) "
      "VALUES('bare', 'q2', '工作', 'without log', '2026-01-01T00:00:00Z', "
      "'2026-01-01T00:00:00Z')");

  std::vector<Task> tasks = ListTasks(*store_);
  ASSERT_EQ(tasks.size(), 2u);
  // The two are told apart by id, so the test does not depend on the board order.
  const Task& logged = tasks[0].ID == with_log.ID ? tasks[0] : tasks[1];
  const Task& bare = tasks[0].ID == with_log.ID ? tasks[1] : tasks[0];

  EXPECT_EQ(logged.UpdateCount, 2);
  ASSERT_TRUE(logged.LatestUpdate.has_value());
  EXPECT_EQ(logged.LatestUpdate->UpdateType, "progress");
  EXPECT_EQ(logged.LatestUpdate->Content, "first step");
  EXPECT_EQ(logged.LatestUpdate->Source, "voice");
  EXPECT_EQ(logged.LatestUpdate->TaskID, with_log.ID);
  EXPECT_EQ(logged.LatestUpdate->RawInput, "") << "lists carry no raw input";
  // A list carries the count and the newest entry; the full log comes with GetTask.
  EXPECT_THAT(logged.Updates, IsEmpty());

  EXPECT_EQ(bare.UpdateCount, 0);
  EXPECT_FALSE(bare.LatestUpdate.has_value());

  // The same holds for a filtered list.
  std::vector<Task> filtered = ListTasks(*store_, {.Query = "with log"});
  // "without log" does not contain "with log", because "out" stands in between, so one task is
  // left.
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0].UpdateCount, 2);
}

TEST_F(TaskBoardTest, AnUnreadableLogLeavesTheListWithoutCountsOrNewestEntries) {
  const Task task = Make("logged");
  // Takes the log table away, so that reading the log fails while the tasks stay readable.
  Exec("ALTER TABLE task_updates RENAME TO task_updates_away");

  const std::vector<Task> tasks = ListTasks(*store_);
  // The name is put back before an assertion can end the test.
  Exec("ALTER TABLE task_updates_away RENAME TO task_updates");

  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].ID, task.ID);
  // The failed read of the log costs the count and the newest entry, not the list itself.
  EXPECT_EQ(tasks[0].UpdateCount, 0);
  EXPECT_FALSE(tasks[0].LatestUpdate.has_value());
}

// What an outline shows of a task, or "left out <id>".
std::string OutlineOf(const Task& t) {
  // Joins the shown fields into one line, so two outlines can be compared as plain strings and a
  // difference is easy to read.
  std::string line = t.ID + " | " + t.Quad + " | " + t.Sector + " | " + t.Title + " | " + t.Owner +
                     " | " + t.Due + " | " + t.DueDate + " | " + t.Status + " | " + t.Note + " |";
  for (const std::string& item : t.DoneItems) line += " " + item;
  return line + " | " + t.ProjectName + " | " +
         (t.LatestUpdate ? t.LatestUpdate->Content : "<none>");
}

// Both callbacks append to the same list, so the result also shows where the left-out tasks stand
// among the shown ones. The stamps and links are joined and compared with "" to check in one step
// that they were not read.
std::vector<std::string> Outline(Store& store, std::size_t done_shown) {
  std::vector<std::string> seen;
  ForEachTaskOutline(
      store, done_shown,
      [&](Task& t) {
        // Nothing beyond what a short line shows is read.
        EXPECT_EQ(t.CreatedAt + t.UpdatedAt + t.CompletedAt + t.SourceLink + t.ProjectID, "");
        EXPECT_EQ(t.UpdateCount, 0);
        seen.push_back(OutlineOf(t));
      },
      [&](std::string_view id) { seen.push_back("left out " + std::string(id)); });
  return seen;
}

// The outline as it should be: the list, with the done tasks after the
// first `done_shown` by their ids alone.
std::vector<std::string> OutlineFromList(Store& store, std::size_t done_shown) {
  std::vector<std::string> want;
  std::size_t done = 0;
  for (const Task& t : ListTasks(store)) {
    // The counter moves for done tasks alone, because && stops at the first false part. With
    // done_shown = 2 the first two done tasks yield 0 and 1 and are shown; the third yields 2 and
    // is left out.
    if (t.Status == "done" && done++ >= done_shown) {
      want.push_back("left out " + t.ID);
    } else {
      want.push_back(OutlineOf(t));
    }
  }
  return want;
}

TEST_F(TaskBoardTest, TheOutlineShowsTheListButTheDoneTasksAfterTheFirstOnes) {
  const Project apollo = MakeProject("Apollo");
  // Fills the fields that the outline prints, so a column that is not read or is swapped shows up
  // in the comparison.
  const Task planned = CreateTask(*store_, "", "",
                                  {.Quad = "q1",
                                   .ProjectID = apollo.ID,
                                   .Title = "plan",
                                   .Owner = "Mia",
                                   .Due = "周五",
                                   .DueDate = "2026-03-06",
                                   .Status = "in_progress",
                                   .Note = "先看预算",
                                   .DoneItems = {"提纲", "初稿"}});
  UpdateTask(*store_, planned.ID, "", "", {.ProgressNote = "过了一半"});
  Make("blocked", "q3", "blocked");
  Make("frozen", "q4", "frozen");
  Make("open", "q2", "open");
  // Five done tasks, each changed later than the one before, one of them
  // ahead of the rest by its priority.
  for (int i = 0; i < 5; ++i) {
    // At a full hour the clock in milliseconds is a multiple of 100000, so all five tasks get
    // priority 0 and their order rests on the change time.
    SetClock("2026-03-01T0" + std::to_string(i + 1) + ":00:00Z");
    const Task done = Make("done " + std::to_string(i), "q2", "done");
    UpdateTask(*store_, done.ID, "", "", {.ProgressNote = "收尾 " + std::to_string(i)});
  }
  // Makes the order of the done tasks 1, 4, 3, 2, 0: first the one with the smaller priority, then
  // the latest change. With two shown, "done 1" and "done 4" appear in full.
  Exec("UPDATE tasks SET priority = -1 WHERE title = 'done 1'");

  // Covers no done task, some, exactly all five, and more than there are.
  for (std::size_t shown : {0u, 2u, 5u, 9u}) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(Outline(*store_, shown), OutlineFromList(*store_, shown));
  }
  const std::vector<std::string> two = Outline(*store_, 2);
  EXPECT_EQ(std::count_if(two.begin(), two.end(),
                          [](const std::string& s) { return s.starts_with("left out"); }),
            3);

  // Without a readable log the tasks come without their newest entries.
  Exec("ALTER TABLE task_updates RENAME TO task_updates_away");
  const std::vector<std::string> unlogged = Outline(*store_, 2);
  Exec("ALTER TABLE task_updates_away RENAME TO task_updates");
  // The same number of lines: a missing log removes no task from the outline.
  ASSERT_EQ(unlogged.size(), two.size());
  // The first line is the blocked task. Its "created" entry would stand at the end if the log
  // could be read.
  EXPECT_THAT(unlogged[0], ::testing::EndsWith("| <none>"));
}

// The statements a call runs on the store's connection, as they were written.
std::vector<std::string> StatementsOf(Store& store, const std::function<void()>& call) {
  std::vector<std::string> run;
  // The lock is a temporary and is released at the end of this line, so the traced call can take
  // it itself.
  sqlite3* db = store.Lock().db().getHandle();
  // SQLite wants a plain function pointer, so the lambda captures nothing and the vector reaches
  // it through the context pointer.
  const auto trace = [](unsigned, void* out, void* statement, void*) {
    // sqlite3_sql returns the text with its placeholders and not the bound values, so the
    // statement can be prepared again later.
    static_cast<std::vector<std::string>*>(out)->push_back(
        sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
    return 0;
  };
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, trace, &run);
  call();
  // The trace is removed before the function returns, because the callback holds the address of a
  // local vector.
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
  return run;
}

TEST_F(TaskBoardTest, ListsAreReadInTheBoardsOrderWithoutASort) {
  // The three ways of reading the board are traced together: the list, the visitor without log
  // summaries, and the outline.
  const std::vector<std::string> run = StatementsOf(*store_, [&] {
    ListTasks(*store_);
    ForEachTask(
        *store_, {}, [](Task&) {}, LogSummaries::Skip);
    Outline(*store_, 6);
  });
  int board_reads = 0;
  for (const std::string& sql : run) {
    // Skips the other statements of these calls, such as reads of the log. The board reads are
    // recognised by their sorting on the status.
    if (sql.find("ORDER BY CASE t.status") == std::string::npos) continue;
    ++board_reads;
    SCOPED_TRACE(sql);
    std::string plan;
    // The placeholders stay unbound. SQLite treats them as NULL, and the plan can still be read.
    SQLite::Statement explain(store_->Lock().db(), "EXPLAIN QUERY PLAN " + sql);
    while (explain.executeStep()) plan += explain.getColumn("detail").getString() + "\n";
    EXPECT_THAT(plan, ::testing::HasSubstr("USING INDEX idx_tasks_board"));
    // "TEMP B-TREE" is what SQLite reports when it sorts rows itself. Without it the index alone
    // supplies the order.
    EXPECT_THAT(plan, ::testing::Not(::testing::HasSubstr("TEMP B-TREE")));
  }
  // One per call. Without this count the loop would also pass if no statement had matched.
  EXPECT_EQ(board_reads, 3);
}

TEST_F(TaskBoardTest, CreationFillsInItsDefaults) {
  // A missing or invalid quadrant becomes q2. The status default then depends on the quadrant: q4
  // gives "frozen", the others "open". A valid status is kept whatever the quadrant, and values
  // are matched with case, so "Done" is not a status.
  const struct {
    const char* label;
    Task in;
    const char* quad;
    const char* status;
    const char* owner;
  } cases[] = {
      {"a quadrant in upper case is not one", {.Quad = "Q1", .Title = "a"}, "q2", "open", "Ilvo"},
      {"q4 without a status is frozen", {.Quad = "q4", .Title = "b"}, "q4", "frozen", "Ilvo"},
      {"a given status stays, even frozen in q1",
       {.Quad = "q1", .Title = "c", .Status = "frozen"},
       "q1",
       "frozen",
       "Ilvo"},
      {"an unknown status becomes open",
       {.Quad = "q3", .Title = "d", .Status = "Done"},
       "q3",
       "open",
       "Ilvo"},
      {"a blank owner is Ilvo",
       {.Quad = "q1", .Title = "e", .Owner = " \u3000"},
       "q1",
       "open",
       "Ilvo"},
      {"an owner is trimmed",
       {.Quad = "q1", .Title = "f", .Owner = " Lina "},
       "q1",
       "open",
       "Lina"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Task t = CreateTask(*store_, "", "", c.in);
    EXPECT_EQ(t.Quad, c.quad);
    EXPECT_EQ(t.Status, c.status);
    EXPECT_EQ(t.Owner, c.owner);
    // No case names a sector, so all of them fall back to the personal one.
    EXPECT_EQ(t.Sector, PersonalSector());
    // The priority is the negated clock in milliseconds modulo 100000, so it lies between -99999
    // and 0. At 08:00 that is 1772352000000 % 100000 = 0.
    EXPECT_EQ(t.Priority, -(base::UnixMillis(base::Now()) % 100000));
    // None of the cases ends up done, so none has a completion time.
    EXPECT_EQ(t.CompletedAt, "");
  }
}

TEST_F(TaskBoardTest, CreationWritesTheRowAndItsCreatedEntry) {
  Task in;
  in.ID = "t_given";
  in.Title = "  写周报  ";
  in.Quad = "q1";
  in.Sector = "产品研发";
  // Created as already done, so the completion time is set on creation and equals the creation
  // time.
  in.Status = "done";
  in.DueDate = "2026-03-06";
  in.DoneItems = {"提纲"};

  Task t = CreateTask(*store_, "", "写一下周报", in);

  EXPECT_EQ(t.ID, "t_given");
  EXPECT_EQ(t.Title, "写周报");
  EXPECT_EQ(t.CompletedAt, "2026-03-01T08:00:00Z");
  EXPECT_EQ(t.CreatedAt, "2026-03-01T08:00:00Z");
  EXPECT_EQ(t.SourceLink, DefaultSourceLink("产品研发"));
  // Needed beside the comparison above, which would also hold if both links were empty.
  EXPECT_NE(t.SourceLink, "");
  EXPECT_EQ(t.DueDate, "2026-03-06");
  EXPECT_THAT(t.DoneItems, ElementsAre("提纲"));
  ASSERT_EQ(t.Updates.size(), 1u);
  EXPECT_EQ(t.Updates[0].UpdateType, "created");
  // The log text names the quadrant in upper case, together with the sector the task ended up
  // with.
  EXPECT_EQ(t.Updates[0].Content, "创建事项（Q1 · 产品研发）");
  // The source was passed empty and is stored as "manual".
  EXPECT_EQ(t.Updates[0].Source, "manual");
  EXPECT_EQ(t.Updates[0].RawInput, "写一下周报");
  EXPECT_EQ(t.Updates[0].CreatedAt, "2026-03-01T08:00:00Z");

  // A new id each time when none is given; a given one that is taken fails.
  EXPECT_TRUE(base::StartsWith(Make("x").ID, "t_"));
  // The same input again, so its id is already taken. The call fails and does not overwrite the
  // first task.
  EXPECT_THROW(CreateTask(*store_, "", "", in), StoreError);
}

TEST_F(TaskBoardTest, CreationRefusesABlankTitle) {
  try {
    CreateTask(*store_, "", "", {.Title = " \u00a0"});
    FAIL() << "no error";
  } catch (const orvi::Error& e) {
    EXPECT_STREQ(e.what(), "事项标题不能为空");
  }
  // The title is checked before anything is written; a no-break space counts as blank.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);
}

TEST_F(TaskBoardTest, CreationResolvesTheProjectAndTakesItsSector) {
  const Project project = MakeProject("Apollo", "  市场销售 ");

  // The project is found by its name, without regard to case or surrounding blanks, and the task
  // stores the project's id. As no sector is given, the project's is taken, and the source link
  // follows from that sector.
  Task by_name = CreateTask(*store_, "", "", {.ProjectID = " apollo ", .Title = "a"});
  EXPECT_EQ(by_name.ProjectID, project.ID);
  EXPECT_EQ(by_name.ProjectName, "Apollo");
  // The colour of a project for which none was given.
  EXPECT_EQ(by_name.ProjectColor, "#22c55e");
  EXPECT_EQ(by_name.Sector, "市场销售");
  EXPECT_EQ(by_name.SourceLink, DefaultSourceLink("市场销售"));

  // A sector given with the task wins over the project's.
  Task own_sector =
      CreateTask(*store_, "", "", {.Sector = "工作", .ProjectID = project.ID, .Title = "b"});
  EXPECT_EQ(own_sector.Sector, "工作");
  EXPECT_EQ(own_sector.SourceLink, "") << "a sector outside the table has no default link";

  try {
    CreateTask(*store_, "", "", {.ProjectID = "nope", .Title = "c"});
    FAIL() << "no error";
  } catch (const ProjectNotFound& e) {
    EXPECT_STREQ(e.what(), "项目不存在: nope");
  }
  // The two tasks from above; the refused one left no row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 2);
}

TEST_F(TaskBoardTest, TheDefaultSectorJoinsACustomListThatLacksIt) {
  UpdateSectors(*store_, {"工作", "生活"});

  Make("no sector");

  // Using the personal sector as a default also adds it to the end of the stored list, so the
  // task's sector can be found there.
  EXPECT_THAT(GetSectors(*store_), ElementsAre("工作", "生活", PersonalSector()));
}

TEST_F(TaskBoardTest, AnUpdateLogsItsChangesInOrderWithOneStamp) {
  Task t = Make("plan", "q2", "open");
  SetClock("2026-03-02T10:00:00Z");

  // Sets four fields that are logged, in one call.
  TaskPatch patch;
  patch.Quad = "q3";
  patch.Status = "blocked";
  patch.AddDoneItem = " 初稿 ";
  patch.ProgressNote = " 等待审批 ";
  Task after = UpdateTask(*store_, t.ID, "ai", "卡住了", patch);

  EXPECT_EQ(after.Quad, "q3");
  EXPECT_EQ(after.Status, "blocked");
  EXPECT_THAT(after.DoneItems, ElementsAre("初稿"));
  EXPECT_EQ(after.UpdatedAt, "2026-03-02T10:00:00Z");
  std::vector<TaskUpdate> log = Log(t.ID);
  ASSERT_EQ(log.size(), 5u);
  // The four entries have a fixed order of quadrant, status, done item and progress, after the
  // "created" entry from the day before.
  EXPECT_THAT(Types(log),
              ElementsAre("created", "quad_move", "status_change", "milestone_done", "progress"));
  EXPECT_EQ(log[1].Content, "象限调整：Q2 → Q3");
  EXPECT_EQ(log[2].Content, "状态变更：待办 → 卡点阻塞");
  EXPECT_EQ(log[3].Content, "已落地里程碑：初稿");
  EXPECT_EQ(log[4].Content, "等待审批");
  // Starts at 1 because entry 0 comes from the creation and has an earlier stamp and another
  // source.
  for (std::size_t i = 1; i < log.size(); ++i) {
    SCOPED_TRACE(log[i].UpdateType);
    EXPECT_EQ(log[i].CreatedAt, "2026-03-02T10:00:00Z");
    EXPECT_EQ(log[i].Source, "ai");
    EXPECT_EQ(log[i].RawInput, "卡住了");
  }
  EXPECT_EQ(after.UpdateCount, 5);
  // All four new entries share one stamp, so the newest is the one written last and not one found
  // by time alone.
  EXPECT_EQ(after.LatestUpdate->UpdateType, "progress");
}

TEST_F(TaskBoardTest, AnUpdateOfTheNoteAloneLogsNothingButMovesTheChangeTime) {
  Task t = Make("plan");
  SetClock("2026-03-02T10:00:00Z");

  // Of the fields a patch can hold, the note is one that changes without a log entry. The change
  // time still moves, which affects the board order.
  Task after = UpdateTask(*store_, t.ID, "", "", {.Note = std::string(" 新备注 ")});

  EXPECT_EQ(after.Note, "新备注");
  EXPECT_EQ(after.UpdatedAt, "2026-03-02T10:00:00Z");
  EXPECT_EQ(after.CreatedAt, t.CreatedAt);
  EXPECT_EQ(after.Priority, t.Priority);
  EXPECT_THAT(Types(Log(t.ID)), ElementsAre("created"));
}

TEST_F(TaskBoardTest, AnUpdateAppliesOnlyValidOrGivenFields) {
  Task t = CreateTask(*store_, "", "",
                      {.Quad = "q1",
                       .Sector = "工作",
                       .Title = "plan",
                       .Owner = "Lina",
                       .Due = "本周",
                       .DoneItems = {"a", "b"}});

  TaskPatch patch;
  patch.Quad = "Q3";                             // not a quadrant: kept
  patch.Status = "finished";                     // not a status: kept
  patch.Title = "  ";                            // blank: kept
  patch.Sector = " ";                            // blank: kept
  patch.Owner = "";                              // given: cleared
  patch.Due = " 下周 ";                          // given: trimmed
  patch.HasDoneItems = true;                     // replaces the list: trimmed, blanks dropped,
  patch.DoneItems = {" x ", "", "x", "\u3000"};  // order and duplicates kept
  patch.AddDoneItem = "x";                       // already there: not added again
  Task after = UpdateTask(*store_, t.ID, "", "", patch);

  EXPECT_EQ(after.Quad, "q1");
  EXPECT_EQ(after.Status, "open");
  EXPECT_EQ(after.Title, "plan");
  EXPECT_EQ(after.Sector, "工作");
  EXPECT_EQ(after.Owner, "");
  EXPECT_EQ(after.Due, "下周");
  // Traced: " x ", "", "x" and the wide blank clean to "x", "x". Adding "x" then finds it present
  // and leaves two items.
  EXPECT_THAT(after.DoneItems, ElementsAre("x", "x"));
  // The milestone is logged although the item was already there. Replacing the list itself writes
  // no entry.
  EXPECT_THAT(Types(Log(t.ID)), ElementsAre("created", "milestone_done"));

  // An empty list that is marked as given clears the items.
  Task cleared = UpdateTask(*store_, t.ID, "", "", {.HasDoneItems = true});
  EXPECT_THAT(cleared.DoneItems, IsEmpty());
}

TEST_F(TaskBoardTest, CompletionTimeIsKeptWhileDoneAndClearedOnTheWayOut) {
  Task t = Make("plan", "q2", "done");
  ASSERT_EQ(t.CompletedAt, "2026-03-01T08:00:00Z");

  // A day later, so a completion time that was set again would differ from the first.
  SetClock("2026-03-02T08:00:00Z");
  EXPECT_EQ(UpdateTask(*store_, t.ID, "", "", {.Status = std::string("done")}).CompletedAt,
            "2026-03-01T08:00:00Z");
  EXPECT_EQ(UpdateTask(*store_, t.ID, "", "", {.Note = std::string("still done")}).CompletedAt,
            "2026-03-01T08:00:00Z");
  // Leaving "done" clears the time, so the next completion below gets a new stamp and not the one
  // of 1 March.
  EXPECT_EQ(UpdateTask(*store_, t.ID, "", "", {.Status = std::string("open")}).CompletedAt, "");
  SetClock("2026-03-03T08:00:00Z");
  EXPECT_EQ(UpdateTask(*store_, t.ID, "", "", {.Status = std::string("done")}).CompletedAt,
            "2026-03-03T08:00:00Z");
}

TEST_F(TaskBoardTest, RemindersFollowTheTaskIntoDoneAndAlongItsDueDate) {
  Task t = CreateTask(*store_, "", "", {.Title = "plan", .DueDate = "2026-03-05"});
  const Reminder pending = MakeReminder(t.ID, "2026-03-05 09:00");
  const Reminder fired = MakeReminder(t.ID, "2026-03-04 09:00", "fired");

  // Taken before the changes, so the later checks show that the fired reminder is left as it was,
  // whatever its creation put into fired_at.
  const std::string fired_state = ReminderState(fired.ID);

  UpdateTask(*store_, t.ID, "", "", {.DueDate = std::string("2026-03-07")});
  // The pending reminder moves with the due date from the 5th to the 7th and keeps its time of
  // day.
  EXPECT_EQ(ReminderState(pending.ID), "pending | 2026-03-07 09:00 | ");
  EXPECT_EQ(ReminderState(fired.ID), fired_state);

  SetClock("2026-03-02T08:00:00Z");
  UpdateTask(*store_, t.ID, "", "", {.Status = std::string("done")});
  // Completing the task completes the pending reminder and puts the current clock into fired_at.
  EXPECT_EQ(ReminderState(pending.ID), "done | 2026-03-07 09:00 | 2026-03-02T08:00:00Z");
  EXPECT_EQ(ReminderState(fired.ID), fired_state);

  // A done task whose due date moves is not rescheduled; its new pending
  // reminders are completed again by every update that leaves it done.
  const Reminder later = MakeReminder(t.ID, "2026-03-07 10:00");
  UpdateTask(*store_, t.ID, "", "", {.DueDate = std::string("2026-03-09")});
  // Still on the 7th although the due date went to the 9th: for a done task the reminder is
  // completed, not moved.
  EXPECT_EQ(ReminderState(later.ID), "done | 2026-03-07 10:00 | 2026-03-02T08:00:00Z");
}

TEST_F(TaskBoardTest, AnUpdateResolvesTheProjectAndMayTakeItsSector) {
  const Project project = MakeProject("Apollo", "市场销售");
  Task personal = Make("personal");
  Task working = Make("working", "q2", "", "工作");
  Task blank_sector = Make("blank");

  // The task is in the personal sector, so it takes the project's. The next one is in 工作 and keeps
  // it: a sector chosen for the task is not overwritten by joining a project.
  EXPECT_EQ(UpdateTask(*store_, personal.ID, "", "", {.ProjectID = std::string("APOLLO")}).Sector,
            "市场销售");
  EXPECT_EQ(UpdateTask(*store_, working.ID, "", "", {.ProjectID = project.ID}).Sector, "工作");
  // A sector given blank is still a sector given: the project's is not taken.
  EXPECT_EQ(UpdateTask(*store_, blank_sector.ID, "", "",
                       {.Sector = std::string(""), .ProjectID = project.ID})
                .Sector,
            PersonalSector());
  // Blank takes the task off its project.
  EXPECT_EQ(UpdateTask(*store_, personal.ID, "", "", {.ProjectID = std::string(" ")}).ProjectID,
            "");

  // The patch also holds a valid title. The unknown project stops the whole update, so the title
  // checked below is unchanged.
  EXPECT_THROW(UpdateTask(*store_, working.ID, "", "",
                          {.ProjectID = std::string("nope"), .Title = std::string("renamed")}),
               ProjectNotFound);
  EXPECT_EQ(GetTask(*store_, working.ID)->Title, "working");
}

TEST_F(TaskBoardTest, UnknownTasksAndBlankProgressAreRefused) {
  Task t = Make("plan");
  // Calls are wrapped as functions, so different operations can share one check of the message. An
  // unknown id is named in it.
  const struct {
    const char* label;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"update", [&] { UpdateTask(*store_, "t_missing", "", "", {}); }, "事项不存在: t_missing"},
      {"progress on a missing task", [&] { AddTaskUpdate(*store_, "t_missing", {.Content = "x"}); },
       "事项不存在: t_missing"},
      {"blank progress", [&] { AddTaskUpdate(*store_, t.ID, {.Content = " \u3000"}); },
       "进展内容不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const orvi::Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(TaskBoardTest, ProgressIsANoteOrADoneItem) {
  Task t = CreateTask(*store_, "", "", {.Title = "plan", .DoneItems = {"初稿"}});

  // One call both changes the status and adds a note. The status entry comes first in the log, as
  // it does in UpdateTask.
  Task noted = AddTaskUpdate(
      *store_, t.ID, {.Content = " 推进中 ", .RawInput = "原话", .NextStatus = "in_progress"});
  EXPECT_EQ(noted.Status, "in_progress");
  // The item exists already and "bogus" is not a status, so neither the items nor the status
  // change. The milestone is still logged.
  Task again = AddTaskUpdate(*store_, t.ID,
                             {.Content = "初稿", .MarkAsDoneItem = true, .NextStatus = "bogus"});

  EXPECT_EQ(again.Status, "in_progress");
  EXPECT_THAT(again.DoneItems, ElementsAre("初稿")) << "no second item";
  std::vector<TaskUpdate> log = Log(t.ID);
  EXPECT_THAT(Types(log), ElementsAre("created", "status_change", "progress", "milestone_done"));
  EXPECT_EQ(log[2].Content, "推进中");
  // No source was given, so the entry counts as manual.
  EXPECT_EQ(log[2].Source, "manual");
  EXPECT_EQ(log[2].RawInput, "原话");
  EXPECT_EQ(log[3].Content, "已落地里程碑：初稿");
}

TEST_F(TaskBoardTest, DeletionTakesTheLogAndDismissesOnlyPendingReminders) {
  Task t = Make("plan");
  UpdateTask(*store_, t.ID, "", "", {.ProgressNote = "step"});
  const Reminder p1 = MakeReminder(t.ID, "2026-03-05 09:00");
  const Reminder p2 = MakeReminder(t.ID, "2026-03-06 09:00");
  const Reminder fired = MakeReminder(t.ID, "2026-03-04 09:00", "fired");
  // Kept for comparison, because deletion must not touch a reminder that has already fired.
  const std::string fired_state = ReminderState(fired.ID);
  SetClock("2026-03-02T12:00:00Z");

  EXPECT_TRUE(DeleteTask(*store_, t.ID));

  EXPECT_FALSE(GetTask(*store_, t.ID).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_updates"), 0);
  // Dismissed reminders stay in the table without moving and carry the time of the deletion in
  // fired_at.
  EXPECT_EQ(ReminderState(p1.ID), "dismissed | 2026-03-05 09:00 | 2026-03-02T12:00:00Z");
  EXPECT_EQ(ReminderState(p2.ID), "dismissed | 2026-03-06 09:00 | 2026-03-02T12:00:00Z");
  EXPECT_EQ(ReminderState(fired.ID), fired_state);
  EXPECT_FALSE(DeleteTask(*store_, t.ID)) << "a missing id is no error";
}

TEST_F(TaskBoardTest, RecentUpdatesComeNewestFirstWithTheirTaskAndALimit) {
  Task t = Make("plan", "q1", "blocked", "工作");
  // Adds 320 entries, more than the largest accepted limit of 300, so the limits can be seen at
  // work. They all share one stamp.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 320) "
      "INSERT INTO task_updates(task_id, update_type, content, created_at) "
      "SELECT ?, 'progress', 'entry ' || i, '2026-03-01T08:00:00Z' FROM n",
      {t.ID});

  std::vector<TaskUpdate> recent = ListRecentUpdates(*store_, 5);
  ASSERT_EQ(recent.size(), 5u);
  // With equal stamps the last inserted entry comes first: 320 down to 316 for a limit of 5.
  EXPECT_EQ(recent[0].Content, "entry 320");
  EXPECT_EQ(recent[4].Content, "entry 316");
  EXPECT_EQ(recent[0].TaskTitle, "plan");
  EXPECT_EQ(recent[0].TaskQuad, "q1");
  EXPECT_EQ(recent[0].TaskSector, "工作");
  EXPECT_EQ(recent[0].TaskStatus, "blocked");

  // Limits outside the accepted range fall back to 60 entries; 301 is not cut down to 300.
  for (int limit : {0, -5, 301}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(ListRecentUpdates(*store_, limit).size(), 60u);
  }
  EXPECT_EQ(ListRecentUpdates(*store_, 300).size(), 300u);
}

TEST_F(TaskBoardTest, StatsOfAnEmptyBoardListEveryQuadrantSectorAndProjectAtZero) {
  const Project project = MakeProject("Apollo");

  Stats s = GetStats(*store_);

  // Counts cannot be negative, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(s.Total + s.Open + s.Done + s.Blocked + s.PartialProgress + s.MemoriesCount +
                s.ActiveAlertsCount + s.MountsCount,
            0);
  EXPECT_EQ(s.ProjectsCount, 1);
  EXPECT_EQ(s.ActiveProjectsCount, 1);
  EXPECT_EQ(s.ByQuad,
            (std::map<std::string, std::int64_t>{{"q1", 0}, {"q2", 0}, {"q3", 0}, {"q4", 0}}));
  ASSERT_EQ(s.BySector.size(), GetSectors(*store_).size());
  // Sectors without tasks have an entry too, so at() would throw on one that was left out.
  for (const auto& name : GetSectors(*store_)) EXPECT_EQ(s.BySector.at(name), SectorStat{});
  EXPECT_EQ(s.ByProject, (std::map<std::string, SectorStat>{{project.ID, {}}}));
}

TEST_F(TaskBoardTest, StatsCountTheBoard) {
  const Project project = MakeProject("Apollo");
  Project paused = MakeProject("Paused");
  // A paused project still counts as a project, but not as an active one.
  UpdateProject(*store_, paused.ID, {.Status = std::string("paused")});
  CreateTask(*store_, "", "",
             {.Quad = "q1",
              .Sector = "工作",
              .ProjectID = project.ID,
              .Title = "a",
              .Status = "blocked",
              .DoneItems = {"x"}});
  CreateTask(*store_, "", "",
             {.Quad = "q1",
              .Sector = "工作",
              .ProjectID = project.ID,
              .Title = "b",
              .Status = "done",
              .DoneItems = {"x"}});
  Make("c", "q3", "open", "新板块");
  // Set by SQL, because CreateTask refuses a project that does not exist.
  Exec("UPDATE tasks SET project_id = 'p_gone' WHERE title = 'c'");
  MakeReminder("", "2026-03-05 09:00");
  MakeReminder("", "2026-03-05 09:00", "fired");
  MakeReminder("", "2026-03-05 09:00", "done");
  Exec(
      "INSERT INTO memories(title, content, created_at, updated_at, expires_at) "
      "VALUES('m', 'm', 'x', 'x', '2000-01-01')");

  Stats s = GetStats(*store_);

  EXPECT_EQ(s.Total, 3);
  // Open means not done, so the blocked task "a" counts here and under Blocked as well.
  EXPECT_EQ(s.Open, 2);
  EXPECT_EQ(s.Done, 1);
  EXPECT_EQ(s.Blocked, 1);
  EXPECT_EQ(s.PartialProgress, 1) << "done tasks do not count";
  // q1 holds "a" and "b", but "b" is done and the quadrant counts leave done tasks out.
  EXPECT_EQ(s.ByQuad.at("q1"), 1);
  EXPECT_EQ(s.ByQuad.at("q3"), 1);
  // The three numbers are all tasks, those not done, and those done: here "a" and "b", "a", and
  // "b".
  EXPECT_EQ(s.BySector.at("工作"), (SectorStat{2, 1, 1}));
  EXPECT_EQ(s.BySector.at("新板块"), (SectorStat{1, 1, 0}));
  EXPECT_EQ(s.ByProject.at(project.ID), (SectorStat{2, 1, 1}));
  EXPECT_EQ(s.ByProject.at("p_gone"), (SectorStat{1, 1, 0})) << "made on the fly";
  EXPECT_EQ(s.ByProject.at(paused.ID), SectorStat{});
  EXPECT_EQ(s.ProjectsCount, 2);
  EXPECT_EQ(s.ActiveProjectsCount, 1);
  // The pending and the fired reminder count; the done one does not.
  EXPECT_EQ(s.ActiveAlertsCount, 2);
  EXPECT_EQ(s.MemoriesCount, 1) << "expired memories count";
}

// The counts come from grouped reads: tasks that share every counted value
// count once each, and the done items count as the board reads them, however
// they are stored.
TEST_F(TaskBoardTest, StatsCountAlikeTasksAndStoredDoneItemsAsTheBoardReadsThem) {
  const Project project = MakeProject("Apollo");
  // Three tasks that are alike in every counted value, so grouping puts them together. The group
  // must add 3 and not 1.
  for (int i = 0; i < 3; ++i) {
    CreateTask(*store_, "", "",
               {.Quad = "q2", .Sector = "工作", .ProjectID = project.ID, .Title = "same"});
  }
  // Empty, missing and unreadable lists count as no done items. "[ ]" holds a space, so a plain
  // comparison with "[]" would get it wrong. ["x"] occurs twice, so tasks with the same stored
  // text must both count.
  const struct {
    const char* stored;  // nullptr: NULL
    bool counts;
  } lists[] = {
      {nullptr, false},      {"", false},       {"[]", false},     {"[ ]", false},
      {"not a list", false}, {"[\"x\"]", true}, {"[\"x\"]", true}, {"[\"y\", \"z\"]", true}};
  std::int64_t partial = 0;
  for (const auto& list : lists) {
    const Task t = Make("list", "q4", "open");
    // Exec binds text, so NULL has to be written into the statement itself.
    if (list.stored == nullptr) {
      Exec("UPDATE tasks SET done_items_json = NULL WHERE id = ?", {t.ID});
    } else {
      Exec("UPDATE tasks SET done_items_json = ? WHERE id = ?", {list.stored, t.ID});
    }
    // Adds up to 3: the two ["x"] lists and the one with two items, which counts its task once.
    partial += list.counts ? 1 : 0;
  }
  const Task done = Make("done", "q4", "done");
  // A done task with an item, which partial progress must leave out.
  Exec("UPDATE tasks SET done_items_json = '[\"x\"]' WHERE id = ?", {done.ID});

  const Stats s = GetStats(*store_);

  // 3 alike tasks, 8 with a stored list and 1 done task make 12.
  EXPECT_EQ(s.Total, 3 + static_cast<std::int64_t>(std::size(lists)) + 1);
  EXPECT_EQ(s.ByQuad.at("q2"), 3);
  EXPECT_EQ(s.ByProject.at(project.ID), (SectorStat{3, 3, 0}));
  EXPECT_EQ(s.PartialProgress, partial);
  std::int64_t listed = 0;
  // Counts the same thing a second way, through the parsed items of the listed tasks, so the
  // statistics and the board cannot read the stored text differently.
  for (const Task& t : ListTasks(*store_)) listed += t.Status != "done" && !t.DoneItems.empty();
  EXPECT_EQ(s.PartialProgress, listed) << "as the board lists them";
}

}  // namespace
}  // namespace orvi::store
