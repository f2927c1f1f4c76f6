/*
 * Checks how the actions proposed in an assistant reply are carried out against a store, and what
 * they leave behind. In the usual path Reply saves the owner's words and a reply with JSON
 * actions, Apply carries them out, and the test reads the results, the rows, the applied mark and
 * the undo snapshot. Results follow the order of execution, in which a project comes before the
 * task that needs it, whatever their order in the reply. Later tests make a write fail partway or
 * run two threads at once, where an apply must happen as a whole or not at all. The first two
 * tests need no store and check how actions are split by risk.
 */
#include "store/apply.h"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apply_fixture.h"
#include "base/json.h"
#include "base/time.h"
#include "store/assistant_log.h"
#include "store/memories.h"
#include "store/projects.h"
#include "store/reminders.h"
#include "store/sectors.h"
#include "store/tasks.h"

namespace orvi::store {
namespace {

// Gives "" both for a missing member and for one that is not a string. A numeric member such as
// memoryId therefore has to be read with at().
std::string text(const ApplyResultItem& item, const std::string& member) {
  auto it = item.find(member);
  return it == item.end() || !it->second.is_string() ? "" : it->second.get<std::string>();
}

TEST(ActionRiskTest, ChannelMessagesAndDeletionsNeedConfirmation) {
  // The padded, mixed-case kind shows that the risk check trims and folds case before it compares.
  // The apply itself does not: there "Create_Task" is not recognised.
  for (const char* kind : {"send_channel_message", " Send_Channel_Message ", "delete_task",
                           "delete_memory", "delete_project", "delete_reminder"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(ActionRequiresConfirmation(kind));
  }
  for (const char* kind : {"create_project", "create_task", "add_progress", "update_task",
                           "toggle_done", "move_quad", "save_memory", "create_reminder", ""}) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(ActionRequiresConfirmation(kind));
  }
}

TEST(ActionRiskTest, SplitKeepsTheOrderOfEachList) {
  std::vector<Action> actions(5);
  const char* kinds[] = {"create_task", "send_channel_message", "save_memory", "delete_task",
                         "move_quad"};
  // Each summary holds the action's original position, so the lists can be checked for order: 0, 2
  // and 4 are safe, 1 and 3 are risky.
  for (std::size_t i = 0; i < actions.size(); ++i) {
    actions[i].Type = kinds[i];
    actions[i].Summary = std::to_string(i);
  }
  const ActionsByRisk split = SplitActionsByRisk(actions);
  ASSERT_EQ(split.safe.size(), 3u);
  ASSERT_EQ(split.risky.size(), 2u);
  EXPECT_EQ(split.safe[0].Summary, "0");
  EXPECT_EQ(split.safe[1].Summary, "2");
  EXPECT_EQ(split.safe[2].Summary, "4");
  EXPECT_EQ(split.risky[0].Summary, "1");
  EXPECT_EQ(split.risky[1].Summary, "3");
}

TEST_F(ApplyTest, ProjectIsCreatedFirstAndTheTaskBeforeItJoinsIt) {
  const auto id = Reply(R"([
    {"type": "create_task", "title": "写方案", "projectName": "Apollo"},
    {"type": "create_project", "projectName": "Apollo", "projectSlug": "apollo"}])");

  const ApplyResult r = Apply(id);

  ASSERT_EQ(r.Results.size(), 2u);
  EXPECT_EQ(r.AppliedCount, 2);
  // The task stood first in the reply, but its project has to exist before it can join it, so the
  // results come out the other way round.
  EXPECT_EQ(text(r.Results[0], "type"), "create_project");
  EXPECT_EQ(text(r.Results[1], "type"), "create_task");
  const std::string project_id = text(r.Results[0], "projectId");
  EXPECT_EQ(GetTask(*store_, text(r.Results[1], "taskId"))->ProjectID, project_id);
  EXPECT_EQ(AppliedState(id), 1);
}

TEST_F(ApplyTest, TaskGoesToTheProjectTheReplyCreatedBeforeAnotherOfThatName) {
  // An older project named like the new one's slug, listed first.
  Project other;
  other.Name = "moon-shot";
  other.Slug = "beta";
  other = CreateProject(*store_, other);
  // The far-future stamp puts this project ahead of the new one in the list, so a lookup that took
  // the first project matching "moon-shot" by name or slug would pick the wrong one.
  Exec("UPDATE projects SET updated_at = '2099-01-01T00:00:00Z' WHERE id = ?", {other.ID});
  const auto id = Reply(R"([
    {"type": "create_project", "projectName": "登月计划", "projectSlug": "moon-shot"},
    {"type": "create_task", "title": "登月", "projectSlug": "MOON-SHOT"}])");

  const ApplyResult r = Apply(id);

  ASSERT_EQ(r.AppliedCount, 2);
  // The new project's slug equals the other project's name, and that must not count as the project
  // being there already.
  EXPECT_FALSE(r.Results[0].contains("existing"));
  EXPECT_EQ(GetTask(*store_, text(r.Results[1], "taskId"))->ProjectID,
            text(r.Results[0], "projectId"));
}

TEST_F(ApplyTest, SelectingOnlyTheTaskSkipsItForItsUnknownProject) {
  const auto id = Reply(R"([
    {"type": "create_task", "title": "写方案", "projectName": "Apollo"},
    {"type": "create_project", "projectName": "Apollo"}])");
  // Counted beforehand, so the test does not depend on how many tasks a new store holds.
  const long long tasks = Rows("tasks");

  // Position 0 is the task; naming it twice gives one result, and 7 is past the end and ignored.
  // The project at position 1 is not chosen, so nothing creates Apollo and the task has nowhere to
  // go.
  const ApplyResult r = Apply(id, {0, 0, 7});

  ASSERT_EQ(r.Results.size(), 1u);
  EXPECT_EQ(r.AppliedCount, 0);
  EXPECT_EQ(r.Results[0].at("skipped"), true);
  EXPECT_EQ(text(r.Results[0], "reason"), "关联项目不存在或未勾选创建");
  EXPECT_EQ(Rows("projects"), 0);
  EXPECT_EQ(Rows("tasks"), tasks);
  // The reply counts as applied although its one chosen action was skipped, so skipping does not
  // leave it open for another apply.
  EXPECT_EQ(AppliedState(id), 1);
}

TEST_F(ApplyTest, ProjectOfTheSameNameInOtherCaseIsFoundNotCreated) {
  Project p;
  p.Name = "Apollo";
  const Project existing = CreateProject(*store_, p);
  const auto id = Reply(R"([{"type": "create_project", "projectName": "APOLLO"}])");

  const ApplyResult r = Apply(id);

  ASSERT_EQ(r.Results.size(), 1u);
  // Finding the project counts as carrying the action out. The result then gives the stored title
  // "Apollo", not the "APOLLO" of the reply.
  EXPECT_EQ(r.AppliedCount, 1);
  EXPECT_EQ(r.Results[0].at("existing"), true);
  EXPECT_EQ(text(r.Results[0], "projectId"), existing.ID);
  EXPECT_EQ(text(r.Results[0], "title"), "Apollo");
  EXPECT_EQ(Rows("projects"), 1);
  // The snapshot is what an undo works from. Listing a project that was there before as created
  // would expose it to removal with the reply's own work.
  EXPECT_FALSE(base::Parse(SnapshotText(id)).contains("createdProjectIds"));
}

TEST_F(ApplyTest, ActionsThatCannotBeCarriedOutAreSkippedWithTheirReason) {
  const struct {
    const char* label;
    const char* action;
    const char* reason;  // nullptr: passed over without a result
  } cases[] = {
      {"project without a name", R"({"type": "create_project", "summary": "建项目"})",
       "项目名称不能为空"},
      {"task of an unknown project",
       R"({"type": "create_task", "title": "x", "projectId": "p_no"})",
       "关联项目不存在或未勾选创建"},
      {"change of a task that is gone", R"({"type": "update_task", "taskId": "t_gone"})",
       "未找到对应事项"},
      {"task change without a task id", R"({"type": "update_task", "title": "x"})", nullptr},
      {"task without a title", R"({"type": "create_task", "summary": "x"})", "事项标题不能为空"},
      {"memory without any text", R"({"type": "save_memory"})", "记忆标题和内容不能同时为空"},
      {"reminder without a title", R"({"type": "create_reminder", "remindBody": "x"})",
       "提醒标题不能为空"},
      {"channel message without text", R"({"type": "send_channel_message", "channel": "feishu"})",
       "消息正文为空"},
      {"a kind the apply does not carry out", R"({"type": "delete_task", "taskId": "t_1"})",
       nullptr},
      {"kinds are compared exactly", R"({"type": "Create_Task", "title": "x"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case is a reply with a single action, so there is one result when it is skipped with a
    // reason and none when it is passed over. Deletions are in the second group: the risk check
    // knows them, but this apply does not carry them out.
    const ApplyResult r = Apply(Reply(std::string("[") + c.action + "]"));
    EXPECT_EQ(r.AppliedCount, 0);
    if (c.reason == nullptr) {
      EXPECT_TRUE(r.Results.empty());
      continue;
    }
    ASSERT_EQ(r.Results.size(), 1u);
    EXPECT_EQ(r.Results[0].at("skipped"), true);
    EXPECT_EQ(text(r.Results[0], "reason"), c.reason);
  }
}

TEST_F(ApplyTest, SkippedActionDoesNotStopTheOthers) {
  const auto id = Reply(R"([
    {"type": "create_task", "title": "第一件"},
    {"type": "update_task", "taskId": "t_gone", "title": "x"},
    {"type": "create_task", "title": "第二件"}])");

  const ApplyResult r = Apply(id);

  // The skipped action keeps its place among the results, so the second new task is at index 2,
  // while the applied count leaves it out.
  ASSERT_EQ(r.Results.size(), 3u);
  EXPECT_EQ(r.AppliedCount, 2);
  EXPECT_EQ(text(r.Results[2], "title"), "第二件");
}

TEST_F(ApplyTest, ToggleDoneSetsDoneUnlessDoneIsFalse) {
  const struct {
    const char* label;
    const char* extra;
    const char* want;
  } cases[] = {
      {"done absent", "", "done"},
      {"done false", R"(, "done": false)", "open"},
      {"done true, status ignored", R"(, "done": true, "status": "blocked")", "done"},
      {"done absent, status ignored", R"(, "status": "in_progress")", "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Task t = HandTask("切换");
    // Starting from in_progress makes both outcomes visible, since neither "done" nor "open" is
    // the status the task already had.
    Exec("UPDATE tasks SET status = 'in_progress' WHERE id = ?", {t.ID});
    // The extra members are spliced in after the task id, which gives for example {"type":
    // "toggle_done", "taskId": "...", "done": false}.
    Apply(Reply(R"([{"type": "toggle_done", "taskId": ")" + t.ID + "\"" + c.extra + "}]"));
    EXPECT_EQ(GetTask(*store_, t.ID)->Status, c.want);
  }
}

TEST_F(ApplyTest, MoveWithAProgressNoteMovesAndLogsBoth) {
  Task t = HandTask("挪一下");
  const auto id = Reply(R"([{"type": "move_quad", "taskId": ")" + t.ID +
                        R"(", "quad": "q1", "progress": "客户催了"}])");

  const ApplyResult r = Apply(id);

  ASSERT_EQ(r.AppliedCount, 1);
  const Task after = *GetTask(*store_, t.ID);
  EXPECT_EQ(after.Quad, "q1");
  std::vector<std::string> types;
  for (const TaskUpdate& u : after.Updates) types.push_back(u.UpdateType);
  // The log reads newest first: the task was created, then moved, then given its progress note.
  // One action thus writes two entries.
  EXPECT_EQ(types, (std::vector<std::string>{"progress", "quad_move", "created"}));
}

TEST_F(ApplyTest, TwoChangesOfOneTaskKeepOneRowAsItWasBeforeTheFirst) {
  Task t = HandTask("原标题");
  const auto id = Reply(R"([
    {"type": "update_task", "taskId": ")" +
                        t.ID + R"(", "title": "新标题"},
    {"type": "add_progress", "taskId": ")" +
                        t.ID + R"(", "progress": "推进了"}])");

  Apply(id);

  const base::Json snapshot = base::Parse(SnapshotText(id));
  // Both actions touch the same task, but one row is kept, with the title from before the first
  // change. A row taken before the second would hold the new title, and an undo would restore that
  // instead of the original.
  ASSERT_EQ(snapshot["previousTasks"].size(), 1u);
  EXPECT_EQ(snapshot["previousTasks"][0]["title"], "原标题");
  EXPECT_EQ(snapshot["previousTasks"][0]["doneJson"], "[]");
  EXPECT_EQ(snapshot["createdTaskIds"], base::Json::array());
  EXPECT_EQ(GetTask(*store_, t.ID)->Title, "新标题");
}

TEST_F(ApplyTest, TaskChangeMovesATaskIntoAProjectByName) {
  Project p;
  p.Name = "Apollo";
  const Project project = CreateProject(*store_, p);
  Task t = HandTask("归档");

  // The name is matched without regard to case: "apollo" finds the project stored as "Apollo".
  Apply(
      Reply(R"([{"type": "update_task", "taskId": ")" + t.ID + R"(", "projectName": "apollo"}])"));

  EXPECT_EQ(GetTask(*store_, t.ID)->ProjectID, project.ID);
}

TEST_F(ApplyTest, SavedMemoryDefaults) {
  const auto id = Reply(R"([
    {"type": "save_memory", "summary": "周五不开会"},
    {"type": "save_memory", "title": "称呼", "note": "叫我老王", "memoryPinned": false,
     "memoryCategory": "people"}])");

  const ApplyResult r = Apply(id);

  ASSERT_EQ(r.AppliedCount, 2);
  std::vector<Memory> created;
  // Picks out the two new memories by id, so others in the store do not matter, and keeps the
  // order of the list. The first action has no pin setting and becomes pinned, which puts it ahead
  // of the second, where pinning is off.
  for (const Memory& m : ListMemories(*store_, "")) {
    if (m.ID == r.Results[0].at("memoryId") || m.ID == r.Results[1].at("memoryId")) {
      created.push_back(m);
    }
  }
  ASSERT_EQ(created.size(), 2u);
  // Pinned first.
  EXPECT_EQ(created[0].Title, "周五不开会");
  // With a summary alone, the same text serves as both title and content.
  EXPECT_EQ(created[0].Content, "周五不开会");
  EXPECT_TRUE(created[0].Pinned);
  EXPECT_EQ(created[0].Source, "ai");
  EXPECT_EQ(created[1].Content, "叫我老王");
  EXPECT_EQ(created[1].Category, "people");
  EXPECT_FALSE(created[1].Pinned);
}

TEST_F(ApplyTest, ReminderWithoutATimeIsOneHourFromNowInLocalTime) {
  // The clock stands at 15:30:40 UTC, which is 23:30:40 at +08:00. One hour later is 00:30:40 on
  // the next day, and the seconds are dropped, so the default reminder is at "2026-03-02 00:30".
  const FixedClock clock("2026-03-01T15:30:40Z");
  const auto id = Reply(R"([
    {"type": "create_reminder", "summary": "交周报"},
    {"type": "create_reminder", "title": "开会", "remindAt": " 2026-03-05 09:00 ", "remindBody": " 带电脑 "}])");

  const ApplyResult r = Apply(id);

  ASSERT_EQ(r.AppliedCount, 2);
  const std::vector<Reminder> reminders = ListReminders(*store_, "pending");
  ASSERT_EQ(reminders.size(), 2u);
  EXPECT_EQ(reminders[0].Title, "交周报");
  EXPECT_EQ(reminders[0].RemindAt, "2026-03-02 00:30");
  EXPECT_EQ(reminders[0].Kind, "custom");
  // A time given in the reply is taken as local time and kept as written, apart from the spaces
  // around it.
  EXPECT_EQ(reminders[1].RemindAt, "2026-03-05 09:00");
  EXPECT_EQ(reminders[1].Body, "带电脑");
}

TEST_F(ApplyTest, ChannelMessageNamesItsChannelAndText) {
  const struct {
    const char* label;
    const char* action;
    const char* channel;
    const char* message;
  } cases[] = {
      {"Slack is not one of the three", R"({"channel": "Slack", "message": "hi"})", "all", "hi"},
      {"channel trimmed and lower-cased", R"({"channel": " WeChat ", "message": "hi"})", "wechat",
       "hi"},
      {"no channel", R"({"message": " hi "})", "all", "hi"},
      {"note when no message", R"({"channel": "feishu", "note": "n", "title": "t"})", "feishu",
       "n"},
      {"title next", R"({"title": "t", "summary": "s"})", "all", "t"},
      {"summary last", R"({"summary": "s"})", "all", "s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string action = c.action;
    // Inserts the type right after the opening brace, so each case above lists just the members it
    // is about. The text is taken from message, then note, then title, then summary; a missing or
    // unknown channel becomes "all".
    action.insert(1, R"("type": "send_channel_message", )");
    const ApplyResult r = Apply(Reply("[" + action + "]"));
    ASSERT_EQ(r.Results.size(), 1u);
    EXPECT_EQ(r.AppliedCount, 1);
    EXPECT_EQ(text(r.Results[0], "channel"), c.channel);
    EXPECT_EQ(text(r.Results[0], "message"), c.message);
    EXPECT_TRUE(r.Results[0].contains("summary"));
  }
}

TEST_F(ApplyTest, ApplyingTwiceIsRefusedAndAgainAfterUndoWorks) {
  const auto id = Reply(R"([{"type": "create_task", "title": "一次"}])");
  const std::string first_task = text(Apply(id).Results[0], "taskId");
  const std::string first_snapshot = SnapshotText(id);

  EXPECT_EQ(ErrorOf([&] { Apply(id); }), "该指令已经执行过了");

  // The undo makes the reply open for applying again. The second apply creates a new task with its
  // own id and writes a new snapshot; it does not bring the first task back.
  UndoAssistantActions(*store_, id);
  const ApplyResult again = Apply(id);

  EXPECT_EQ(again.AppliedCount, 1);
  EXPECT_NE(text(again.Results[0], "taskId"), first_task);
  EXPECT_NE(SnapshotText(id), first_snapshot);
  EXPECT_EQ(AppliedState(id), 1);
  EXPECT_FALSE(GetTask(*store_, first_task).has_value());
}

TEST_F(ApplyTest, ReplyWithoutActionsIsMarkedAppliedWithoutASnapshot) {
  const auto id = Reply("[]");

  const ApplyResult r = Apply(id);

  // An empty list is not an error: the result is the default one and the reply is still marked
  // applied. An id that matches no message is an error, as the last check shows.
  EXPECT_EQ(r, ApplyResult{});
  EXPECT_EQ(AppliedState(id), 1);
  EXPECT_EQ(SnapshotText(id), "");
  EXPECT_EQ(ErrorOf([&] { Apply(id + 100); }), "消息记录不存在");
}

TEST_F(ApplyTest, SourceAndWordsComeFromTheOwnersMessageJustBefore) {
  const struct {
    const char* label;
    const char* mode;
    const char* want_source;
  } cases[] = {
      {"voice", "voice", "voice"},
      {"typed", "text", "ai"},
      {"only exactly voice counts", "Voice", "ai"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The mode is part of the words, so each case has its own text to look for in the log. "Voice"
    // with a capital is not the voice mode and gives "ai".
    const auto id = Reply(R"([{"type": "create_task", "title": "听写"},
                               {"type": "save_memory", "summary": "记下"}])",
                          c.mode, std::string("原话 ") + c.mode);
    // A later message of the owner is not the one that led to the reply.
    SaveMessageWithMeta(*store_,
                        {.Role = "user", .InputMode = "text", .Content = "后来的话", .Applied = 1});
    const ApplyResult r = Apply(id);
    const Task t = *GetTask(*store_, text(r.Results[0], "taskId"));
    // A new task has a single log entry, the one for its creation, and that entry carries the
    // source and the raw words.
    ASSERT_EQ(t.Updates.size(), 1u);
    EXPECT_EQ(t.Updates[0].Source, c.want_source);
    EXPECT_EQ(t.Updates[0].RawInput, std::string("原话 ") + c.mode);
    // The memory's id is a number, so dump gives plain digits that fit the query's parameter.
    EXPECT_EQ(
        Scalar("SELECT source FROM memories WHERE id = ?", {r.Results[1].at("memoryId").dump()}),
        c.want_source);
  }
}

TEST_F(ApplyTest, ReplyWithoutAnEarlierOwnerMessageIsTheAssistantsOwn) {
  // Saved directly, because Reply would put an owner's message in front of it. With none before
  // it, the source falls back to "ai" and the raw words stay empty.
  const auto id =
      SaveMessageWithMeta(
          *store_,
          {.Role = "assistant",
           .InputMode = "job",
           .Content = "定时任务",
           .Actions = {Decode<Action>(base::Parse(R"({"type": "create_task", "title": "x"})"))},
           .Engine = "agy"})
          .ID;
  const ApplyResult r = Apply(id);
  const Task t = *GetTask(*store_, text(r.Results[0], "taskId"));
  EXPECT_EQ(t.Updates[0].Source, "ai");
  EXPECT_EQ(t.Updates[0].RawInput, "");
}

TEST_F(ApplyTest, FailedWriteLeavesNothingAndARetryDoesNotDuplicate) {
  const auto id = Reply(R"([
    {"type": "create_project", "projectName": "Apollo", "sector": "新板块"},
    {"type": "create_task", "title": "先建的", "projectName": "Apollo"},
    {"type": "create_reminder", "title": "后建的"}])");
  const long long tasks = Rows("tasks");
  const long long updates = Rows("task_updates");
  const std::string sectors = Scalar("SELECT value FROM settings WHERE key = 'custom_sectors'");
  // The trigger refuses the reminder, the last action, when the project, its new sector and the
  // task have already been written. The checks below therefore show that earlier writes of the
  // same apply are taken back, including the sector list kept in the settings.
  Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON reminders BEGIN SELECT RAISE(ABORT, 'refused'); END");

  // The text given to RAISE comes through as the message of the error.
  EXPECT_EQ(ErrorOf([&] { Apply(id); }), "refused");

  EXPECT_EQ(Rows("tasks"), tasks);
  EXPECT_EQ(Rows("task_updates"), updates);
  EXPECT_EQ(Rows("projects"), 0);
  EXPECT_EQ(Scalar("SELECT value FROM settings WHERE key = 'custom_sectors'"), sectors);
  EXPECT_EQ(AppliedState(id), 0);
  EXPECT_EQ(SnapshotText(id), "");

  Exec("DROP TRIGGER refuse");
  // The failed try left the reply unapplied, so the same id can be applied again. All three
  // actions count, and the one extra task and single project show that nothing was left over from
  // the first try.
  EXPECT_EQ(Apply(id).AppliedCount, 3);
  EXPECT_EQ(Rows("tasks"), tasks + 1);
  EXPECT_EQ(Rows("projects"), 1);
}

TEST_F(ApplyTest, UnreadableUpdateLogFailsTheApplyBeforeAnyChange) {
  // The memory needs no log; the apply must fail all the same, since a
  // snapshot without the log's mark cannot be undone safely.
  const auto id = Reply(R"([{"type": "save_memory", "summary": "记下"}])");
  const long long memories = Rows("memories");
  // With the table renamed, reading the update log fails. The error's wording comes from below the
  // apply, so the test asks just that there is one.
  Exec("ALTER TABLE task_updates RENAME TO task_updates_away");

  EXPECT_NE(ErrorOf([&] { Apply(id); }), "");
  Exec("ALTER TABLE task_updates_away RENAME TO task_updates");

  EXPECT_EQ(Rows("memories"), memories);
  EXPECT_EQ(AppliedState(id), 0);
}

TEST_F(ApplyTest, TwoAppliesOfOneMessageAtOnceApplyItOnce) {
  // Several rounds give the two threads more chances to meet at different points. The project name
  // carries the round number, so each round creates a new project and the total is round + 1; a
  // repeated name would be found instead of created.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const auto id = Reply(R"([
      {"type": "create_project", "projectName": "并发)" +
                          std::to_string(round) + R"("},
      {"type": "create_task", "title": "只一次"},
      {"type": "save_memory", "summary": "只一次"}])");
    const long long tasks = Rows("tasks");
    const long long memories = Rows("memories");

    std::vector<std::string> outcomes = RunTwiceAtOnce([&] { Apply(id); });

    // Either thread may win, so the outcomes are sorted: the winner's "" comes before the loser's
    // refusal.
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"", "该指令已经执行过了"}));
    EXPECT_EQ(Rows("tasks"), tasks + 1);
    EXPECT_EQ(Rows("memories"), memories + 1);
    EXPECT_EQ(Rows("projects"), round + 1);
  }
}

// An apply creates tasks and projects in new sectors while another thread
// changes the sector list: neither may wait on the other for ever.
TEST_F(ApplyTest, ApplyAndSectorChangesAtOnceDoNotDeadlock) {
  // The replies are saved before the thread starts, so the two loops that follow overlap on
  // applies and sector changes alone. The remainders 5, 7 and 9 make sector names repeat, so some
  // calls bring a new sector and others name one used before.
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back(Reply(R"([{"type": "create_project", "projectName": "P)" + std::to_string(i) +
                        R"(", "sector": "新板块)" + std::to_string(i % 5) + R"("},
      {"type": "create_task", "title": "T", "sector": "另一个)" +
                        std::to_string(i % 7) + R"("}])"));
  }
  std::thread sectors([this] {
    for (int i = 0; i < 40; ++i) {
      EnsureSector(*store_, "线程板块" + std::to_string(i % 9));
      UpdateSectors(*store_, GetSectors(*store_));
    }
  });
  // A deadlock would show as a test that hangs here or at the join, not as a failed check.
  for (std::int64_t id : ids) Apply(id);
  sectors.join();
  // The 40 project names differ, so one project for each reply shows that no apply was lost.
  EXPECT_EQ(Rows("projects"), 40);
}

}  // namespace
}  // namespace orvi::store
