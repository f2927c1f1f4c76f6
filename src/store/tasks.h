#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace orvi::store {

class Store;

// The four-quadrant board: tasks, their update log and the board counts.
// Every change that matters to the owner leaves entries in the task's update
// log. A value outside the quadrant or status set is never stored: creation
// replaces it by a default, an update ignores it. The writes of one call are
// one transaction (a savepoint inside a caller's). A new sector is offered to
// the sector list first, under the sector lock: called inside a caller's
// transaction, that lock is taken after the connection's, against the lock
// order of Store.

// "q1".."q4" and "open", "in_progress", "blocked", "done", "frozen", exactly.
bool IsQuadrant(std::string_view quad);
bool IsTaskStatus(std::string_view status);

// The conditions of ListTasks, joined by "and"; an empty value adds none.
struct TaskFilter {
  std::string Quad{};     // one of the four quadrants exactly, else ignored
  std::string Sector{};   // exact sector name; "all" is no condition
  std::string Project{};  // exact project id; "none" = without a project; "all" is none
  std::string Status{};   // one of the five statuses; "active" = not done; others ignored
  std::string Query{};    // trimmed; SQL LIKE "%query%" in title, owner, note, sector,
                          // the stored done items and the project's name
};

// The tasks, each with its project's name and colour, its number of log
// entries and its newest entry (id, task id, type, content, source and time
// only). Order: blocked, in_progress, open, frozen, done, anything else; then
// priority ascending; then the most recent update first. When the log cannot
// be read the counts stay 0 and the newest entries absent. Throws StoreError.
std::vector<Task> ListTasks(Store& store, const TaskFilter& filter = {});

// Whether ForEachTask reads each task's log count and newest entry.
enum class LogSummaries { Read, Skip };

// ListTasks one task at a time, for a reader that writes each out and needs
// no list: `each` gets every task in the same order with the same fields
// (with LogSummaries::Skip, without the log count and newest entry, and
// one statement fewer). It runs while the connection is held, so it must
// not wait for another thread's use of the store. The task it gets is
// reused for the next one (`each` may move from it). Throws StoreError;
// what `each` throws passes through.
void ForEachTask(Store& store, const TaskFilter& filter, const std::function<void(Task&)>& each,
                 LogSummaries summaries = LogSummaries::Read);

// The board for a reader that shows each task in short: every task in
// ListTasks' order with its id, quad, sector, title, owner, due, due date,
// status, note, done items, project name and its newest log entry's content
// (the other fields empty), except the done ones after the first
// `done_shown`, of which `left_out` gets only the id, at their place in the
// order. One statement reads it all, so the two kinds come from one state
// of the board. `each` runs as ForEachTask's does; the id `left_out` gets is
// valid only during the call. Throws StoreError; what the callbacks throw
// passes through.
void ForEachTaskOutline(Store& store, std::size_t done_shown,
                        const std::function<void(Task&)>& each,
                        const std::function<void(std::string_view id)>& left_out);

// The task with its project's name and colour and its whole log, newest
// first; none when no task has that id. Throws StoreError.
std::optional<Task> GetTask(Store& store, std::string_view id);

// Creates a task and its "created" log entry. The trimmed title is required;
// the id is the given one (as given) or a new "t_" id; the quadrant defaults
// to "q2"; a project reference (id, name or slug) must name a project, whose
// id is stored and whose sector stands in for a missing one, else "个人事务"
// (the sector is offered to the sector list); the status defaults to
// "frozen" in q4, else "open"; the owner to "Ilvo"; the source link to the
// sector's default page. `source` defaults to "manual". Returns GetTask of
// the new task. Throws orvi::Error "事项标题不能为空", ProjectNotFound with the
// reference, or StoreError (a duplicate id, for one).
Task CreateTask(Store& store, std::string_view source, std::string_view raw_input,
                const Task& task);

// Applies the given fields of `patch` (see TaskPatch) and writes, with one
// time stamp, the log entries "quad_move", "status_change", "milestone_done"
// and "progress" for what changed; a task that ends up done completes its
// pending reminders, a moved due date moves them. Priority and creation time
// never change. Returns GetTask of the task. Throws orvi::Error
// "事项不存在: <id>", ProjectNotFound with the reference, or StoreError.
Task UpdateTask(Store& store, std::string_view id, std::string_view source,
                std::string_view raw_input, const TaskPatch& patch);

// One progress entry of a task, as AddTaskUpdate takes it.
struct NewTaskUpdate {
  std::string Content;
  std::string Source;  // "manual" when blank
  std::string RawInput;
  bool MarkAsDoneItem = false;  // a done item instead of a progress note
  std::string NextStatus;       // set too when it is a valid status
};

// One progress entry: the trimmed content as a progress note, or as a done
// item (logged as "milestone_done" only); a valid next status is set too.
// Throws orvi::Error "事项不存在: <id>" or "进展内容不能为空", or what
// UpdateTask throws.
Task AddTaskUpdate(Store& store, std::string_view task_id, const NewTaskUpdate& update);

// Deletes the task and its log, and dismisses its pending reminders. Whether
// a task was deleted; an unknown id is no error. Throws StoreError.
bool DeleteTask(Store& store, std::string_view id);

// The newest log entries across tasks, each with its task's title, quadrant,
// sector and status (entries of deleted tasks are not listed). A limit
// outside 1..300 means 60. Throws StoreError.
std::vector<TaskUpdate> ListRecentUpdates(Store& store, int limit);

// The board counts. Only a failure to read the tasks is reported; the other
// counts read 0 when they fail. Throws StoreError.
Stats GetStats(Store& store);

}  // namespace orvi::store
