/*
 * Tests the jobs of a project and the record of their runs. A run is either recorded in one step
 * or begun first and recorded later under the same ID, and recording also copies its result into
 * the Last fields of the job. Runs that were begun but never recorded are closed by
 * MarkUnfinishedProjectJobRuns. A run can name an assistant message, and the last test follows
 * that link from project to run to message. FixedClock is moved between calls wherever a test
 * depends on times or their order.
 */
#include "store/project_jobs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apply_fixture.h"
#include "base/json.h"
#include "store/apply.h"
#include "store/assistant_log.h"

namespace orvi::store {
namespace {

class ProjectJobsTest : public ApplyTest {
 protected:
  // An empty kind and expression are left for CreateProjectJob to fill in. The prompt is fixed
  // because a blank one would be refused.
  ProjectJob Job(const std::string& project, const std::string& name, const std::string& kind = "",
                 const std::string& expr = "", bool enabled = true) {
    ProjectJob j;
    j.ProjectID = project;
    j.Name = name;
    j.Prompt = "总结进展";
    j.ScheduleKind = kind;
    j.ScheduleExpr = expr;
    j.Enabled = enabled;
    return CreateProjectJob(*store_, j);
  }

  // Records a finished run directly, without BeginProjectJobRun. It sets no ID, so every call adds
  // a row.
  ProjectJobRun Run(const ProjectJob& job, std::int64_t message_id = 0) {
    ProjectJobRun r;
    r.JobID = job.ID;
    r.ProjectID = job.ProjectID;
    r.Trigger = "manual";
    r.Status = "ok";
    r.Summary = "一切正常";
    r.MessageID = message_id;
    return RecordProjectJobRun(*store_, r);
  }

  static std::vector<std::string> Names(const std::vector<ProjectJob>& jobs) {
    std::vector<std::string> names;
    for (const ProjectJob& j : jobs) names.push_back(j.Name);
    return names;
  }
};

TEST_F(ProjectJobsTest, CreateStoresTheNormalisedJob) {
  const FixedClock clock("2026-03-01T08:00:00Z");
  ProjectJob in;
  in.ProjectID = " p_1 ";
  in.Name = " 周报 ";
  in.Prompt = " 写周报 ";
  in.ScheduleKind = "Weekly";
  in.ScheduleExpr = "Fri:17:00";
  in.NotifyChannels = "Slack";
  in.Enabled = true;

  const ProjectJob made = CreateProjectJob(*store_, in);

  EXPECT_TRUE(made.ID.starts_with("job_")) << made.ID;
  EXPECT_EQ(made.ProjectID, "p_1");
  EXPECT_EQ(made.Name, "周报");
  EXPECT_EQ(made.Prompt, "写周报");
  EXPECT_EQ(made.ScheduleKind, "weekly");
  EXPECT_EQ(made.ScheduleExpr, "fri:17:00");
  EXPECT_EQ(made.NotifyChannels, "slack");
  EXPECT_EQ(made.CreatedAt, "2026-03-01T08:00:00Z");
  EXPECT_EQ(made.UpdatedAt, made.CreatedAt);
  // Reading the row back must give what create returned, so callers can use the returned job
  // without another lookup. The spaces show that the ID is trimmed.
  EXPECT_EQ(*GetProjectJob(*store_, " " + made.ID + " "), made);
  // With neither kind nor expression given, the job gets the time 08:30.
  EXPECT_EQ(Job("p_1", "默认").ScheduleExpr, "08:30");
  EXPECT_EQ(Job("p_1", "邮件", "manual", "", true).NotifyChannels, "all");
}

TEST_F(ProjectJobsTest, CreateRefusalsComeInOrderAndStoreNothing) {
  const struct {
    const char* label;
    const char* project;
    const char* name;
    const char* prompt;
    const char* kind;
    const char* want;
  } cases[] = {
      {"no project comes first", " ", "", "", "cron", "缺少所属项目 ID"},
      {"then the name", "p_1", "\u3000", "", "cron", "定时任务名称不能为空"},
      {"then the prompt", "p_1", "n", " ", "cron", "定时任务执行指令不能为空"},
      {"then the schedule", "p_1", "n", "p", "cron",
       "不支持的调度类型（仅支持 daily / weekly / interval_hours / manual）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProjectJob j;
    j.ProjectID = c.project;
    j.Name = c.name;
    j.Prompt = c.prompt;
    j.ScheduleKind = c.kind;
    EXPECT_EQ(ErrorOf([&] { CreateProjectJob(*store_, j); }), c.want);
  }
  EXPECT_EQ(Rows("project_jobs"), 0);
}

TEST_F(ProjectJobsTest, GivenIdIsKeptAndADuplicateFails) {
  ProjectJob j;
  j.ID = "job_mine";
  j.ProjectID = "p_1";
  j.Name = "n";
  j.Prompt = "p";
  EXPECT_EQ(CreateProjectJob(*store_, j).ID, "job_mine");
  // A second job with the same ID is an error and does not overwrite the first, unlike a mount
  // with a repeated alias.
  EXPECT_THROW(CreateProjectJob(*store_, j), StoreError);
}

TEST_F(ProjectJobsTest, ListsOrderEnabledFirstThenNewestAndEnabledOnesOldestFirst) {
  FixedClock clock("2026-03-01T08:00:00Z");
  Job("p_1", "旧的");
  clock.Set("2026-03-01T09:00:00Z");
  // This job is newer than the first one. By time alone it would come before it, so its place at
  // the end shows that being enabled counts first.
  Job("p_1", "停用的", "", "", false);
  clock.Set("2026-03-01T10:00:00Z");
  Job("p_2", "别的项目");
  clock.Set("2026-03-01T11:00:00Z");
  Job("p_1", "新的");

  EXPECT_EQ(Names(ListProjectJobs(*store_, " p_1 ")),
            (std::vector<std::string>{"新的", "旧的", "停用的"}));
  // An empty project ID lists the jobs of every project.
  EXPECT_EQ(Names(ListProjectJobs(*store_, "")),
            (std::vector<std::string>{"新的", "别的项目", "旧的", "停用的"}));
  // Here the order is reversed, oldest first, and the disabled job is missing.
  EXPECT_EQ(Names(ListAllEnabledProjectJobs(*store_)),
            (std::vector<std::string>{"旧的", "别的项目", "新的"}));
}

TEST_F(ProjectJobsTest, UpdateChangesTheGivenFieldsOnly) {
  FixedClock clock("2026-03-01T08:00:00Z");
  const ProjectJob job = Job("p_1", "日报", "daily", "09:00");
  // Gives the job a run result, so that the test can see the patch leave it alone.
  Run(job, 7);
  clock.Set("2026-03-02T08:00:00Z");
  ProjectJobPatch patch;
  patch.Name = " 晨报 ";
  patch.ScheduleExpr = "07:45";
  patch.NotifyChannels = "FEISHU";
  patch.Enabled = false;

  const ProjectJob changed = UpdateProjectJob(*store_, job.ID, patch);

  EXPECT_EQ(changed.Name, "晨报");
  EXPECT_EQ(changed.ScheduleKind, "daily");
  EXPECT_EQ(changed.ScheduleExpr, "07:45");
  EXPECT_EQ(changed.NotifyChannels, "feishu");
  EXPECT_FALSE(changed.Enabled);
  // The prompt was not set in the patch. An unset field keeps its value, while one set to blank is
  // refused, as the next test shows.
  EXPECT_EQ(changed.Prompt, job.Prompt);
  EXPECT_EQ(changed.LastMessageID, 7);
  EXPECT_EQ(changed.UpdatedAt, "2026-03-02T08:00:00Z");
  EXPECT_EQ(changed.CreatedAt, job.CreatedAt);
  EXPECT_EQ(*GetProjectJob(*store_, job.ID), changed);
}

TEST_F(ProjectJobsTest, UpdateRefusalsChangeNothing) {
  const ProjectJob job = Job("p_1", "日报", "daily", "08:30");
  auto patchOf = [](auto fill) {
    ProjectJobPatch p;
    fill(p);
    return p;
  };
  const struct {
    const char* label;
    ProjectJobPatch patch;
    const char* want;
  } cases[] = {
      {"blank name", patchOf([](auto& p) { p.Name = " "; }), "定时任务名称不能为空"},
      {"blank prompt", patchOf([](auto& p) { p.Prompt = ""; }), "定时任务执行指令不能为空"},
      {"a new kind keeps the stored daily time, which is no weekly form", patchOf([](auto& p) {
         // The schedule is checked after the patch is merged with the stored job. The stored
         // "08:30" has no weekday in front, as "fri:17:00" would, so it is no weekly form. The
         // name is changed as well, to show that a refused patch is not applied in part.
         p.Name = "改名";
         p.ScheduleKind = "weekly";
       }),
       "每周星期标识需为 mon/tue/wed/thu/fri/sat/sun"},
      {"bad time", patchOf([](auto& p) { p.ScheduleExpr = "25:00"; }),
       "每日定时格式应为 HH:MM（例如 08:30）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ErrorOf([&] { UpdateProjectJob(*store_, job.ID, c.patch); }), c.want);
    // Compares the whole job, so a changed UpdatedAt would fail as well.
    EXPECT_EQ(*GetProjectJob(*store_, job.ID), job);
  }
  EXPECT_EQ(ErrorOf([&] { UpdateProjectJob(*store_, "job_none", {}); }), "定时任务不存在");
}

TEST_F(ProjectJobsTest, SwitchingToManualDropsTheExpression) {
  const ProjectJob job = Job("p_1", "日报", "daily", "08:30");
  ProjectJobPatch patch;
  patch.ScheduleKind = "manual";
  // Only the kind is given. The stored "08:30" is cleared, whereas the change to weekly above kept
  // it and was refused.
  const ProjectJob changed = UpdateProjectJob(*store_, job.ID, patch);
  EXPECT_EQ(changed.ScheduleKind, "manual");
  EXPECT_EQ(changed.ScheduleExpr, "");
}

TEST_F(ProjectJobsTest, RecordingARunFillsItsTimesAndCopiesItIntoTheJob) {
  FixedClock clock("2026-03-01T08:00:00Z");
  const ProjectJob job = Job("p_1", "日报");
  // Half an hour later than the job's creation, so the run's times cannot be mistaken for the
  // job's.
  clock.Set("2026-03-01T08:30:00Z");
  ProjectJobRun in;
  in.JobID = job.ID;
  in.ProjectID = "p_1";
  in.Trigger = "schedule";
  in.Status = "error";
  in.Summary = "失败";
  in.Error = "超时";
  in.MessageID = 12;
  in.UsedTools = {"mcp:mail"};

  // The input has no times. Both are filled with the current one, 08:30, so the run seems to take
  // no time at all.
  const ProjectJobRun run = RecordProjectJobRun(*store_, in);

  EXPECT_GT(run.ID, 0);
  EXPECT_EQ(run.StartedAt, "2026-03-01T08:30:00Z");
  EXPECT_EQ(run.FinishedAt, "2026-03-01T08:30:00Z");
  const ProjectJob after = *GetProjectJob(*store_, job.ID);
  EXPECT_EQ(after.LastRunAt, run.FinishedAt);
  EXPECT_EQ(after.LastStatus, "error");
  EXPECT_EQ(after.LastSummary, "失败");
  EXPECT_EQ(after.LastError, "超时");
  EXPECT_EQ(after.LastMessageID, 12);
  EXPECT_EQ(after.UpdatedAt, "2026-03-01T08:30:00Z");
  // A limit of 0 does not mean no rows: the run is still returned.
  const std::vector<ProjectJobRun> runs = ListProjectJobRuns(*store_, "p_1", 0);
  ASSERT_EQ(runs.size(), 1u);
  ProjectJobRun want = run;
  // The listing adds the name of the job, which the input did not carry, so it is set here before
  // comparing.
  want.JobName = "日报";
  EXPECT_EQ(runs[0], want);

  // A job may be deleted while it runs. Recording its result must then not fail, though there is
  // no job to copy it into.
  in.JobID = "job_gone";
  EXPECT_NO_THROW(RecordProjectJobRun(*store_, in));
}

TEST_F(ProjectJobsTest, ABegunRunIsRecordedInItsPlace) {
  FixedClock clock("2026-03-01T08:00:00Z");
  const ProjectJob job = Job("p_1", "日报");
  ProjectJobRun start;
  start.JobID = job.ID;
  start.ProjectID = "p_1";
  start.Trigger = "schedule";
  start.Status = "ok";  // whatever the caller says, it is running

  // Stores the row before the work is done, so that a run in progress can be seen and, if it is
  // cut off, found later.
  ProjectJobRun run = BeginProjectJobRun(*store_, start);

  EXPECT_GT(run.ID, 0);
  EXPECT_EQ(run.Status, "running");
  EXPECT_EQ(run.StartedAt, "2026-03-01T08:00:00Z");
  ASSERT_EQ(ListProjectJobRuns(*store_, "p_1", 20).size(), 1u);
  EXPECT_EQ(ListProjectJobRuns(*store_, "p_1", 20)[0].Status, "running");
  EXPECT_EQ(GetProjectJob(*store_, job.ID)->LastStatus, "") << "the job shows no run yet";

  clock.Set("2026-03-01T08:05:00Z");
  run.Status = "ok";
  run.Summary = "完成";
  // run still carries the ID from the begin call, so that row is completed instead of a second one
  // being added. Its start stays 08:00 and its finish becomes 08:05.
  const ProjectJobRun recorded = RecordProjectJobRun(*store_, run);

  EXPECT_EQ(recorded.ID, run.ID);
  const std::vector<ProjectJobRun> runs = ListProjectJobRuns(*store_, "p_1", 20);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "ok");
  EXPECT_EQ(runs[0].StartedAt, "2026-03-01T08:00:00Z");
  EXPECT_EQ(runs[0].FinishedAt, "2026-03-01T08:05:00Z");
  EXPECT_EQ(GetProjectJob(*store_, job.ID)->LastStatus, "ok");

  run.ID = 4242;  // no such row: added as a new run
  EXPECT_NE(RecordProjectJobRun(*store_, run).ID, 4242);
  EXPECT_EQ(ListProjectJobRuns(*store_, "p_1", 20).size(), 2u);
}

TEST_F(ProjectJobsTest, RunsLeftRunningAreMarkedFailed) {
  FixedClock clock("2026-03-01T08:00:00Z");
  const ProjectJob cut = Job("p_1", "被打断");
  const ProjectJob later = Job("p_1", "后来又跑过");
  const ProjectJob finished = Job("p_1", "正常");
  ProjectJobRun start;
  start.ProjectID = "p_1";
  start.Trigger = "schedule";
  start.JobID = cut.ID;
  const ProjectJobRun cut_run = BeginProjectJobRun(*store_, start);
  start.JobID = later.ID;
  // The returned run is dropped and never recorded, so this job has one run left open at 08:00
  // and, from the lines below, a finished one at 09:00.
  BeginProjectJobRun(*store_, start);
  clock.Set("2026-03-01T09:00:00Z");
  Run(later);
  Run(finished);

  // Counts the two begun runs. Those recorded through Run were never open and are not touched.
  EXPECT_EQ(MarkUnfinishedProjectJobRuns(*store_, "服务中断"), 2);

  for (const ProjectJobRun& r : ListProjectJobRuns(*store_, "p_1", 20)) {
    SCOPED_TRACE(r.JobName);
    EXPECT_NE(r.Status, "running");
    // The runs recorded at 09:00 have no such error and keep their own status.
    if (r.Error == "服务中断") {
      EXPECT_EQ(r.Status, "error");
    }
  }
  const ProjectJob after = *GetProjectJob(*store_, cut.ID);
  EXPECT_EQ(after.LastStatus, "error");
  EXPECT_EQ(after.LastError, "服务中断");
  // The job shows when the cut run started, 08:00, not 09:00 when it was marked.
  EXPECT_EQ(after.LastRunAt, cut_run.StartedAt);
  EXPECT_EQ(GetProjectJob(*store_, later.ID)->LastStatus, "ok") << "its later run stands";
  EXPECT_EQ(GetProjectJob(*store_, finished.ID)->LastStatus, "ok");
  // Nothing is left running, so calling it again changes nothing.
  EXPECT_EQ(MarkUnfinishedProjectJobRuns(*store_, "服务中断"), 0);
}

TEST_F(ProjectJobsTest, RunsAreListedNewestFirstWithinTheLimit) {
  const ProjectJob job = Job("p_1", "日报");
  // Five more than the 20 that a listing returns at most, even when asked for 500.
  for (int i = 0; i < 25; ++i) Run(job);
  const ProjectJob other = Job("p_2", "别的");
  Run(other);
  // Damages the stored JSON of each run of this job. The listing must then give an empty tool list
  // and not fail.
  Exec("UPDATE project_job_runs SET used_tools_json = 'oops' WHERE job_id = ?", {job.ID});

  const std::vector<ProjectJobRun> runs = ListProjectJobRuns(*store_, "p_1", 500);

  ASSERT_EQ(runs.size(), 20u);
  EXPECT_GT(runs[0].ID, runs[19].ID);
  EXPECT_TRUE(runs[0].UsedTools.empty());
  EXPECT_EQ(ListProjectJobRuns(*store_, "p_1", 3).size(), 3u);
}

TEST_F(ProjectJobsTest, DeletingAJobTakesItsRunsOnly) {
  const ProjectJob job = Job("p_1", "删掉");
  const ProjectJob kept = Job("p_1", "留下");
  Run(job);
  Run(job);
  Run(kept);

  DeleteProjectJob(*store_, " " + job.ID + " ");
  // Deleting a job that does not exist is quietly accepted.
  DeleteProjectJob(*store_, "job_none");

  EXPECT_FALSE(GetProjectJob(*store_, job.ID).has_value());
  const std::vector<ProjectJobRun> runs = ListProjectJobRuns(*store_, "p_1", 20);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].JobID, kept.ID);
}

TEST_F(ProjectJobsTest, PendingProposalsOfAProjectAreListedOnceNewestFirst) {
  const ProjectJob job = Job("p_1", "日报");
  const ProjectJob elsewhere = Job("p_2", "别的");
  const std::string task = R"([{"type": "create_task", "title": "x"}])";
  // Messages are made in this order, so newer has a higher ID than pending and has to be listed
  // first.
  const auto pending = Reply(task);
  const auto newer = Reply(task);
  const auto applied = Reply(task);
  const auto undone = Reply(task);
  const auto no_actions = Reply("[]");
  const auto other_project = Reply(task);
  const auto unreadable = Reply(task);
  // A message whose actions cannot be parsed is left out and must not make the whole listing fail.
  Exec("UPDATE assistant_messages SET actions_json = 'not json' WHERE id = ?",
       {std::to_string(unreadable)});
  Apply(applied);
  Apply(undone);
  // Undoing does not make a proposal pending again, so this message is expected to stay out of the
  // list like the applied one.
  UndoAssistantActions(*store_, undone);
  // pending appears three times, giving three runs that name one message, which must still be
  // listed once.
  for (auto id : {pending, pending, pending, newer, applied, undone, no_actions, unreadable}) {
    Run(job, id);
  }
  // The same kind of open proposal, but reached from a run of p_2, so a listing for p_1 must not
  // contain it.
  Run(elsewhere, other_project);

  const std::vector<AssistantMessage> listed = ListProjectPendingProposalMessages(*store_, "p_1");

  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].ID, newer);
  EXPECT_EQ(listed[1].ID, pending);
  EXPECT_EQ(listed[1].Actions.size(), 1u);
  EXPECT_FALSE(listed[1].CanUndo);
}

}  // namespace
}  // namespace orvi::store
