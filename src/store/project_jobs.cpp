/*
 * Keeps the projects' scheduled jobs and the history of their runs in two tables, and mirrors the
 * latest outcome into the job's own row. Job input is trimmed and normalised before the write, so
 * a refused value changes nothing. A run is stored either in one step, or first as running by
 * BeginProjectJobRun and then completed by RecordProjectJobRun under the same id. Runs that never
 * got the second step are closed by MarkUnfinishedProjectJobRuns, which cannot tell a leftover
 * from a run in progress and so belongs before new runs begin.
 */
#include "store/project_jobs.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "store/job_schedule.h"
#include "store/rows.h"
#include "store/store.h"

namespace orvi::store {
namespace {

constexpr char kNoProject[] = "缺少所属项目 ID";
constexpr char kNoName[] = "定时任务名称不能为空";
constexpr char kNoPrompt[] = "定时任务执行指令不能为空";
constexpr char kNoJob[] = "定时任务不存在";

constexpr int kDefaultRunLimit = 20;
constexpr int kMaxRunLimit = 100;
constexpr int kPendingLimit = 20;

// Runs a query that yields whole project_jobs rows and takes at most one text parameter; a null
// `bound` means the SQL has no placeholder. The rows are copied out while the connection is held,
// so callers work on plain values.
std::vector<ProjectJob> readJobs(Store& store, const char* sql, const std::string* bound) {
  std::vector<ProjectJob> out;
  try {
    auto conn = store.Lock();
    SQLite::Statement q(conn.db(), sql);
    if (bound != nullptr) q.bind(1, *bound);
    while (q.executeStep()) out.push_back(ReadProjectJobRow(q));
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return out;
}

// Blank text counts as missing, and the trimmed form is what callers store.
std::string requireText(std::string_view raw, const char* refusal) {
  std::string text = base::TrimSpace(raw);
  if (text.empty()) throw orvi::Error(refusal);
  return text;
}

// Binds a run's thirteen stored fields in the column order of the table.
void bindRun(SQLite::Statement& q, const ProjectJobRun& run) {
  // Starting from array() keeps the value a JSON array even when the run used no tools.
  base::Json tools = base::Json::array();
  for (const std::string& t : run.UsedTools) tools.push_back(t);
  // insertRun and the UPDATE in RecordProjectJobRun both rely on this numbering, so a column added
  // or moved here must change in both statements.
  q.bind(1, run.JobID);
  q.bind(2, run.ProjectID);
  q.bind(3, run.Trigger);
  q.bind(4, run.Status);
  q.bind(5, run.Summary);
  q.bind(6, run.Report);
  q.bind(7, run.MessageID);
  q.bind(8, run.ActionsCount);
  q.bind(9, base::Dump(tools));
  q.bind(10, run.Engine);
  q.bind(11, run.Error);
  q.bind(12, run.StartedAt);
  q.bind(13, run.FinishedAt);
}

std::int64_t insertRun(SQLite::Database& db, const ProjectJobRun& run) {
  SQLite::Statement insert(
      db,
      "INSERT INTO project_job_runs(job_id, project_id, trigger_kind, status, summary, report, "
      "message_id, actions_count, used_tools_json, engine, error, started_at, finished_at) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  bindRun(insert, run);
  insert.exec();
  // The id is that of the connection's last insert, so the caller has to hold the connection
  // across the whole call; another insert in between would change it.
  return db.getLastInsertRowid();
}

}  // namespace

ProjectJob CreateProjectJob(Store& store, const ProjectJob& in) {
  // Built from scratch and not copied from `in`, so last-run values set by the caller reach
  // neither the row nor the result.
  ProjectJob job;
  job.ProjectID = requireText(in.ProjectID, kNoProject);
  job.Name = requireText(in.Name, kNoName);
  job.Prompt = requireText(in.Prompt, kNoPrompt);
  const JobSchedule schedule = NormalizeSchedule(in.ScheduleKind, in.ScheduleExpr);
  job.ScheduleKind = schedule.kind;
  job.ScheduleExpr = schedule.expr;
  job.ID = in.ID.empty() ? base::GenID("job_") : in.ID;
  job.NotifyChannels = NormalizeNotifyChannels(in.NotifyChannels);
  job.Enabled = in.Enabled;
  // One clock reading serves both fields, so a new job has equal creation and update times.
  job.CreatedAt = job.UpdatedAt = base::NowISO();
  try {
    auto conn = store.Lock();
    SQLite::Statement insert(
        conn.db(),
        "INSERT INTO project_jobs(id, project_id, name, schedule_kind, schedule_expr, prompt, "
        "notify_channels, enabled, last_run_at, last_status, last_summary, last_error, "
        "last_message_id, created_at, updated_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, '', '', '', '', 0, ?, ?)");
    insert.bind(1, job.ID);
    insert.bind(2, job.ProjectID);
    insert.bind(3, job.Name);
    insert.bind(4, job.ScheduleKind);
    insert.bind(5, job.ScheduleExpr);
    insert.bind(6, job.Prompt);
    insert.bind(7, job.NotifyChannels);
    insert.bind(8, job.Enabled ? 1 : 0);
    insert.bind(9, job.CreatedAt);
    insert.bind(10, job.UpdatedAt);
    insert.exec();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return job;
}

std::optional<ProjectJob> GetProjectJob(Store& store, std::string_view raw_id) {
  const std::string id = base::TrimSpace(raw_id);
  std::vector<ProjectJob> found = readJobs(store, "SELECT * FROM project_jobs WHERE id = ?", &id);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<ProjectJob> ListProjectJobs(Store& store, std::string_view raw_project_id) {
  const std::string project_id = base::TrimSpace(raw_project_id);
  // ?1 appears twice but is bound once. With an empty id the first test holds for each row and all
  // jobs come back; with "p_1" only that project's rows pass. The closing id settles equal
  // creation times, so the order is stable.
  return readJobs(store,
                  "SELECT * FROM project_jobs WHERE ?1 = '' OR project_id = ?1 "
                  "ORDER BY enabled DESC, created_at DESC, id",
                  &project_id);
}

std::vector<ProjectJob> ListAllEnabledProjectJobs(Store& store) {
  return readJobs(store, "SELECT * FROM project_jobs WHERE enabled = 1 ORDER BY created_at, id",
                  nullptr);
}

ProjectJob UpdateProjectJob(Store& store, std::string_view id, const ProjectJobPatch& patch) {
  std::optional<ProjectJob> found = GetProjectJob(store, id);
  if (!found) throw orvi::Error(kNoJob);
  // The patch is laid over this copy in memory, and the checks all come before the UPDATE; that is
  // how a refused prompt after an accepted name still leaves the row untouched.
  ProjectJob job = std::move(*found);

  if (patch.Name) job.Name = requireText(*patch.Name, kNoName);
  if (patch.Prompt) job.Prompt = requireText(*patch.Prompt, kNoPrompt);
  // Changing one half sends both through NormalizeSchedule, so a new expression is checked against
  // the stored kind and the two are saved as a pair that was normalised together.
  if (patch.ScheduleKind || patch.ScheduleExpr) {
    const JobSchedule schedule = NormalizeSchedule(patch.ScheduleKind.value_or(job.ScheduleKind),
                                                   patch.ScheduleExpr.value_or(job.ScheduleExpr));
    job.ScheduleKind = schedule.kind;
    job.ScheduleExpr = schedule.expr;
  }
  if (patch.NotifyChannels) job.NotifyChannels = NormalizeNotifyChannels(*patch.NotifyChannels);
  if (patch.Enabled) job.Enabled = *patch.Enabled;
  job.UpdatedAt = base::NowISO();

  try {
    auto conn = store.Lock();
    // Writes the editable columns whether they changed or not, but none of the last-run ones, so
    // an outcome recorded between the read above and this write is kept. The project id is not
    // written either: a patch cannot move a job.
    SQLite::Statement update(conn.db(),
                             "UPDATE project_jobs SET name = ?, schedule_kind = ?, "
                             "schedule_expr = ?, prompt = ?, notify_channels = ?, enabled = ?, "
                             "updated_at = ? WHERE id = ?");
    update.bind(1, job.Name);
    update.bind(2, job.ScheduleKind);
    update.bind(3, job.ScheduleExpr);
    update.bind(4, job.Prompt);
    update.bind(5, job.NotifyChannels);
    update.bind(6, job.Enabled ? 1 : 0);
    update.bind(7, job.UpdatedAt);
    update.bind(8, job.ID);
    update.exec();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return job;
}

void DeleteProjectJob(Store& store, std::string_view raw_id) {
  const std::string id = base::TrimSpace(raw_id);
  try {
    auto conn = store.Lock();
    // This inner handler covers the runs alone; an SQLite error from deleting the job itself
    // reaches the outer one and is thrown.
    try {
      SQLite::Statement runs(conn.db(), "DELETE FROM project_job_runs WHERE job_id = ?");
      runs.bind(1, id);
      runs.exec();
    } catch (const SQLite::Exception&) {
      // Orphaned runs are only listed, never run; the job itself must go.
    }
    SQLite::Statement del(conn.db(), "DELETE FROM project_jobs WHERE id = ?");
    del.bind(1, id);
    del.exec();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

ProjectJobRun RecordProjectJobRun(Store& store, const ProjectJobRun& in) {
  ProjectJobRun run = in;
  // Shared by both defaults, so a run given without times starts and finishes at the same instant.
  const std::string now = base::NowISO();
  if (run.StartedAt.empty()) run.StartedAt = now;
  if (run.FinishedAt.empty()) run.FinishedAt = now;
  try {
    auto conn = store.Lock();
    bool replaced = false;
    // A positive id claims a stored row. If that row is gone, for instance because its job was
    // deleted meanwhile, the update changes 0 rows and the run is inserted instead, its old id
    // giving way to the new one.
    if (run.ID > 0) {
      SQLite::Statement update(
          conn.db(),
          "UPDATE project_job_runs SET job_id = ?, project_id = ?, trigger_kind = ?, status = ?, "
          "summary = ?, report = ?, message_id = ?, actions_count = ?, used_tools_json = ?, "
          "engine = ?, error = ?, started_at = ?, finished_at = ? WHERE id = ?");
      bindRun(update, run);
      // Placeholder 14 comes right after the thirteen that bindRun fills.
      update.bind(14, run.ID);
      replaced = update.exec() > 0;
    }
    if (!replaced) run.ID = insertRun(conn.db(), run);
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  try {
    // A separate step with its own handler, so a failure here cannot make a stored run look
    // unrecorded to the caller. An unknown job id simply matches no row.
    auto conn = store.Lock();
    SQLite::Statement copy(conn.db(),
                           "UPDATE project_jobs SET last_run_at = ?, last_status = ?, "
                           "last_summary = ?, last_error = ?, last_message_id = ?, "
                           "updated_at = ? WHERE id = ?");
    // The finish time, not the start: MarkUnfinishedProjectJobRuns compares this column with the
    // start of a leftover run and depends on that meaning.
    copy.bind(1, run.FinishedAt);
    copy.bind(2, run.Status);
    copy.bind(3, run.Summary);
    copy.bind(4, run.Error);
    copy.bind(5, run.MessageID);
    copy.bind(6, base::NowISO());
    copy.bind(7, run.JobID);
    copy.exec();
  } catch (const std::exception&) {
    // The run is recorded; the job's copy of it is a convenience.
  }
  return run;
}

ProjectJobRun BeginProjectJobRun(Store& store, const ProjectJobRun& in) {
  ProjectJobRun run = in;
  if (run.StartedAt.empty()) run.StartedAt = base::NowISO();
  // Overrides the caller's status, since this exact value is how an unfinished run is found later.
  run.Status = kRunRunning;
  run.FinishedAt.clear();
  try {
    auto conn = store.Lock();
    // An id already present in `in` is not bound and is overwritten here. The caller has to pass
    // the new id on to RecordProjectJobRun; otherwise the outcome becomes a second row and this
    // one stays running.
    run.ID = insertRun(conn.db(), run);
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return run;
}

int MarkUnfinishedProjectJobRuns(Store& store, std::string_view error) {
  int marked = 0;
  try {
    // The jobs must be updated before the runs: their subquery looks for rows that are still
    // running, and would find none once the second statement has marked them. The transaction
    // makes both changes take effect together.
    auto txn = store.Begin();
    const std::string now = base::NowISO();
    // A job takes the outcome unless a later run of it was recorded (its
    // last-run time is a finish time, which a later start cannot precede).
    SQLite::Statement jobs(txn.db(),
                           "UPDATE project_jobs SET last_run_at = r.started_at, "
                           "last_status = 'error', last_summary = '', last_error = ?1, "
                           "last_message_id = 0, updated_at = ?2 "
                           "FROM (SELECT job_id, MAX(started_at) AS started_at "
                           "FROM project_job_runs WHERE status = ?3 GROUP BY job_id) AS r "
                           "WHERE project_jobs.id = r.job_id "
                           "AND project_jobs.last_run_at <= r.started_at");
    // Of several leftovers the latest start counts: starts at 09:00 and 10:00 give the job 10:00,
    // unless its last run finished at 10:05, in which case the job is left alone. A job that has
    // never run has an empty last-run time, which sorts before any time and so qualifies.
    jobs.bind(1, std::string(error));
    jobs.bind(2, now);
    jobs.bind(3, kRunRunning);
    jobs.exec();
    SQLite::Statement runs(txn.db(),
                           "UPDATE project_job_runs SET status = 'error', error = ? "
                           "WHERE status = ?");
    runs.bind(1, std::string(error));
    runs.bind(2, kRunRunning);
    // Counts runs and not jobs, so three leftovers of one job give 3.
    marked = runs.exec();
    txn.Commit();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return marked;
}

std::vector<ProjectJobRun> ListProjectJobRuns(Store& store, std::string_view raw_project_id,
                                              int limit) {
  const std::string project_id = base::TrimSpace(raw_project_id);
  // A limit out of range is replaced, not clamped: 100 stays 100, while 0 and 101 both become 20.
  if (limit < 1 || limit > kMaxRunLimit) limit = kDefaultRunLimit;
  std::vector<ProjectJobRun> out;
  try {
    auto conn = store.Lock();
    // The left join keeps runs whose job no longer exists, which an inner join would drop;
    // COALESCE then turns their missing name into empty text.
    SQLite::Statement q(conn.db(),
                        "SELECT r.*, COALESCE(j.name, '') AS job_name FROM project_job_runs r "
                        "LEFT JOIN project_jobs j ON j.id = r.job_id "
                        "WHERE r.project_id = ? ORDER BY r.id DESC LIMIT ?");
    q.bind(1, project_id);
    q.bind(2, limit);
    while (q.executeStep()) out.push_back(ReadProjectJobRunRow(q));
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return out;
}

std::vector<AssistantMessage> ListProjectPendingProposalMessages(Store& store,
                                                                 std::string_view raw_project_id) {
  const std::string project_id = base::TrimSpace(raw_project_id);
  std::vector<AssistantMessage> out;
  try {
    auto conn = store.Lock();
    // Testing membership with IN yields a message once even if several runs point to it, where a
    // join would repeat it. Missing, empty and "[]" actions are ruled out in SQL, so they do not
    // use up the limit.
    SQLite::Statement q(conn.db(),
                        "SELECT * FROM assistant_messages WHERE applied = 0 "
                        "AND COALESCE(actions_json, '') NOT IN ('', '[]') "
                        "AND id IN (SELECT message_id FROM project_job_runs WHERE project_id = ?) "
                        "ORDER BY id DESC LIMIT ?");
    q.bind(1, project_id);
    // Applied before the check in the loop: 20 matching rows, 2 of them without readable actions,
    // give 18 messages.
    q.bind(2, kPendingLimit);
    while (q.executeStep()) {
      AssistantMessage m = ReadAssistantMessageRow(q);
      // Text that does not read as actions proposes nothing to confirm.
      if (m.Actions.empty()) continue;
      m.CanUndo = false;
      out.push_back(std::move(m));
    }
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return out;
}

}  // namespace orvi::store
