#include "server/project_job_runner.h"

#include <exception>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "bridge/manager.h"
#include "scheduler/notice.h"
#include "scheduler/scheduler.h"
#include "server/assistant_road.h"
#include "server/context_refs.h"
#include "server/handler.h"
#include "server/project_job_text.h"
#include "server/services.h"
#include "store/project_jobs.h"
#include "store/projects.h"
#include "store/reminders.h"
#include "store/settings.h"

namespace orvi::server {
namespace {

constexpr char kChannel[] = "job";
constexpr char kNoticeSubtitle[] = "项目自动巡检完成";
constexpr char kDefaultSummary[] = "已完成巡检";
constexpr char kUnfinished[] = "服务在运行途中退出，本次巡检未完成";

// Hands the push to the bridge on a thread of its own; its outcome is
// dropped, as the run and its report stand either way. A push to one
// channel goes as a local channel request, which does not look at the push
// switch.
void pushJobNotice(Services& s, const JobPush& push) {
  if (s.bridge == nullptr) return;
  s.tasks.Start("project job push", [&s, push](std::stop_token) {
    if (push.road == JobPush::Road::AllChannels) {
      try {
        s.bridge->PushToChannels(push.title, push.body);
      } catch (const std::exception& e) {
        base::LogLine("project job push", e.what());
      }
      return;
    }
    const bridge::LocalReply reply = s.bridge->ProxyJSON("POST", "/channels/send", push.request);
    if (reply.status >= 400) base::LogLine("project job push", base::Dump(reply.body));
  });
}

// Shows the desktop notice and pushes it to the chat channels, unless the job
// announces nothing.
void announce(Services& s, const store::ProjectJob& job, const store::Settings& settings,
              const std::string& project_name, const store::ProjectJobRun& run) {
  if (job.NotifyChannels == "none") return;
  std::string bot = store::TrimmedSetting(settings, "bot_name");
  if (bot.empty()) bot = "Orvi";
  const std::string title = jobNoticeTitle(bot, project_name, job.Name);
  const std::string body = jobNoticeBody(run.Summary, static_cast<std::size_t>(run.ActionsCount));
  if (store::SwitchOn(settings, "macos_notify")) {
    try {
      scheduler::SendNotification(title, kNoticeSubtitle, body);
    } catch (const std::exception& e) {
      // The notice is dropped; the run and its report stand.
      base::LogLine("project job notice", e.what());
    }
  }
  if (const std::optional<JobPush> push = jobPushFor(job.NotifyChannels, title, body)) {
    pushJobNotice(s, *push);
  }
}

// Every task the reply proposes without a project belongs to the job's.
void claimNewTasks(std::vector<store::Action>& actions, const std::string& project_id) {
  for (store::Action& action : actions) {
    if (action.Type == "create_task" && base::TrimSpace(action.ProjectID).empty()) {
      action.ProjectID = project_id;
    }
  }
}

// The engine run of a job and its record: the message stored and the run
// (begun as `run`) recorded. Throws what recording throws.
ProjectJobOutcome inspect(Services& s, const store::ProjectJob& job,
                          JobPromptContext& prompt_context, EngineContext& context,
                          const store::ProjectJobRun& run) {
  ai::CommandOptions& options = context.Options;
  options.Reminders = orEmpty([&] { return store::ListReminders(s.store, "active"); });
  std::vector<ai::ContextRef> refs;
  if (!prompt_context.MountAlias.empty()) {
    refs.push_back({.Kind = "mount",
                    .ID = prompt_context.MountAlias,
                    .Label = "@" + prompt_context.MountAlias});
  }
  options.ContextRefs = enrichContextRefs(
      s.store, refs, {context.Tasks, options.Mounts, options.Memories, options.MCPApps});
  prompt_context.TaskLines = openTaskLines(context.Tasks, job.ProjectID);
  const std::string prompt = projectJobPrompt(job, prompt_context);

  s.broadcastProgress("thinking", kChannel,
                      "正在执行项目任务「" + prompt_context.ProjectName + " · " + job.Name + "」…");
  options.OnStep = [&s](const std::string& kind, const std::string& text) {
    s.broadcastProgress(kind, kChannel, text);
  };
  ai::CommandResponse reply = ai::ProcessCommandWithOptions(prompt, context.Tasks, context.Updates,
                                                            context.Settings, options);
  s.broadcastProgress("done", kChannel, "");
  claimNewTasks(reply.Actions, job.ProjectID);

  const std::string report = base::TrimSpace(reply.Reply);
  ProjectJobOutcome outcome;
  outcome.Message = trySaveMessage(s.store, {.Role = "assistant",
                                             .InputMode = "job",
                                             .Content = "**[" + prompt_context.ProjectName + " · " +
                                                        job.Name + "]**\n\n" + report,
                                             .Actions = reply.Actions,
                                             .UsedTools = reply.UsedTools,
                                             .MemorySuggestions = reply.MemorySuggestions,
                                             .Applied = reply.Actions.empty() ? 1 : 0,
                                             .Engine = reply.Engine});

  // Only the local rules' answer to a failed back end counts as a failure.
  const bool failed = reply.Fallback && !base::TrimSpace(reply.Error).empty();
  store::ProjectJobRun finished = run;
  finished.Status = failed ? "error" : "ok";
  finished.Summary = summarizeReportLine(report);
  if (finished.Summary.empty()) finished.Summary = kDefaultSummary;
  finished.Report = report;
  finished.MessageID = outcome.Message ? outcome.Message->ID : 0;
  finished.ActionsCount = static_cast<std::int64_t>(reply.Actions.size());
  finished.UsedTools = reply.UsedTools;
  finished.Engine = reply.Engine;
  finished.Error = failed ? reply.Error : "";
  finished.FinishedAt = base::NowISO();
  outcome.Run = store::RecordProjectJobRun(s.store, finished);
  return outcome;
}

}  // namespace

ProjectJobOutcome executeProjectJob(Services& s, const std::string& job_id,
                                    const std::string& trigger) {
  const std::optional<store::ProjectJob> found = store::GetProjectJob(s.store, job_id);
  if (!found) throw orvi::Error(kProjectJobMissing);
  const store::ProjectJob& job = *found;
  if (!s.running_jobs.TryStart(job.ID)) throw orvi::Error(kProjectJobBusy);
  const RunningJobs::Claim claim(s.running_jobs, job.ID);

  const std::optional<store::Project> project =
      orEmpty([&] { return store::GetProject(s.store, job.ProjectID); });
  JobPromptContext prompt_context;
  prompt_context.ProjectName = project && !project->Name.empty() ? project->Name : job.ProjectID;
  if (project) {
    prompt_context.Goal = base::TrimSpace(project->Goal);
    prompt_context.MountAlias = base::TrimSpace(project->MountAlias);
  }

  store::ProjectJobRun run;
  run.JobID = job.ID;
  run.JobName = job.Name;
  run.ProjectID = job.ProjectID;
  run.Trigger = trigger;
  run.StartedAt = base::NowISO();
  try {
    run = store::BeginProjectJobRun(s.store, run);
  } catch (const std::exception&) {
    // Recorded as a new run at the end; only a service that ends meanwhile
    // loses it.
  }

  EngineContext context = readEngineContext(s.store);
  ProjectJobOutcome outcome;
  try {
    outcome = inspect(s, job, prompt_context, context, run);
  } catch (const std::exception& e) {
    // A run that fails on its way must not stay listed as under way. (When
    // the recording itself failed, this tries it once more.)
    if (run.ID > 0) {
      run.Status = "error";
      run.Error = e.what();
      try {
        store::RecordProjectJobRun(s.store, run);
      } catch (const std::exception&) {
        // Marked as unfinished at the next start instead.
      }
    }
    throw;
  }
  if (outcome.Run.Status == "ok") {
    announce(s, job, context.Settings, prompt_context.ProjectName, outcome.Run);
  }
  s.broadcastSync("project_job_run", trigger, "项目定时任务「" + job.Name + "」已完成");
  return outcome;
}

void installProjectJobRunner(Services& s) {
  if (s.sched == nullptr) return;
  try {
    const int marked = store::MarkUnfinishedProjectJobRuns(s.store, kUnfinished);
    if (marked > 0) {
      base::LogLine("project jobs", std::to_string(marked) + " unfinished run(s) marked failed");
    }
  } catch (const std::exception&) {
    // They stay as they are until the next start tries again.
    base::LogCaught("project jobs: unfinished runs");
  }
  s.sched->SetJobRunner([&s](const store::ProjectJob& job, const std::string& trigger) {
    executeProjectJob(s, job.ID, trigger);
  });
}

}  // namespace orvi::server
