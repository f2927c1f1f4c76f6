#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_text.h"

namespace orvi::store {

// The plain records the store hands out and takes in. Every record is a value
// that belongs to its holder; none refers back to the database. Fields are in
// the order of their JSON members. Time stamps are UTC RFC 3339 text with Z;
// reminder times local "YYYY-MM-DD HH:MM"; due dates "YYYY-MM-DD".
//
// ToJson writes a record's JSON form (what is left out when empty, written as
// [] or as null, is fixed per record); WriteJson writes the same form
// straight as text, for replies too large to build as a tree first. FromJson reads one: member
// names match without regard to case, a missing or null member leaves the field at its default (an
// optional stays absent), and a member of the wrong type throws base::JsonError naming it.

// One entry of a task's progress log (table task_updates).
struct TaskUpdate {
  std::int64_t ID = 0;
  std::string TaskID;
  // Joined from the task in lists across tasks; left out when empty.
  std::string TaskTitle;
  std::string TaskQuad;
  std::string TaskSector;
  std::string TaskStatus;
  std::string UpdateType;  // created, quad_move, status_change, milestone_done, progress
  std::string Content;
  std::string RawInput;
  std::string Source;
  std::string CreatedAt;

  bool operator==(const TaskUpdate&) const = default;
};

// One task of the board (table tasks).
struct Task {
  std::string ID;
  std::string Quad;          // q1..q4
  std::string Sector;        // a sector name
  std::string ProjectID;     // left out when empty
  std::string ProjectName;   // joined from the project; left out when empty
  std::string ProjectColor;  // joined from the project; left out when empty
  std::string Title;
  std::string Owner;
  std::string Due;      // free text
  std::string DueDate;  // YYYY-MM-DD or empty
  std::string Status;   // open, in_progress, blocked, done, frozen
  std::int64_t Priority = 0;
  std::string Note;
  std::vector<std::string> DoneItems;  // written as [] when empty
  std::string SourceLink;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string CompletedAt;  // left out when empty
  std::int64_t UpdateCount = 0;
  std::optional<TaskUpdate> LatestUpdate;  // left out when absent
  std::vector<TaskUpdate> Updates;         // single-task read only; left out when empty

  bool operator==(const Task&) const = default;
};

// The partial change of a task. An absent optional keeps the stored value.
struct TaskPatch {
  std::optional<std::string> Quad;
  std::optional<std::string> Sector;
  std::optional<std::string> ProjectID;
  std::optional<std::string> Title;
  std::optional<std::string> Owner;
  std::optional<std::string> Due;
  std::optional<std::string> DueDate;
  std::optional<std::string> Status;
  std::optional<std::string> Note;
  std::optional<std::string> SourceLink;
  // The whole new list of done items, used only when HasDoneItems is set (so
  // that an empty list clears it). Reading JSON sets HasDoneItems whenever
  // the member "doneItems" is there, null included; it has no member of its
  // own.
  std::vector<std::string> DoneItems;
  bool HasDoneItems = false;
  std::string AddDoneItem;
  std::string ProgressNote;

  bool operator==(const TaskPatch&) const = default;
};

// Task counts of one sector or project.
struct SectorStat {
  std::int64_t Total = 0;
  std::int64_t Open = 0;
  std::int64_t Done = 0;

  bool operator==(const SectorStat&) const = default;
};

// Board counts. The three maps are always written, {} when empty.
struct Stats {
  std::int64_t Total = 0;
  std::int64_t Open = 0;
  std::int64_t Done = 0;
  std::int64_t Blocked = 0;
  std::int64_t PartialProgress = 0;
  std::int64_t MountsCount = 0;
  std::int64_t MemoriesCount = 0;
  std::int64_t ProjectsCount = 0;
  std::int64_t ActiveProjectsCount = 0;
  std::int64_t ActiveAlertsCount = 0;
  std::map<std::string, std::int64_t> ByQuad;
  std::map<std::string, SectorStat> BySector;
  std::map<std::string, SectorStat> ByProject;

  bool operator==(const Stats&) const = default;
};

// One project (table projects). No member is left out; the counts are
// computed on every read.
struct Project {
  std::string ID;
  std::string Name;
  std::string Slug;
  std::string Sector;
  std::string Status;  // active, paused, completed, archived
  std::string Color;   // # and six hexadecimal digits
  std::string Owner;
  std::string DueDate;
  std::string Goal;
  std::string MountAlias;
  std::string ExternalSource;
  std::string ExternalID;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::int64_t TotalTasks = 0;
  std::int64_t OpenTasks = 0;  // total minus done
  std::int64_t DoneTasks = 0;
  std::int64_t BlockedTasks = 0;

  bool operator==(const Project&) const = default;
};

// The partial change of a project; absent fields (written as null) keep the
// stored value.
struct ProjectPatch {
  std::optional<std::string> Name;
  std::optional<std::string> Slug;
  std::optional<std::string> Sector;
  std::optional<std::string> Status;
  std::optional<std::string> Color;
  std::optional<std::string> Owner;
  std::optional<std::string> DueDate;
  std::optional<std::string> Goal;
  std::optional<std::string> MountAlias;
  std::optional<std::string> ExternalSource;
  std::optional<std::string> ExternalID;

  bool operator==(const ProjectPatch&) const = default;
};

// One long-term memory (table memories).
struct Memory {
  std::int64_t ID = 0;
  std::string Category;  // rule, people, preference, context, decision
  std::string Title;
  std::string Content;
  bool Pinned = false;
  std::string Source;
  std::string ExpiresAt;  // left out when empty
  std::string ScopeTag;   // left out when empty
  bool Expired = false;   // computed against the current time; left out when false
  std::string CreatedAt;
  std::string UpdatedAt;

  bool operator==(const Memory&) const = default;
};

// The change of a memory's fields; absent ones (written as null) are kept.
struct MemoryPatch {
  std::optional<std::string> Category;
  std::optional<std::string> Title;
  std::optional<std::string> Content;
  std::optional<bool> Pinned;
  std::optional<std::string> ExpiresAt;
  std::optional<std::string> ScopeTag;

  bool operator==(const MemoryPatch&) const = default;
};

// A memory proposed by the assistant, kept inside its message.
struct MemorySuggestion {
  std::string Category;
  std::string Title;
  std::string Content;
  bool Pinned = false;
  bool Saved = false;  // set by the store once stored as a memory; left out when false

  bool operator==(const MemorySuggestion&) const = default;
};

// One reminder (table reminders).
struct Reminder {
  std::int64_t ID = 0;
  std::string TaskID;  // left out when empty
  std::string Kind;
  std::string Title;
  std::string Body;
  std::string RemindAt;  // local YYYY-MM-DD HH:MM
  std::string Status;    // pending, fired, dismissed, done
  bool Notified = false;
  std::string CreatedAt;
  std::string FiredAt;  // left out when empty

  bool operator==(const Reminder&) const = default;
};

// One change proposed by the assistant. Every member but type and summary is
// left out when empty.
struct Action {
  std::string Type;
  std::string Summary;
  std::string TaskID;
  std::string Title;
  std::string Quad;
  std::string Sector;
  std::string ProjectID;
  std::string ProjectName;
  std::string ProjectSlug;
  std::string ProjectGoal;
  std::string MountAlias;
  std::string Owner;
  std::string Due;
  std::string DueDate;
  std::string Status;
  std::string Note;
  std::string Progress;
  std::string DoneItem;
  std::optional<bool> Done;
  std::vector<std::string> DoneList;  // member "doneItems"
  std::string MemoryCategory;
  std::string MemoryContent;
  std::optional<bool> MemoryPinned;
  std::string RemindAt;
  std::string RemindBody;
  std::string Channel;
  std::string Message;

  bool operator==(const Action&) const = default;
};

// One message of the assistant log (table assistant_messages). The undo
// snapshot is not part of the record.
struct AssistantMessage {
  std::int64_t ID = 0;
  std::string Role;  // user, assistant
  std::string InputMode;
  std::string Content;
  std::vector<Action> Actions;                      // written as [] when empty
  std::vector<std::string> UsedTools;               // left out when empty
  std::vector<MemorySuggestion> MemorySuggestions;  // left out when empty
  std::int64_t Applied = 0;                         // 0 pending, 1 applied, 2 undone
  bool CanUndo = false;
  std::string Engine;
  std::string CreatedAt;

  bool operator==(const AssistantMessage&) const = default;
};

// One result of an apply: member names to any JSON value, written in byte
// order of the names.
using ApplyResultItem = std::map<std::string, base::Json>;

// What an apply did. Results is always written, [] when empty.
struct ApplyResult {
  std::int64_t AppliedCount = 0;
  std::vector<ApplyResultItem> Results;

  bool operator==(const ApplyResult&) const = default;
};

// A scheduled job of a project (table project_jobs).
struct ProjectJob {
  std::string ID;
  std::string ProjectID;
  std::string Name;
  std::string ScheduleKind;  // daily, weekly, interval_hours, manual
  std::string ScheduleExpr;
  std::string Prompt;
  std::string NotifyChannels;  // all, none, slack, feishu, wechat, telegram
  bool Enabled = false;
  // The last recorded run; each left out when empty.
  std::string LastRunAt;
  std::string LastStatus;
  std::string LastSummary;
  std::string LastError;
  std::int64_t LastMessageID = 0;
  std::string CreatedAt;
  std::string UpdatedAt;

  bool operator==(const ProjectJob&) const = default;
};

// The partial change of a project job; absent fields (written as null) are kept.
struct ProjectJobPatch {
  std::optional<std::string> Name;
  std::optional<std::string> ScheduleKind;
  std::optional<std::string> ScheduleExpr;
  std::optional<std::string> Prompt;
  std::optional<std::string> NotifyChannels;
  std::optional<bool> Enabled;

  bool operator==(const ProjectJobPatch&) const = default;
};

// One run of a project job (table project_job_runs).
struct ProjectJobRun {
  std::int64_t ID = 0;
  std::string JobID;
  std::string JobName;  // joined from the job; left out when empty
  std::string ProjectID;
  std::string Trigger;  // manual, schedule (column trigger_kind)
  std::string Status;
  std::string Summary;
  std::string Report;
  std::int64_t MessageID = 0;
  std::int64_t ActionsCount = 0;
  std::vector<std::string> UsedTools;  // written as [] when empty
  std::string Engine;
  std::string Error;  // left out when empty
  std::string StartedAt;
  std::string FinishedAt;  // left out when empty

  bool operator==(const ProjectJobRun&) const = default;
};

// Counts stored with a review. Reading is lenient: a member that is missing
// or of the wrong type reads as 0.
struct ReviewMetrics {
  std::int64_t DoneInPeriod = 0;
  std::int64_t UpdatesInPeriod = 0;
  std::int64_t OpenTotal = 0;
  std::int64_t BlockedTotal = 0;
  std::int64_t Q1Open = 0;
  std::int64_t ActiveProjects = 0;

  bool operator==(const ReviewMetrics&) const = default;
};

// A daily, weekly or monthly review (table reviews). No member is left out.
struct PeriodicReview {
  std::int64_t ID = 0;
  std::string PeriodType;  // daily, weekly, monthly
  std::string PeriodKey;   // YYYY-MM-DD, YYYY-Www, YYYY-MM
  std::string Title;
  std::string Summary;
  std::string Content;  // Markdown
  ReviewMetrics Metrics;
  std::string Engine;
  std::string CreatedAt;
  std::string UpdatedAt;

  bool operator==(const PeriodicReview&) const = default;
};

// The stored analysis of one material file (table material_digests).
struct MaterialDigest {
  std::string RelPath;
  std::string Title;
  std::string Summary;
  std::string Details;
  std::vector<std::string> KeyPoints;  // written as [] when empty
  std::int64_t ActionCount = 0;
  std::int64_t MemoryCount = 0;
  std::string Source;
  std::string Engine;
  std::int64_t MessageID = 0;  // left out when 0
  std::string CreatedAt;
  std::string UpdatedAt;

  bool operator==(const MaterialDigest&) const = default;
};

// A mounted material folder (table mounts). No member is left out.
struct Mount {
  std::int64_t ID = 0;
  std::string Alias;
  std::string Path;
  std::string Description;
  bool Enabled = false;
  bool Exists = false;  // computed on read: the path is a folder now
  std::string CreatedAt;

  bool operator==(const Mount&) const = default;
};

// One tool of an MCP app.
struct MCPTool {
  std::string Name;
  std::string Description;  // left out when empty

  bool operator==(const MCPTool&) const = default;
};

// An outside MCP application (table mcp_apps). The full record carries its
// secrets in plain text.
struct MCPApp {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Transport;  // http, stdio
  std::string URL;
  std::string AuthType;  // none, header, bearer
  std::string AuthHeader;
  std::string APIKey;  // left out when empty
  bool APIKeySet = false;
  std::map<std::string, std::string> Headers;  // left out when empty
  std::string Command;
  std::vector<std::string> Args;           // written as [] when empty
  std::map<std::string, std::string> Env;  // left out when empty
  std::vector<std::string> EnvKeys;        // the browser copy only; left out when empty
  std::string Permission;                  // read_only, read_write
  bool Enabled = false;
  std::string LastStatus;
  std::string LastError;
  std::string ServerInfo;
  std::string Instructions;
  std::vector<MCPTool> Tools;  // written as [] when empty
  std::string LastCheckedAt;
  std::string CreatedAt;
  std::string UpdatedAt;

  bool operator==(const MCPApp&) const = default;
};

base::Json ToJson(const TaskUpdate& r);
base::Json ToJson(const Task& r);
base::Json ToJson(const TaskPatch& r);
base::Json ToJson(const SectorStat& r);
base::Json ToJson(const Stats& r);
base::Json ToJson(const Project& r);
base::Json ToJson(const ProjectPatch& r);
base::Json ToJson(const Memory& r);
base::Json ToJson(const MemoryPatch& r);
base::Json ToJson(const MemorySuggestion& r);
base::Json ToJson(const Reminder& r);
base::Json ToJson(const Action& r);
base::Json ToJson(const AssistantMessage& r);
base::Json ToJson(const ApplyResult& r);
base::Json ToJson(const ProjectJob& r);
base::Json ToJson(const ProjectJobPatch& r);
base::Json ToJson(const ProjectJobRun& r);
base::Json ToJson(const ReviewMetrics& r);
base::Json ToJson(const PeriodicReview& r);
base::Json ToJson(const MaterialDigest& r);
base::Json ToJson(const Mount& r);
base::Json ToJson(const MCPTool& r);
base::Json ToJson(const MCPApp& r);

void WriteJson(base::JsonText& out, const TaskUpdate& r);
void WriteJson(base::JsonText& out, const Task& r);
void WriteJson(base::JsonText& out, const TaskPatch& r);
void WriteJson(base::JsonText& out, const SectorStat& r);
void WriteJson(base::JsonText& out, const Stats& r);
void WriteJson(base::JsonText& out, const Project& r);
void WriteJson(base::JsonText& out, const ProjectPatch& r);
void WriteJson(base::JsonText& out, const Memory& r);
void WriteJson(base::JsonText& out, const MemoryPatch& r);
void WriteJson(base::JsonText& out, const MemorySuggestion& r);
void WriteJson(base::JsonText& out, const Reminder& r);
void WriteJson(base::JsonText& out, const Action& r);
void WriteJson(base::JsonText& out, const AssistantMessage& r);
void WriteJson(base::JsonText& out, const ApplyResult& r);
void WriteJson(base::JsonText& out, const ProjectJob& r);
void WriteJson(base::JsonText& out, const ProjectJobPatch& r);
void WriteJson(base::JsonText& out, const ProjectJobRun& r);
void WriteJson(base::JsonText& out, const ReviewMetrics& r);
void WriteJson(base::JsonText& out, const PeriodicReview& r);
void WriteJson(base::JsonText& out, const MaterialDigest& r);
void WriteJson(base::JsonText& out, const Mount& r);
void WriteJson(base::JsonText& out, const MCPTool& r);
void WriteJson(base::JsonText& out, const MCPApp& r);

void FromJson(const base::Json& j, TaskUpdate& r);
void FromJson(const base::Json& j, Task& r);
void FromJson(const base::Json& j, TaskPatch& r);
void FromJson(const base::Json& j, SectorStat& r);
void FromJson(const base::Json& j, Stats& r);
void FromJson(const base::Json& j, Project& r);
void FromJson(const base::Json& j, ProjectPatch& r);
void FromJson(const base::Json& j, Memory& r);
void FromJson(const base::Json& j, MemoryPatch& r);
void FromJson(const base::Json& j, MemorySuggestion& r);
void FromJson(const base::Json& j, Reminder& r);
void FromJson(const base::Json& j, Action& r);
void FromJson(const base::Json& j, AssistantMessage& r);
void FromJson(const base::Json& j, ApplyResult& r);
void FromJson(const base::Json& j, ProjectJob& r);
void FromJson(const base::Json& j, ProjectJobPatch& r);
void FromJson(const base::Json& j, ProjectJobRun& r);
void FromJson(const base::Json& j, ReviewMetrics& r);
void FromJson(const base::Json& j, PeriodicReview& r);
void FromJson(const base::Json& j, MaterialDigest& r);
void FromJson(const base::Json& j, Mount& r);
void FromJson(const base::Json& j, MCPTool& r);
void FromJson(const base::Json& j, MCPApp& r);

// A record read from JSON, e.g. Decode<TaskPatch>(base::Parse(body)).
// Throws base::JsonError.
template <class T>
T Decode(const base::Json& j) {
  T record{};
  FromJson(j, record);
  return record;
}

}  // namespace orvi::store
