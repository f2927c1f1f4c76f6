// Project jobs over a real service: their routes, runs by hand and on the
// scheduler's beat with a set clock, the fake agy answering, and notices on
// a private session bus.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/agy_worker.h"
#include "base/json.h"
#include "base/time.h"
#include "fakes/fake_notifications.h"
#include "scheduler/scheduler.h"
#include "server_fixture.h"
#include "store/assistant_log.h"
#include "store/project_jobs.h"
#include "store/projects.h"
#include "store/settings.h"
#include "store/tasks.h"
#include "support/fakes.h"
#include "support/http_client.h"

namespace orvi::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Three proposed tasks, one of them for another project.
constexpr char kThreeTasksReply[] =
    R"({"reply":"## 1. **关键发现**\n- 本周进展顺利完成了三项\n- 其余正常","actions":[)"
    R"({"type":"create_task","summary":"新建 回访客户","title":"回访客户","quad":"q1"},)"
    R"({"type":"create_task","summary":"新建 整理周报","title":"整理周报","quad":"q2"},)"
    R"({"type":"create_task","summary":"新建 别处的事","title":"别处的事","quad":"q3",)"
    R"("projectId":"p_other"}]})";

// Fixture whose service can be stopped and started again over the same store, which lets a test
// leave rows behind as an ended process would. Jobs are answered by a fake agy found through PATH.
// What it was asked is read back from its record file, and what a run caused from the store, the
// notices and the events.
class ProjectJobRoutesTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
  testing::PrivateSessionBus bus_;
  testing::FakeNotificationService notices_{bus_.address()};
  // Changed variables stay in force until TearDown clears the list, after the worker that was
  // started with them has been shut down.
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<scheduler::Scheduler> sched_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<LoopbackServer> http_;
  std::unique_ptr<EventBroker::Subscription> events_;
  std::string record_ = home_.root() + "/agy.jsonl";
  store::Project project_;

  void SetUp() override {
    // Friday 2026-03-06 09:00 in the zone of the tests (UTC).
    base::SetNowForTest(base::ParseRFC3339("2026-03-06T09:00:00Z"));
    const char* path = std::getenv("PATH");
    // The fake's directory goes in front, so that its agy is found before an installed one;
    // without a PATH the rest is /usr/bin:/bin.
    Env("PATH", testing::FakeBinDir() + ":" + (path ? path : "/usr/bin:/bin"));
    Env("ORVI_FAKE_RECORD", record_);
    store_ = store::Store::Open(home_.home() + "/data/orvi.db", home_.home() + "/mounts", "");
    store::UpdateSettings(*store_, {{"ai_provider", "agy"}});
    for (const store::Task& t : store::ListTasks(*store_)) store::DeleteTask(*store_, t.ID);
    store::Project p;
    p.ID = "p_apollo";
    p.Name = "Apollo";
    project_ = store::CreateProject(*store_, p);
    StartService();
  }

  void TearDown() override {
    // The service ends first, so that no job still needs the worker when it is shut down. The
    // store outlives the service because scheduler and server were built on it.
    StopService();
    ai::ShutdownAgyWorker();
    store_.reset();
    env_.clear();
    base::SetNowForTest(std::nullopt);
  }

  // Starting also settles runs that an earlier service left unfinished, so a test that wants such
  // a run must write it before this call. The subscription begins after the server is built, so
  // events from before that are not seen.
  void StartService() {
    sched_ = scheduler::Scheduler::New(*store_);
    server_ = Server::New(*store_, sched_.get(), nullptr, "2026.12.17-v0.9.5",
                          {.background_updates = false});
    http_ = std::make_unique<LoopbackServer>(server_->Handler());
    events_ = server_->events().Subscribe();
  }
  // Closes the listener first, then stops the scheduler, which joins the jobs its beats started,
  // while the server they report to still exists. The server goes before the scheduler it points
  // to. A second call is allowed: the resets then do nothing and the check skips Stop.
  void StopService() {
    http_.reset();
    if (sched_) sched_->Stop();
    events_.reset();
    server_.reset();
    sched_.reset();
  }

  void Env(const std::string& name, const std::string& value) {
    env_.push_back(std::make_unique<testing::ScopedEnv>(name, value));
  }
  // The fake agy's reply from its next start on.
  void Reply(const std::string& reply) {
    // A running agy keeps the environment it was started with, so it has to go before the new
    // reply can take effect.
    ai::ShutdownAgyWorker();
    Env("ORVI_FAKE_REPLY", reply);
  }

  testing::HttpReply Send(const std::string& method, const std::string& target,
                          const std::optional<std::string>& body = std::nullopt) {
    testing::HttpRequest request;
    request.method = method;
    request.target = target;
    request.body = body;
    if (body) request.headers.push_back({"Content-Type", "application/json"});
    return testing::Fetch(http_->port(), request);
  }
  base::Json SendJSON(const std::string& method, const std::string& target,
                      const std::optional<std::string>& body, int want) {
    const testing::HttpReply reply = Send(method, target, body);
    EXPECT_EQ(reply.status, want) << method << " " << target << ": " << reply.body;
    return base::Parse(reply.body);
  }
  std::string ErrorOf(const std::string& method, const std::string& target,
                      const std::optional<std::string>& body, int want) {
    return SendJSON(method, target, body, want).value("error", "<none>");
  }

  // A job of the project, made through the route.
  base::Json CreateJob(base::Json body, const std::string& project = "p_apollo") {
    // Fields the test left out are filled in, so CreateJob({}) makes a valid job named 晨检. Since
    // 201 is expected below, refusals are tested through ErrorOf instead.
    if (!body.contains("name")) body["name"] = "晨检";
    if (!body.contains("prompt")) body["prompt"] = "看看客户邮件";
    return SendJSON("POST", "/api/projects/" + project + "/jobs", body.dump(), 201).at("job");
  }
  // The route answers after the run has ended, so message, record and notice can be checked
  // without waiting. An engine that fails still gives 200; the failure is in the run's status.
  base::Json Run(const std::string& job_id, int want = 200) {
    return SendJSON("POST", "/api/project-jobs/" + job_id + "/run", std::nullopt, want);
  }
  base::Json List(const std::string& project = "p_apollo") {
    return SendJSON("GET", "/api/projects/" + project + "/jobs", std::nullopt, 200);
  }

  // Hands over what has arrived since the last call and empties the queue, so a test can also call
  // it to discard the events of its preparation.
  std::vector<base::Json> Events() { return TakeEvents(*events_); }
  // Events of other kinds are taken from the queue too and are lost to a later Events() call.
  std::vector<base::Json> SyncEvents() {
    std::vector<base::Json> out;
    for (base::Json& e : Events()) {
      if (e.at("event") == "sync") out.push_back(std::move(e));
    }
    return out;
  }

  // The prompts the fake agy was given, oldest first.
  std::vector<std::string> Prompts() {
    std::vector<std::string> out;
    for (const auto& turn : testing::FakeRecordsOf(record_, "turn")) {
      out.push_back(turn.at("content").get<std::string>());
    }
    return out;
  }

  // Waits until the job has a recorded run; its runs then, newest first.
  std::vector<store::ProjectJobRun> WaitForRun(const std::string& job_id) {
    // Measured on the steady clock because base::Now() is fixed by SetUp and would not reach a
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<store::ProjectJobRun> runs;
      for (const store::ProjectJobRun& r : store::ListProjectJobRuns(*store_, "p_apollo", 100)) {
        // A row exists from the start of a run; it counts here once its status is no longer
        // running.
        if (r.JobID == job_id && r.Status != store::kRunRunning) runs.push_back(r);
      }
      if (!runs.empty()) return runs;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no run of " << job_id;
    return {};
  }
  bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  store::Task AddTask(const std::string& title, const std::string& status = "open") {
    store::Task t;
    t.Title = title;
    t.ProjectID = "p_apollo";
    t.Quad = "q2";
    t.Status = status;
    return store::CreateTask(*store_, "test", "", t);
  }
};

TEST_F(ProjectJobRoutesTest, JobsAreCreatedListedChangedAndDeleted) {
  const base::Json made = CreateJob({{"scheduleKind", "Weekly"}, {"scheduleExpr", "Fri:17:00"}});
  EXPECT_EQ(made.at("projectId"), "p_apollo");
  EXPECT_EQ(made.at("enabled"), true) << "enabled unless said otherwise";
  EXPECT_EQ(made.at("scheduleExpr"), "fri:17:00");
  EXPECT_EQ(made.at("notifyChannels"), "all");
  const std::string id = made.at("id");
  const base::Json paused_one = CreateJob({{"name", "暂停的"}, {"enabled", false}});
  EXPECT_EQ(paused_one.at("enabled"), false);

  const base::Json listed = List();
  ASSERT_EQ(listed.at("jobs").size(), 2u);
  EXPECT_EQ(listed.at("jobs")[0].at("id"), id) << "enabled first";
  EXPECT_EQ(listed.at("runs"), base::Json::array());
  EXPECT_EQ(listed.at("pendingMessages"), base::Json::array());
  EXPECT_EQ(listed.at("runningJobIds"), base::Json::array());

  const base::Json changed = SendJSON("PATCH", "/api/project-jobs/" + id,
                                      R"({"enabled": false, "notifyChannels": "WeChat"})", 200);
  EXPECT_EQ(changed.at("job").at("enabled"), false);
  EXPECT_EQ(changed.at("job").at("notifyChannels"), "wechat");
  EXPECT_EQ(changed.at("job").at("name"), "晨检") << "what is not sent stays";

  EXPECT_EQ(SendJSON("DELETE", "/api/project-jobs/" + id, std::nullopt, 200),
            base::Json({{"ok", true}}));
  EXPECT_THAT(List().at("jobs"), SizeIs(1));

  std::vector<std::string> reasons;
  // Read once at the end, so the list covers the whole test: two creations, one change and one
  // deletion in that order, with nothing from the listings in between.
  for (const base::Json& e : SyncEvents()) {
    EXPECT_EQ(e.at("channel"), "web");
    reasons.push_back(e.at("reason").get<std::string>() + " " + e.at("summary").get<std::string>());
  }
  EXPECT_THAT(reasons, ElementsAre("project_job_created 已创建项目定时任务",
                                   "project_job_created 已创建项目定时任务",
                                   "project_job_updated 已更新项目定时任务",
                                   "project_job_deleted 已删除项目定时任务"));
}

TEST_F(ProjectJobRoutesTest, RefusalsNameWhatIsWrong) {
  const std::string id = CreateJob({}).at("id");
  // An ID of %20 decodes to a blank and is refused with 400 as missing, whereas an unknown project
  // gives 404. An unknown job gives 400, for changing as for running. The wrong type of enabled is
  // reported as invalid JSON, and a prompt of blanks counts as empty.
  const struct {
    const char* method;
    std::string target;
    std::optional<std::string> body;
    int status;
    const char* error;
  } cases[] = {
      {"GET", "/api/projects/%20/jobs", std::nullopt, 400, "缺少项目 ID"},
      {"POST", "/api/projects/%20/jobs", R"({"name":"x","prompt":"y"})", 400, "缺少项目 ID"},
      {"POST", "/api/projects/p_none/jobs", R"({"name":"x","prompt":"y"})", 404, "项目不存在"},
      {"POST", "/api/projects/p_apollo/jobs", "{", 400, "JSON 格式无效"},
      {"POST", "/api/projects/p_apollo/jobs", R"({"prompt":"y"})", 400, "定时任务名称不能为空"},
      {"POST", "/api/projects/p_apollo/jobs",
       R"({"name":"x","prompt":"y","scheduleKind":"hourly"})", 400,
       "不支持的调度类型（仅支持 daily / weekly / interval_hours / manual）"},
      {"PATCH", "/api/project-jobs/job_none", R"({"name":"x"})", 400, "定时任务不存在"},
      {"PATCH", "/api/project-jobs/" + id, R"({"enabled":"yes"})", 400, "JSON 格式无效"},
      {"PATCH", "/api/project-jobs/" + id, R"({"prompt":"  "})", 400, "定时任务执行指令不能为空"},
      {"POST", "/api/project-jobs/job_none/run", std::nullopt, 400, "定时任务不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body.value_or(""));
    EXPECT_EQ(ErrorOf(c.method, c.target, c.body, c.status), c.error);
  }
  // The one job left is the valid one made above: no refusal stored a job or wrote a message.
  EXPECT_THAT(List().at("jobs"), SizeIs(1));
  EXPECT_THAT(store::ListMessages(*store_, 40), IsEmpty());
}

TEST_F(ProjectJobRoutesTest, ARunByHandLeavesAPendingProposalARecordAndANotice) {
  store::ProjectPatch patch;
  patch.Goal = " 本季度上线 ";
  patch.MountAlias = "docs";
  store::UpdateProject(*store_, "p_apollo", patch);
  for (int i = 0; i < 20; ++i) AddTask("在途" + std::to_string(i));
  AddTask("已完成的事", "done");
  Reply(kThreeTasksReply);
  const std::string id = CreateJob({}).at("id");
  // Drops the event of the job's creation so that the run's own events stand alone below.
  Events();

  const base::Json answer = Run(id);

  const base::Json& run = answer.at("run");
  EXPECT_EQ(run.at("trigger"), "manual");
  EXPECT_EQ(run.at("status"), "ok");
  // The heading leaves just 关键发现 once its marks are stripped, which is too short, so the summary
  // comes from the bullet below it.
  EXPECT_EQ(run.at("summary"), "本周进展顺利完成了三项");
  EXPECT_EQ(run.at("actionsCount"), 3);
  EXPECT_EQ(run.at("engine"), "agy");
  EXPECT_EQ(run.at("jobName"), "晨检");
  const base::Json& message = answer.at("message");
  EXPECT_EQ(run.at("messageId"), message.at("id"));
  EXPECT_EQ(message.at("inputMode"), "job");
  EXPECT_EQ(message.at("applied"), 0) << "the proposals wait for the owner";
  EXPECT_TRUE(message.at("content").get<std::string>().starts_with("**[Apollo · 晨检]**\n\n## 1."));
  const base::Json& actions = message.at("actions");
  ASSERT_THAT(actions, SizeIs(3));
  // The first two proposals name no project and are given that of the job; the third keeps p_other
  // from the reply.
  EXPECT_EQ(actions[0].at("projectId"), "p_apollo");
  EXPECT_EQ(actions[1].at("projectId"), "p_apollo");
  EXPECT_EQ(actions[2].at("projectId"), "p_other");
  ASSERT_THAT(answer.at("pendingMessages"), SizeIs(1));
  EXPECT_EQ(answer.at("pendingMessages")[0].at("id"), message.at("id"));
  EXPECT_EQ(answer.at("job").at("lastStatus"), "ok");
  EXPECT_EQ(answer.at("job").at("lastMessageId"), message.at("id"));
  // Twenty open tasks and one finished make 21; applying the three proposals would make 24.
  EXPECT_EQ(store::ListTasks(*store_).size(), 21u) << "nothing is applied";

  const std::vector<std::string> prompts = Prompts();
  ASSERT_THAT(prompts, SizeIs(1));
  EXPECT_THAT(prompts[0], HasSubstr("所属项目：Apollo（ID: p_apollo）\n项目目标：本季度上线\n"
                                    "关联本地资料目录：@docs\n当前在途待办：\n"));
  const std::size_t from = prompts[0].find("当前在途待办：\n");
  const std::string block = prompts[0].substr(from, prompts[0].find("\n\n请围绕", from) - from);
  // The block starts at the heading and ends before the blank line. The heading's line break and
  // the eleven between twelve tasks make 12; the break after the last task lies outside the block.
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 12) << block;
  EXPECT_THAT(block, Not(HasSubstr("已完成的事")));
  EXPECT_THAT(prompts[0], HasSubstr("看看客户邮件\n\n输出要求："));

  const std::vector<testing::ReceivedNotice> shown = notices_.Notices();
  ASSERT_THAT(shown, SizeIs(1)) << "the run returns once its notice is shown";
  EXPECT_EQ(shown[0].summary, "Orvi · Apollo（晨检）");
  EXPECT_EQ(shown[0].body,
            "项目自动巡检完成 - 本周进展顺利完成了三项\n\n已生成 3 "
            "项待审批行动提案，打开项目工作台「自动运转」即可一键确认执行。");

  std::vector<base::Json> progress;
  std::vector<base::Json> syncs;
  // Whatever is not progress lands in the second list, so finding one entry there also shows that
  // no other kind of event was sent.
  for (const base::Json& e : Events()) {
    (e.at("event") == "assistant_progress" ? progress : syncs).push_back(e);
  }
  ASSERT_THAT(progress, SizeIs(::testing::Ge(2u)));
  for (const base::Json& e : progress) EXPECT_EQ(e.at("channel"), "job");
  EXPECT_EQ(progress.front().at("phase"), "thinking");
  EXPECT_EQ(progress.front().at("text"), "正在执行项目任务「Apollo · 晨检」…");
  EXPECT_EQ(progress.back().at("phase"), "done");
  ASSERT_THAT(syncs, SizeIs(1));
  EXPECT_EQ(syncs[0].at("reason"), "project_job_run");
  // For a run the channel carries its trigger, manual here and schedule for a run by the
  // scheduler, unlike the web of the job's own changes.
  EXPECT_EQ(syncs[0].at("channel"), "manual");
  EXPECT_EQ(syncs[0].at("summary"), "项目定时任务「晨检」已完成");

  const base::Json listed = List();
  ASSERT_THAT(listed.at("runs"), SizeIs(1));
  EXPECT_EQ(listed.at("runs")[0].at("id"), run.at("id"));
  EXPECT_THAT(listed.at("pendingMessages"), SizeIs(1));
}

TEST_F(ProjectJobRoutesTest, QuietRunsAndFailedOnesAreAnnouncedOnlyInTheSyncEvent) {
  // Three runs stay without a notice, each for its own reason: a job set to none, notices switched
  // off in the settings, and an engine that fails.
  const std::string quiet = CreateJob({{"name", "安静"}, {"notifyChannels", "none"}}).at("id");
  const std::string loud = CreateJob({{"name", "普通"}}).at("id");

  const base::Json answer = Run(quiet);
  EXPECT_EQ(answer.at("message").at("applied"), 1) << "a reply without actions";
  EXPECT_THAT(answer.at("pendingMessages"), IsEmpty());
  EXPECT_EQ(answer.at("run").at("summary"), "agy fake reply 1") << "the short text as it is";

  store::UpdateSettings(*store_, {{"macos_notify", "false"}});
  Run(loud);
  // Notices are switched on again, so that the missing one can be put down to the failure alone.
  store::UpdateSettings(*store_,
                        {{"macos_notify", "true"}, {"agy_bin", home_.root() + "/no-such-agy"}});
  // A worker still alive from the run before could answer without the new path being tried.
  ai::ShutdownAgyWorker();
  const base::Json failed = Run(loud).at("run");
  EXPECT_EQ(failed.at("status"), "error");
  EXPECT_EQ(failed.at("engine"), "local_fallback");
  EXPECT_NE(failed.value("error", ""), "");

  EXPECT_THAT(notices_.Notices(), IsEmpty());
  int runs = 0;
  for (const base::Json& e : SyncEvents()) runs += e.at("reason") == "project_job_run" ? 1 : 0;
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(store::GetProjectJob(*store_, loud)->LastStatus, "error");
}

TEST_F(ProjectJobRoutesTest, TheSchedulerRunsDueJobsOnceAndSkipsPausedAndOrphanedOnes) {
  // With the clock at 09:00 the first job is due, the second comes an hour later, the third is
  // paused at the due time and the fourth loses its project.
  const std::string due = CreateJob({{"name", "到点"}, {"scheduleExpr", "09:00"}}).at("id");
  const std::string later = CreateJob({{"name", "晚点"}, {"scheduleExpr", "10:00"}}).at("id");
  const std::string paused =
      CreateJob({{"name", "暂停"}, {"scheduleExpr", "09:00"}, {"enabled", false}}).at("id");
  store::Project other;
  other.ID = "p_gone";
  other.Name = "要删的项目";
  store::CreateProject(*store_, other);
  const std::string orphan =
      CreateJob({{"name", "孤儿"}, {"scheduleExpr", "09:00"}}, "p_gone").at("id");
  // Deleting the project leaves its job in the store, as the lookup of the orphan further down
  // needs.
  store::DeleteProject(*store_, "p_gone");

  sched_->Tick(base::Now());

  const std::vector<store::ProjectJobRun> runs = WaitForRun(due);
  ASSERT_THAT(runs, SizeIs(1));
  EXPECT_EQ(runs[0].Trigger, "schedule");
  EXPECT_EQ(runs[0].Status, "ok");
  // The finished record may be seen before the job leaves the running list. Without this wait the
  // second beat might skip the job for still running rather than for having run today.
  ASSERT_TRUE(WaitUntil([&] { return List().at("runningJobIds").empty(); }));
  sched_->Tick(base::Now());  // the same minute again: it ran today
  sched_->Stop();             // joins whatever the beats started

  EXPECT_THAT(store::ListProjectJobRuns(*store_, "p_apollo", 100), SizeIs(1));
  EXPECT_THAT(store::ListProjectJobRuns(*store_, "p_gone", 100), IsEmpty());
  for (const std::string& id : {later, paused, orphan}) {
    EXPECT_EQ(store::GetProjectJob(*store_, id)->LastRunAt, "") << id;
  }
  bool scheduled = false;
  for (const base::Json& e : SyncEvents()) {
    if (e.at("reason") == "project_job_run") scheduled = e.at("channel") == "schedule";
  }
  EXPECT_TRUE(scheduled);
}

TEST_F(ProjectJobRoutesTest, AJobAlreadyRunningIsNotStartedTwice) {
  // The engine's answer waits halfway until the gate file is there.
  const std::string gate = home_.root() + "/gate";
  Env("ORVI_FAKE_GATE", gate);
  const std::string id = CreateJob({{"scheduleExpr", "09:00"}}).at("id");

  sched_->Tick(base::Now());
  // This result, the listing and the second reply are gathered while the job hangs at the gate and
  // judged after it opens. An ASSERT here would return with the job still held and Stop() in
  // TearDown waiting to join it.
  const bool started = WaitUntil([&] { return List().at("runningJobIds") == base::Json({id}); });
  const base::Json during = List();
  const testing::HttpReply second = Send("POST", "/api/project-jobs/" + id + "/run");
  std::ofstream(gate).put('\n');  // also on failure, so that nothing waits for ever
  ASSERT_TRUE(started);
  EXPECT_THAT(during.at("runs"), IsEmpty()) << "a run under way is not listed as finished";
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(base::Parse(second.body).value("error", ""), "该定时任务正在执行中，请稍候");

  ASSERT_THAT(WaitForRun(id), SizeIs(1));
  ASSERT_TRUE(WaitUntil([&] { return List().at("runningJobIds").empty(); }));
  // Started by hand, a job may go again on the same day; the gate file still exists, so nothing
  // holds this run up. The refused attempt left no record, hence two in all.
  EXPECT_EQ(Run(id).at("run").at("trigger"), "manual") << "once it has ended, it runs again";
  EXPECT_THAT(store::ListProjectJobRuns(*store_, "p_apollo", 100), SizeIs(2));
}

TEST_F(ProjectJobRoutesTest, RunsCutShortByTheServiceEndingAreMarkedFailedAtTheNextStart) {
  const std::string id = CreateJob({}).at("id");
  // The store stays open, so the unfinished run can be written while no service is there to end
  // it.
  StopService();
  store::ProjectJobRun start;
  start.JobID = id;
  start.ProjectID = "p_apollo";
  start.Trigger = "schedule";
  // Begun and not finished: the row is left as a process that ends halfway would leave it.
  const store::ProjectJobRun cut = store::BeginProjectJobRun(*store_, start);

  StartService();

  const base::Json listed = List();
  ASSERT_THAT(listed.at("runs"), SizeIs(1));
  EXPECT_EQ(listed.at("runs")[0].at("id"), cut.ID);
  EXPECT_EQ(listed.at("runs")[0].at("status"), "error");
  EXPECT_EQ(listed.at("runs")[0].at("error"), "服务在运行途中退出，本次巡检未完成");
  EXPECT_EQ(listed.at("jobs")[0].at("lastStatus"), "error");
  EXPECT_EQ(listed.at("runningJobIds"), base::Json::array());
}

}  // namespace
}  // namespace orvi::server
