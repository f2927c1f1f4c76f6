/*
 * Checks what a new database contains and the two calls that replace it: ResetToSeed puts the
 * starter tasks back, and InitializeWorkspace sets up the board from a template. A test begins
 * with a freshly opened store, which already holds 25 tasks, 24 log entries and 4 memories, and
 * later counts are measured against these numbers. The two failure tests plant a trigger that
 * aborts one statement in the middle, then expect the old counts, so both calls must run as one
 * transaction.
 */
#include "store/starter_data.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/text.h"
#include "store/memories.h"
#include "store/onboarding.h"
#include "store/sectors.h"
#include "store/settings.h"
#include "store/tasks.h"
#include "store_fixture.h"

namespace orvi::store {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using Counts = std::map<std::string, long long>;

class StarterDataTest : public StoreTest {
 protected:
  // Expects the key in the first column and a count in the second. A repeated key would overwrite
  // the earlier count, so the queries group by it. The statement is declared after the lock and is
  // therefore destroyed before the lock is released.
  Counts Grouped(const std::string& sql) {
    auto conn = store_->Lock();
    SQLite::Statement q(conn.db(), sql);
    Counts out;
    while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
    return out;
  }

  // Keeps the order, so comparing two results also compares the sorting.
  static std::vector<std::string> Ids(const std::vector<Task>& tasks) {
    std::vector<std::string> ids;
    for (const auto& t : tasks) ids.push_back(t.ID);
    return ids;
  }

  // The titles share a prefix by which a test can count these tasks again with LIKE. No id is set,
  // so CreateTask makes one for each.
  void AddOwnTasks(int n) {
    for (int i = 0; i < n; ++i) {
      Task t;
      t.Title = "自己的事项 " + std::to_string(i);
      (void)CreateTask(*store_, "manual", "", t);
    }
  }

  // A chat row, there to show that the blank template leaves the conversation alone.
  void AddMessage() {
    Exec(
        "INSERT INTO assistant_messages(role, content, created_at) "
        "VALUES('user', 'hi', '2026-03-01T08:00:00Z')");
  }
};

TEST_F(StarterDataTest, NewDatabaseHasTheStarterBoardAndMemories) {
  // Both groupings add up to the same 25 tasks: 8 + 9 + 5 + 3 by quadrant and 4 + 3 + 18 by
  // status.
  EXPECT_EQ(Grouped("SELECT quad, COUNT(*) FROM tasks GROUP BY quad"),
            (Counts{{"q1", 8}, {"q2", 9}, {"q3", 5}, {"q4", 3}}));
  EXPECT_EQ(Grouped("SELECT status, COUNT(*) FROM tasks GROUP BY status"),
            (Counts{{"done", 4}, {"frozen", 3}, {"open", 18}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE done_items_json <> '[]'"), 24);
  // 20 + 4 makes 24 entries. The four milestone entries match the four done tasks, which the join
  // below ties together.
  EXPECT_EQ(Grouped("SELECT update_type, COUNT(*) FROM task_updates GROUP BY update_type"),
            (Counts{{"created", 20}, {"milestone_done", 4}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_updates WHERE source <> 'seed' OR raw_input <> ''"),
            0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks t JOIN task_updates u ON u.task_id = t.id "
                  "WHERE t.status = 'done' AND u.update_type <> 'milestone_done'"),
            0);
  // In SQLite a comparison yields 0 or 1, so <> between two of them finds tasks where just one
  // holds: done without a completion time, or a completion time without being done.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE (status = 'done') <> (completed_at <> '')"), 0);

  const std::vector<Task> board = ListTasks(*store_);
  const SectorList& sectors = StarterSectors();
  std::set<std::string> used;
  for (const Task& t : board) {
    SCOPED_TRACE(t.ID);
    EXPECT_TRUE(base::StartsWith(t.ID, "t_"));
    // A sector outside the starter list would put the task under a name that the sector list does
    // not offer.
    EXPECT_NE(std::find(sectors.begin(), sectors.end(), t.Sector), sectors.end());
    used.insert(t.Sector);
    for (const std::string* field : {&t.Title, &t.Owner, &t.Due, &t.Note}) {
      EXPECT_FALSE(base::TrimSpace(*field).empty());
    }
    EXPECT_TRUE(base::StartsWith(t.SourceLink, "/mounts/tormel/"));
  }
  // The seven business sectors all carry starter tasks.
  EXPECT_EQ(used.size(), 7u);

  // Priorities follow the list position.
  for (std::size_t i = 0; i < StarterTasks().size(); ++i) {
    // Scalar returns text, so the index is compared as text: the first task has "0" and the 25th
    // "24".
    EXPECT_EQ(Scalar("SELECT priority FROM tasks WHERE id = ?", {StarterTasks()[i].ID}),
              std::to_string(i));
  }

  const std::vector<Memory> memories = ListMemories(*store_, "all");
  ASSERT_EQ(memories.size(), 4u);
  // A multiset, because "rule" occurs twice and a set would hide a missing one.
  std::multiset<std::string> categories;
  for (const Memory& m : memories) {
    categories.insert(m.Category);
    EXPECT_TRUE(m.Pinned);
    EXPECT_EQ(m.Source, "seed");
    EXPECT_EQ(m.ExpiresAt, "");
    EXPECT_EQ(m.ScopeTag, "");
  }
  EXPECT_EQ(categories, (std::multiset<std::string>{"people", "preference", "rule", "rule"}));
}

TEST_F(StarterDataTest, StarterDataIsAddedOnlyToEmptyTables) {
  // Closes the first store before the same file is opened again. Assigning OpenStore() directly
  // would open the second while the first still exists.
  store_.reset();
  store_ = OpenStore();
  // Still 25, so a second start adds no copies.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 25);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM memories"), 4);

  // A board from which every task was deleted starts over at the next start.
  Exec("DELETE FROM tasks");
  store_.reset();
  store_ = OpenStore();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 25);
  // 24 and not 48: the entries of the deleted tasks do not remain beside the new ones.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_updates"), 24);
}

TEST_F(StarterDataTest, ResetPutsBackExactlyTheStarterBoard) {
  AddOwnTasks(15);
  // Changes a starter task in place, which the count cannot show, so the reset has to restore
  // contents as well as remove the 15 added tasks.
  Exec("UPDATE tasks SET title = 'changed' WHERE id = 't_seed_01'");
  // 25 starter tasks and 15 added ones. If this were wrong, the checks after the reset would prove
  // nothing.
  ASSERT_EQ(Count("SELECT COUNT(*) FROM tasks"), 40);

  const std::vector<Task> got = ResetToSeed(*store_);

  // The returned board has the same tasks in the same order as a fresh read.
  EXPECT_EQ(Ids(got), Ids(ListTasks(*store_)));
  EXPECT_EQ(got.size(), 25u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_updates"), 24);
  EXPECT_EQ(Scalar("SELECT title FROM tasks WHERE id = 't_seed_01'"), StarterTasks()[0].Title);
  // The reset is about tasks; the number of memories stays as it was.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM memories"), 4);
}

TEST_F(StarterDataTest, FailedResetLeavesTheBoardAsItWas) {
  AddOwnTasks(2);
  Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON tasks WHEN NEW.id = 't_seed_25' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(ResetToSeed(*store_), StoreError);
  // 25 + 2 tasks. The next check finds the two added ones again, so whatever the reset had removed
  // came back with the rollback.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 27);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE title LIKE '自己的事项%'"), 2);
}

TEST_F(StarterDataTest, BlankTemplateLeavesOneWelcomeTaskAndOneMemory) {
  AddMessage();
  // Exec can run both inserts in one call because no arguments are passed. The rows are there to
  // be deleted by the template.
  Exec(
      "INSERT INTO projects(id, name, created_at, updated_at) VALUES('p_x', 'X', 'c', 'u'); "
      "INSERT INTO reminders(title, remind_at, created_at) VALUES('r', '2026-03-01 08:00', 'c')");

  // The template name is matched without regard to blanks and case, no sectors are chosen, and an
  // owner made of blanks counts as none given.
  InitializeWorkspace(*store_, "  BLANK ", {}, " \u3000");

  const std::vector<Task> board = ListTasks(*store_);
  ASSERT_EQ(board.size(), 1u);
  const Task& t = board[0];
  EXPECT_EQ(t.Quad, "q1");
  // Without chosen sectors the welcome task goes to the first starter sector.
  EXPECT_EQ(t.Sector, StarterSectors().front());
  EXPECT_EQ(t.Title, "试着在顶部输入框或右侧对话窗发一句指令，或用 @ 引用资料");
  EXPECT_EQ(t.Owner, "Me");
  EXPECT_EQ(t.Due, "今日");
  EXPECT_EQ(t.Status, "open");
  EXPECT_EQ(t.Note, "随时可以勾选完成或删除此欢迎事项。");
  EXPECT_THAT(t.DoneItems, IsEmpty());
  // value() throws if the task has no log entry, which fails the test.
  EXPECT_EQ(t.LatestUpdate.value().Source, "seed");

  const std::vector<Memory> memories = ListMemories(*store_, "");
  ASSERT_EQ(memories.size(), 1u);
  EXPECT_EQ(memories[0].Category, "preference");
  EXPECT_EQ(memories[0].Title, "我的个人沟通偏好");
  EXPECT_EQ(memories[0].Source, "onboarding");
  EXPECT_TRUE(memories[0].Pinned);

  // The project and the reminder are gone while the chat message below stays, so the template
  // clears some tables and not the whole database.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reminders"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assistant_messages"), 1);
  EXPECT_EQ(GetSettings(*store_).at("onboarding_completed"), "true");
}

TEST_F(StarterDataTest, DemoTemplateUsesTheChosenSectors) {
  // The five tasks take the first, second, last, third and last sector. With 甲, 乙, 丙, 丁 that gives
  // 甲, 乙, 丁, 丙, 丁; with a single name all of these places fall on it.
  const struct {
    const char* label;
    SectorList sectors;
    std::vector<std::string> want;  // the sectors of the five tasks in order
  } cases[] = {
      {"one sector takes all five",
       {"唯一板块"},
       {"唯一板块", "唯一板块", "唯一板块", "唯一板块", "唯一板块"}},
      {"first, second, last, third, last",
       {"甲", "乙", "丙", "丁"},
       {"甲", "乙", "丁", "丙", "丁"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both cases run on the same store. The second starts from the board the first one left, so
    // finding five tasks again shows that the demo replaces the board.
    InitializeWorkspace(*store_, "generic_demo", c.sectors, "林");
    std::vector<Task> tasks = ListTasks(*store_);
    ASSERT_EQ(tasks.size(), 5u);
    // Creation order: the demo's priorities fall within one clock cycle, so
    // sort by the title order of the template instead.
    const std::vector<std::string> titles = {
        "明确本周最重要的 3 项核心目标与交付标准", "梳理当前在研项目的里程碑与风险卡点",
        "沉淀本月关键决策与复盘文档到挂载目录", "同步团队周会纪要与各模块负责人排期",
        "暂缓低优先级临时需求，避免分散核心精力"};
    std::vector<std::string> sectors;
    for (const auto& title : titles) {
      auto it =
          std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.Title == title; });
      // ASSERT, because the iterator is dereferenced next and end() must not be.
      ASSERT_NE(it, tasks.end()) << title;
      sectors.push_back(it->Sector);
      EXPECT_EQ(it->Owner, "林");
    }
    EXPECT_EQ(sectors, c.want);
    // One frozen, one in progress and three open make up the five tasks.
    EXPECT_EQ(Grouped("SELECT status, COUNT(*) FROM tasks GROUP BY status"),
              (Counts{{"frozen", 1}, {"in_progress", 1}, {"open", 3}}));
    std::vector<std::string> memory_titles;
    for (const auto& m : ListMemories(*store_, "")) memory_titles.push_back(m.Title);
    // The two titles are compared in any order. Two in the second round as well means that the
    // memories are replaced too.
    EXPECT_THAT(memory_titles, UnorderedElementsAre("每周聚焦红线", "助理回复风格偏好"));
  }
}

TEST_F(StarterDataTest, KeepOnlyTouchesTheSectorsAndTheFlag) {
  // The names are cleaned on the way in, so " 另一个 " is stored without its blanks.
  InitializeWorkspace(*store_, "keep", {"新板块", " 另一个 "}, "");
  EXPECT_EQ(GetSectors(*store_), (SectorList{"新板块", "另一个"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 25);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM memories"), 4);
  EXPECT_EQ(GetSettings(*store_).at("onboarding_completed"), "true");

  InitializeWorkspace(*store_, "keep", {}, "");
  // An empty sector list means that none was chosen, and the stored list stays.
  EXPECT_EQ(GetSectors(*store_), (SectorList{"新板块", "另一个"}));

  // An unknown template behaves like "keep" here. Names that are given but all blank are not the
  // same as no names: they replace the stored list with the generic one.
  InitializeWorkspace(*store_, "anything", {" ", "\u3000"}, "");
  EXPECT_EQ(GetSectors(*store_), GenericSectors());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 25);
}

TEST_F(StarterDataTest, FailedOnboardingDeletionLosesNothing) {
  Exec("CREATE TRIGGER refuse BEFORE DELETE ON reminders BEGIN SELECT RAISE(ABORT, 'no'); END");
  // SQLite fires a delete trigger once per deleted row, so without a reminder the trigger would
  // not run and nothing would fail.
  Exec("INSERT INTO reminders(title, remind_at, created_at) VALUES('r', '2026-03-01 08:00', 'c')");

  EXPECT_THROW(InitializeWorkspace(*store_, "blank", {}, ""), StoreError);

  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 25);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_updates"), 24);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM memories"), 4);
  // The flag stays unset after a failure, so onboarding does not count as finished.
  EXPECT_EQ(GetSettings(*store_).at("onboarding_completed"), "false");
}

}  // namespace
}  // namespace orvi::store
