/*
 * Lets a client list, create, change, delete and run by hand the scheduled jobs of a project.
 * Listing and creating start from the project's ID, while the other routes know the job's ID
 * alone. Checking the job fields is left to the store, whose errors become 400 answers, and each
 * change is broadcast only after it has been stored. The list joins stored rows with the set of
 * running jobs held in the services, so a run in progress appears as a job ID and not as a run
 * row.
 */
#include "store/project_jobs.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "server/body.h"
#include "server/bootstrap.h"
#include "server/handler.h"
#include "server/project_job_runner.h"
#include "server/reply.h"
#include "server/routes/routes.h"
#include "server/services.h"
#include "store/projects.h"

namespace orvi::server {
namespace {

constexpr char kNoProjectID[] = "缺少项目 ID";
constexpr char kProjectMissing[] = "项目不存在";
// The most finished runs one listing returns.
constexpr int kListedRuns = 24;
// The most run rows asked of the store, however many jobs are running.
constexpr int kMostRuns = 100;

// Throws a 400 on a blank ID, so callers can rely on a trimmed, non-empty one.
std::string projectIDOf(const Request& req) {
  std::string id = base::TrimSpace(req.PathValue("id"));
  if (id.empty()) throw ReplyError(400, kNoProjectID);
  return id;
}

// Does not refuse an empty ID as projectIDOf does; it goes on to the store or the runner, whose
// errors the callers turn into a 400.
std::string jobIDOf(const Request& req) {
  return base::TrimSpace(req.PathValue("jobId"));
}

// A failed read gives an empty list, so the proposals cannot make an otherwise good answer fail.
base::Json pendingProposals(Services& s, const std::string& project_id) {
  return ListJson(
      orEmpty([&] { return store::ListProjectPendingProposalMessages(s.store, project_id); }));
}

void handleListProjectJobs(Services& s, Request& req, Response& res) {
  const std::string project_id = projectIDOf(req);
  const auto jobs = orReply(500, [&] { return store::ListProjectJobs(s.store, project_id); });
  std::vector<std::string> ids;
  for (const store::ProjectJob& job : jobs) ids.push_back(job.ID);
  // Only this project's job IDs are asked about, which keeps running jobs of other projects out of
  // the answer.
  const std::vector<std::string> running = s.running_jobs.Among(ids);

  // A run under way has its own row from its start; it is shown through
  // runningJobIds until it is recorded, so the list holds finished runs only.
  const int wanted = std::min(kMostRuns, kListedRuns + static_cast<int>(running.size()));
  // The running rows are asked for on top and then removed: with 3 jobs running, 27 rows are read
  // and 24 finished ones can remain. With 80 running, 104 is capped to 100.
  auto runs = orReply(500, [&] { return store::ListProjectJobRuns(s.store, project_id, wanted); });
  std::erase_if(runs, [](const store::ProjectJobRun& r) { return r.Status == store::kRunRunning; });
  // A job can be in the running set without a running row among those read, which leaves more than
  // 24. The size test matters because resize would otherwise pad a short list with blank runs.
  if (runs.size() > static_cast<std::size_t>(kListedRuns)) runs.resize(kListedRuns);

  // Made an array from the start, so that no running jobs are sent as [] and not as null.
  base::Json running_ids = base::Json::array();
  for (const std::string& id : running) running_ids.push_back(id);
  writeJSON(res, 200,
            {{"jobs", ListJson(jobs)},
             {"runs", ListJson(runs)},
             {"pendingMessages", pendingProposals(s, project_id)},
             {"runningJobIds", running_ids}});
}

void handleCreateProjectJob(Services& s, Request& req, Response& res) {
  const std::string project_id = projectIDOf(req);
  // A project that cannot be read is as good as missing here.
  requireFound(orEmpty([&] { return store::GetProject(s.store, project_id); }).has_value(),
               kProjectMissing);

  // Read after the project check, so a missing project is reported ahead of a malformed body.
  const ObjectBody body(req);
  store::ProjectJob job;
  // The project comes from the path; a project ID in the body has no effect.
  job.ProjectID = project_id;
  job.Name = body.Text("name");
  job.ScheduleKind = body.Text("schedulekind");
  job.ScheduleExpr = body.Text("scheduleexpr");
  job.Prompt = body.Text("prompt");
  job.NotifyChannels = body.Text("notifychannels");
  // A job is switched on unless the body says otherwise.
  job.Enabled = body.OptionalBool("enabled").value_or(true);
  const store::ProjectJob stored =
      orReply(400, [&] { return store::CreateProjectJob(s.store, job); });
  s.broadcastSync("project_job_created", "web", "已创建项目定时任务");
  writeJSON(res, 201, {{"job", store::ToJson(stored)}});
}

void handleUpdateProjectJob(Services& s, Request& req, Response& res) {
  store::ProjectJobPatch patch;
  decodeBody(req, patch);
  const store::ProjectJob job =
      orReply(400, [&] { return store::UpdateProjectJob(s.store, jobIDOf(req), patch); });
  s.broadcastSync("project_job_updated", "web", "已更新项目定时任务");
  writeJSON(res, 200, {{"job", store::ToJson(job)}});
}

void handleDeleteProjectJob(Services& s, Request& req, Response& res) {
  orReply(400, [&] { store::DeleteProjectJob(s.store, jobIDOf(req)); });
  s.broadcastSync("project_job_deleted", "web", "已删除项目定时任务");
  writeJSON(res, 200, {{"ok", true}});
}

// Runs the job within the request, so the answer waits for the outcome.
void handleRunProjectJob(Services& s, Request& req, Response& res) {
  const std::string job_id = jobIDOf(req);
  const ProjectJobOutcome outcome =
      orReply(400, [&] { return executeProjectJob(s, job_id, "manual"); });
  // Read again after the run, so the answer shows the job as the run left it. A job that can no
  // longer be read is sent as null and does not turn a completed run into an error.
  const auto job = orEmpty([&] { return store::GetProjectJob(s.store, job_id); });
  base::Json answer = base::Json::object();
  answer["run"] = store::ToJson(outcome.Run);
  answer["job"] = job ? store::ToJson(*job) : base::Json(nullptr);
  answer["message"] = outcome.Message ? store::ToJson(*outcome.Message) : base::Json(nullptr);
  // The path names no project, so its ID has to come from the job; without the job the list is
  // empty.
  answer["pendingMessages"] = job ? pendingProposals(s, job->ProjectID) : base::Json::array();
  writeJSON(res, 200, answer);
}

}  // namespace

void RegisterProjectJobRoutes(Router& mux, Services& services) {
  AddRoute(mux, services, "GET /api/projects/{id}/jobs", handleListProjectJobs);
  AddRoute(mux, services, "POST /api/projects/{id}/jobs", handleCreateProjectJob);
  AddRoute(mux, services, "PATCH /api/project-jobs/{jobId}", handleUpdateProjectJob);
  AddRoute(mux, services, "DELETE /api/project-jobs/{jobId}", handleDeleteProjectJob);
  AddRoute(mux, services, "POST /api/project-jobs/{jobId}/run", handleRunProjectJob);
}

}  // namespace orvi::server
