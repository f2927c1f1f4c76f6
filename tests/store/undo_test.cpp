/*
 * Checks that undoing an applied assistant message restores the state from before it, using the
 * snapshot stored with that message. The usual path is Reply to store a message with actions,
 * Apply to carry them out, sometimes a change by hand, then Undo and a look at the rows. The
 * applied state goes from 1 to 2 on success and stays at 1 when an undo fails, so an undo happens
 * in full or not at all. The last test covers the snapshot's JSON text without a store.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apply_fixture.h"
#include "base/json.h"
#include "store/apply.h"
#include "store/assistant_log.h"
#include "store/memories.h"
#include "store/projects.h"
#include "store/reminders.h"
#include "store/tasks.h"
#include "store/undo_snapshot.h"

namespace orvi::store {
namespace {

class UndoTest : public ApplyTest {
 protected:
  void Undo(std::int64_t id) { UndoAssistantActions(*store_, id); }

  // Returns an ID from the i-th action result as plain text. String IDs are unwrapped, since
  // dump() would keep their JSON quotes and the ID would match no row; numeric IDs become their
  // digits. A missing index or member throws from at().
  std::string Created(const ApplyResult& r, std::size_t i, const char* member) {
    const base::Json& v = r.Results.at(i).at(member);
    return v.is_string() ? v.get<std::string>() : v.dump();
  }

  // `rest` is pasted in unescaped right after the task ID's closing quote, so it must be empty or
  // begin with a comma. For task t_1, toggle_done with an empty rest gives {"type": "toggle_done",
  // "taskId": "t_1"}.
  std::string Change(const char* kind, const std::string& task_id, const std::string& rest) {
    return std::string(R"({"type": ")") + kind + R"(", "taskId": ")" + task_id + "\"" + rest + "}";
  }
};

TEST_F(UndoTest, CreatedTaskGoesWithItsLogAndASecondUndoIsRefused) {
  const auto id = Reply(R"([{"type": "create_task", "title": "新事项"}])");
  const std::string task = Created(Apply(id), 0, "taskId");
  AddTaskUpdate(*store_, task, {.Content = "有进展", .Source = "manual"});

  Undo(id);

  EXPECT_FALSE(GetTask(*store_, task).has_value());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM task_updates WHERE task_id = ?", {task}), "0");
  EXPECT_EQ(AppliedState(id), 2);
  // The snapshot text outlives the undo, so the refusal below can't be due to a missing snapshot;
  // state 2 is what rules out a second run.
  EXPECT_FALSE(SnapshotText(id).empty());
  EXPECT_EQ(ErrorOf([&] { Undo(id); }), "该操作不可撤销");
}

TEST_F(UndoTest, ChangedTasksAreRestoredExactlyWithTheirLog) {
  Task t = HandTask("原样");
  // Gives the due date and done list earlier values of their own, so the undo has to bring back
  // real content and not just clear the fields.
  Exec("UPDATE tasks SET due_date = '2026-03-01', done_items_json = '[\"旧\"]' WHERE id = ?",
       {t.ID});
  const Task before = *GetTask(*store_, t.ID);
  const auto id = Reply("[" +
                        Change("update_task", t.ID,
                               R"(, "title": "改了", "quad": "q1", "status": "blocked",
                                   "dueDate": "2026-04-01", "doneItem": "新", "note": "备注")") +
                        "," + Change("add_progress", t.ID, R"(, "progress": "推进")") + "]");
  Apply(id);
  // Guards the final comparison, which would also pass if the apply had changed nothing.
  ASSERT_NE(GetTask(*store_, t.ID)->Title, before.Title);

  Undo(id);

  EXPECT_EQ(*GetTask(*store_, t.ID), before);
}

TEST_F(UndoTest, ProjectCreatedWithATaskInItGoesToo) {
  const auto id = Reply(R"([
    {"type": "create_project", "projectName": "Apollo"},
    {"type": "create_task", "title": "登月", "projectName": "Apollo"}])");
  Apply(id);

  Undo(id);

  // Once the created task is gone the project is empty, so it is removed as well.
  EXPECT_EQ(Rows("projects"), 0);
}

TEST_F(UndoTest, ProjectTheOwnerFilledByHandStays) {
  const auto id = Reply(R"([
    {"type": "create_project", "projectName": "Apollo"},
    {"type": "create_task", "title": "登月", "projectName": "Apollo"}])");
  const std::string project = Created(Apply(id), 0, "projectId");
  // A task the undo doesn't own now sits in the created project; removing the project would strand
  // it.
  const Task own = HandTask("自己加的", project);

  Undo(id);

  ASSERT_TRUE(GetProject(*store_, project).has_value());
  // One task is left: the created one is gone and the handmade one still counts.
  EXPECT_EQ(GetProject(*store_, project)->TotalTasks, 1);
  EXPECT_EQ(GetTask(*store_, own.ID)->ProjectID, project);
}

// Here the project is emptied by a restored task rather than a deleted one, so it can only be
// found empty after the task has its old project back.
TEST_F(UndoTest, ProjectIntoWhichTheApplyMovedATaskGoesWhenTheTaskMovesBack) {
  const Task t = HandTask("挪进去");
  const auto id = Reply(R"([{"type": "create_project", "projectName": "Apollo"},)" +
                        Change("update_task", t.ID, R"(, "projectName": "Apollo")") + "]");
  Apply(id);
  ASSERT_FALSE(GetTask(*store_, t.ID)->ProjectID.empty());

  Undo(id);

  EXPECT_EQ(GetTask(*store_, t.ID)->ProjectID, "");
  EXPECT_EQ(Rows("projects"), 0);
}

TEST_F(UndoTest, ToggleDoneIsUndoneButTheRemindersItCompletedStayDone) {
  const Task t = HandTask("要完成");
  Reminder rem;
  rem.TaskID = t.ID;
  rem.Title = "提醒";
  const Reminder reminder = CreateReminder(*store_, rem);
  const Task before = *GetTask(*store_, t.ID);
  const auto id = Reply("[" + Change("toggle_done", t.ID, "") + "]");
  Apply(id);
  ASSERT_EQ(GetTask(*store_, t.ID)->Status, "done");

  Undo(id);

  const Task after = *GetTask(*store_, t.ID);
  EXPECT_EQ(after.Status, before.Status);
  // The old timestamp itself comes back; the undo must not stamp the task with the current time.
  EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
  EXPECT_EQ(after.CompletedAt, "");
  EXPECT_EQ(after.Updates, before.Updates);
  // Completing the task also completed its reminder, and the undo deliberately leaves that side
  // effect in place.
  EXPECT_EQ(Scalar("SELECT status FROM reminders WHERE id = ?", {std::to_string(reminder.ID)}),
            "done");
}

TEST_F(UndoTest, LogEntriesWrittenByHandSinceTheApplyGoButOlderOnesStay) {
  const Task t = HandTask("有历史");
  AddTaskUpdate(*store_, t.ID, {.Content = "之前的进展", .Source = "manual"});
  const auto id = Reply("[" + Change("add_progress", t.ID, R"(, "progress": "AI 记的")") + "]");
  Apply(id);
  // Written after the apply, so it falls past the point in the log where the undo cuts, whoever
  // wrote it.
  AddTaskUpdate(*store_, t.ID, {.Content = "之后手写的", .Source = "manual"});
  const Task other = HandTask("别的事项");

  Undo(id);

  std::vector<std::string> contents;
  const Task after = *GetTask(*store_, t.ID);
  for (const TaskUpdate& u : after.Updates) contents.push_back(u.Content);
  // The entry added later comes first, ahead of the one logged at creation.
  EXPECT_EQ(contents[0], "之前的进展");
  EXPECT_EQ(contents.size(), 2u);  // and "created"
  // This task was also logged after the apply, but it isn't part of the message, so its entry
  // survives the cut.
  EXPECT_EQ(GetTask(*store_, other.ID)->Updates.size(), 1u);
}

TEST_F(UndoTest, MemoriesAndRemindersCreatedGoEvenIfOneWasDeletedByHand) {
  // Compared against a starting count, so the test doesn't depend on the table being empty.
  const long long memories = Rows("memories");
  const auto id = Reply(R"([
    {"type": "save_memory", "summary": "一"},
    {"type": "save_memory", "summary": "二"},
    {"type": "create_reminder", "title": "提醒"}])");
  const ApplyResult r = Apply(id);
  // One of the two created memories is already missing when the undo runs; that must not make it
  // fail.
  DeleteMemory(*store_, r.Results[0].at("memoryId").get<std::int64_t>());

  Undo(id);

  EXPECT_EQ(Rows("memories"), memories);
  EXPECT_EQ(Rows("reminders"), 0);
  EXPECT_EQ(AppliedState(id), 2);
}

TEST_F(UndoTest, OnlyAnAppliedMessageWithASnapshotCanBeUndone) {
  const auto pending = Reply(R"([{"type": "create_task", "title": "x"}])");
  const auto empty = Reply("[]");
  Apply(empty);
  // Marked as applied when saved, without going through Apply, so it has no snapshot to restore
  // from.
  const auto saved_applied =
      SaveMessageWithMeta(
          *store_, {.Role = "assistant", .InputMode = "brief", .Content = "简报", .Applied = 1})
          .ID;

  EXPECT_EQ(ErrorOf([&] { Undo(pending); }), "该操作不可撤销");
  EXPECT_EQ(ErrorOf([&] { Undo(empty); }), "该操作不可撤销");
  EXPECT_EQ(ErrorOf([&] { Undo(saved_applied); }), "该操作不可撤销");
  // An ID that matches no message gets its own error, distinct from a message that exists but
  // can't be undone.
  EXPECT_EQ(ErrorOf([&] { Undo(saved_applied + 100); }), "消息记录不存在");
}

TEST_F(UndoTest, DamagedSnapshotIsRefusedAndChangesNothing) {
  const auto id = Reply(R"([{"type": "create_task", "title": "留着"}])");
  const std::string task = Created(Apply(id), 0, "taskId");
  // In order: not JSON, not an object, the maximum update ID missing, then a string, then
  // negative, a string in place of a list, a memory ID of the wrong type, and a previous task
  // lacking most of its members.
  const char* damaged[] = {
      "not json",
      "[]",
      R"({"createdTaskIds": []})",
      R"({"createdTaskIds": [], "maxUpdateIdPrior": "3"})",
      R"({"createdTaskIds": [], "maxUpdateIdPrior": -1})",
      R"({"createdTaskIds": "t_1", "maxUpdateIdPrior": 1})",
      R"({"createdMemoryIds": ["1"], "maxUpdateIdPrior": 1})",
      R"({"previousTasks": [{"id": "t_1", "title": "x"}], "maxUpdateIdPrior": 1})",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    Exec("UPDATE assistant_messages SET undo_snapshot_json = ? WHERE id = ?",
         {text, std::to_string(id)});
    EXPECT_EQ(ErrorOf([&] { Undo(id); }), "撤销快照损坏");
    // Staying at 1 also lets the loop reuse the message: had one bad snapshot been accepted, later
    // rounds would hit the refusal for an undone message instead.
    EXPECT_EQ(AppliedState(id), 1);
    EXPECT_TRUE(GetTask(*store_, task).has_value());
  }
}

TEST_F(UndoTest, SnapshotOfOnlyTheRequiredMembersIsRead) {
  const auto id = Reply(R"([{"type": "create_task", "title": "x"}])");
  Apply(id);
  // The lists may be absent and count as empty; only the maximum update ID is required, and 0 is
  // valid where -1 is not.
  Exec(
      "UPDATE assistant_messages SET undo_snapshot_json = '{\"maxUpdateIdPrior\": 0}' "
      "WHERE id = ?",
      {std::to_string(id)});

  Undo(id);

  EXPECT_EQ(AppliedState(id), 2);
}

TEST_F(UndoTest, FailureInTheMiddleLeavesEverythingAsBefore) {
  const Task t = HandTask("改");
  const auto id = Reply(R"([
    {"type": "create_task", "title": "新"},
    {"type": "create_reminder", "title": "提醒"},)" +
                        Change("update_task", t.ID, R"(, "title": "改过")") + "]");
  const ApplyResult r = Apply(id);
  const std::string created = Created(r, 0, "taskId");
  const long long updates = Rows("task_updates");
  // The created task is deleted before the reminders; this fails the undo after it.
  Exec("CREATE TRIGGER refuse BEFORE DELETE ON reminders BEGIN SELECT RAISE(ABORT, 'no'); END");

  // The trigger's own message reaches the caller unchanged.
  EXPECT_EQ(ErrorOf([&] { Undo(id); }), "no");

  EXPECT_TRUE(GetTask(*store_, created).has_value());
  EXPECT_EQ(GetTask(*store_, t.ID)->Title, "改过");
  EXPECT_EQ(Rows("task_updates"), updates);
  EXPECT_EQ(AppliedState(id), 1);

  Exec("DROP TRIGGER refuse");
  // The same message can be undone once the obstacle is gone, which shows the failed attempt kept
  // both its state and its snapshot.
  Undo(id);
  EXPECT_FALSE(GetTask(*store_, created).has_value());
  EXPECT_EQ(GetTask(*store_, t.ID)->Title, "改");
}

TEST_F(UndoTest, TwoUndosOfOneMessageAtOnceUndoItOnce) {
  // Repeated because the two threads may interleave differently each round.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const auto id = Reply(R"([{"type": "create_task", "title": "撤一次"},
                               {"type": "save_memory", "summary": "撤一次"}])");
    Apply(id);

    std::vector<std::string> outcomes = RunTwiceAtOnce([&] { Undo(id); });

    // Either call may win, so the outcomes are sorted; the empty string is the one that succeeded
    // and sorts first.
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"", "该操作不可撤销"}));
    EXPECT_EQ(AppliedState(id), 2);
  }
}

TEST(UndoSnapshotTest, EncodesEveryMemberInOrderAndReadsItBack) {
  UndoSnapshot s;
  s.created_task_ids = {"t_1"};
  s.created_memory_ids = {7};
  s.previous_tasks.push_back({.id = "t_2",
                              .quad = "q1",
                              .sector = "个人事务",
                              .project_id = "",
                              .title = "旧",
                              .owner = "Ilvo",
                              .due = "",
                              .due_date = "",
                              .status = "open",
                              .priority = -5,
                              .note = "",
                              .done_json = "[\"a\"]",
                              .source_link = "",
                              .updated_at = "2026-03-01T00:00:00Z",
                              .completed_at = ""});
  s.max_update_id_prior = 42;

  const std::string text = EncodeUndoSnapshot(s);

  EXPECT_TRUE(text.starts_with(R"({"createdTaskIds":["t_1"],"createdMemoryIds":[7],)"
                               R"("previousTasks":[{"id":"t_2","quad":"q1",)"))
      << text;
  // The done list is already JSON text and is stored as a string, so its quotes are escaped
  // instead of becoming a nested array.
  EXPECT_NE(text.find(R"("doneJson":"[\"a\"]")"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"("completedAt":""}],"maxUpdateIdPrior":42})")) << text;
  EXPECT_EQ(DecodeUndoSnapshot(text), s);
  // With nothing recorded, the memory list is left out while the task lists are written empty, so
  // a reader must accept a missing createdMemoryIds.
  EXPECT_EQ(EncodeUndoSnapshot(UndoSnapshot{}),
            R"({"createdTaskIds":[],"previousTasks":[],"maxUpdateIdPrior":0})");
}

}  // namespace
}  // namespace orvi::store
