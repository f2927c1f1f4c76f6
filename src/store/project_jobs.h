#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace orvi::store {

class Store;

// Standing instructions of projects, run by the scheduler or by hand, and the
// record of their runs. Nothing ties jobs to projects or runs to jobs in the
// database: a deleted project leaves its jobs, a deleted job takes its runs.
// The schedule forms and the due rule are in job_schedule.h.

// Stores a new job from its id (made when empty), project id, name and prompt
// (trimmed, each required), schedule (normalised), notify channels
// (normalised) and enabled flag; the project is not checked. Returns the job
// as stored. Throws orvi::Error "缺少所属项目 ID", "定时任务名称不能为空",
// "定时任务执行指令不能为空" or a schedule refusal, or StoreError.
ProjectJob CreateProjectJob(Store& store, const ProjectJob& job);

// The job with that id (trimmed); none when there is no such job. Throws
// StoreError.
std::optional<ProjectJob> GetProjectJob(Store& store, std::string_view id);

// The jobs of one project (trimmed id), or of every project for an empty id:
// enabled first, then newest first. Throws StoreError.
std::vector<ProjectJob> ListProjectJobs(Store& store, std::string_view project_id);

// Every enabled job of any project, oldest first. Throws StoreError.
std::vector<ProjectJob> ListAllEnabledProjectJobs(Store& store);

// Changes the given name, prompt, schedule (a kind or expression alone is
// completed from the stored one), notify channels and enabled flag; the
// last-run fields stay. Nothing is written when a value is refused. Throws
// orvi::Error "定时任务不存在", the create refusals, or StoreError.
ProjectJob UpdateProjectJob(Store& store, std::string_view id, const ProjectJobPatch& patch);

// Deletes the job and its runs; an unknown id is no error. Throws StoreError.
void DeleteProjectJob(Store& store, std::string_view id);

// Stores one run as given (an empty start or finish time is now) and copies
// its outcome into the job's last-run fields, which fails silently for an
// unknown job. A run with the id of a stored run (from BeginProjectJobRun)
// replaces that row; any other is added with a new id. Returns the run with
// its id. Throws StoreError.
ProjectJobRun RecordProjectJobRun(Store& store, const ProjectJobRun& run);

// The status of a run that has begun and not yet been recorded.
inline constexpr char kRunRunning[] = "running";

// Stores the start of a run (an empty start time is now) with the status
// kRunRunning and no finish time, leaving the job's last-run fields alone, so
// that a run the service did not live to record is found again. Returns the
// run with its new id. Throws StoreError.
ProjectJobRun BeginProjectJobRun(Store& store, const ProjectJobRun& run);

// Marks every run still kRunRunning as failed with `error` (what a service
// that ended mid-run left behind) and copies that into the last-run fields of
// each job that has recorded nothing later, with the run's start as its
// last-run time. Returns how many runs were marked. Throws StoreError.
int MarkUnfinishedProjectJobRuns(Store& store, std::string_view error);

// The newest runs of a project (trimmed id), at most `limit` (1..100, else
// 20), each with its job's name (empty once the job is gone). Throws
// StoreError.
std::vector<ProjectJobRun> ListProjectJobRuns(Store& store, std::string_view project_id, int limit);

// The pending assistant messages (actions not yet applied or undone) that
// runs of the project produced, each once, newest first, at most 20. Throws
// StoreError.
std::vector<AssistantMessage> ListProjectPendingProposalMessages(Store& store,
                                                                 std::string_view project_id);

}  // namespace orvi::store
