/*
 * Turns each stored record into JSON and back from a single list of its members, so the tree form,
 * the text form and the reader cannot drift apart. Each list is a template that hands name and
 * field pairs to a visitor; the visitor's type decides whether a field is written or filled. The
 * macro near the end wraps a list into ToJson, WriteJson and FromJson, while ReviewMetrics gets
 * the same three by hand because its reader runs in another mode. Nested records go through the
 * overloads declared in the header. No state is shared between calls: each one builds its own
 * visitor.
 */
#include "store/records.h"

#include "store/json_fields.h"

namespace orvi::store {
namespace {

// Each template lists one record's members in order, with the rule for an
// empty value; `V` is JsonWriter or JsonReader and `R` the record, const for
// writing.

constexpr IfEmpty kOmit = IfEmpty::Omit;

// The four members taken from the task are left out when empty, so an entry read without its task
// carries no blank task members. The others are written even when empty, as with "rawInput":"".
template <class V, class R>
void taskUpdateFields(V& v, R& r) {
  v.Int("id", r.ID);
  v.Text("taskId", r.TaskID);
  v.Text("taskTitle", r.TaskTitle, kOmit);
  v.Text("taskQuad", r.TaskQuad, kOmit);
  v.Text("taskSector", r.TaskSector, kOmit);
  v.Text("taskStatus", r.TaskStatus, kOmit);
  v.Text("updateType", r.UpdateType);
  v.Text("content", r.Content);
  v.Text("rawInput", r.RawInput);
  v.Text("source", r.Source);
  v.Text("createdAt", r.CreatedAt);
}

// The calls run in JSON member order, so moving a line changes the output. A task with empty
// ProjectID and empty Note gives "note":"" but no "projectId" at all; reading that back into a
// fresh Task still yields an equal record, because the missing member leaves the default "".
template <class V, class R>
void taskFields(V& v, R& r) {
  v.Text("id", r.ID);
  v.Text("quad", r.Quad);
  v.Text("sector", r.Sector);
  v.Text("projectId", r.ProjectID, kOmit);
  v.Text("projectName", r.ProjectName, kOmit);
  v.Text("projectColor", r.ProjectColor, kOmit);
  v.Text("title", r.Title);
  v.Text("owner", r.Owner);
  v.Text("due", r.Due);
  v.Text("dueDate", r.DueDate);
  v.Text("status", r.Status);
  v.Int("priority", r.Priority);
  v.Text("note", r.Note);
  v.List("doneItems", r.DoneItems);
  v.Text("sourceLink", r.SourceLink);
  v.Text("createdAt", r.CreatedAt);
  v.Text("updatedAt", r.UpdatedAt);
  v.Text("completedAt", r.CompletedAt, kOmit);
  v.Int("updateCount", r.UpdateCount);
  // LatestUpdate and Updates hold whole TaskUpdate records, so their members follow
  // taskUpdateFields. With kOmit an absent latest update disappears, whereas the optionals of the
  // patch records, passed without it, are written as null.
  v.Optional("latestUpdate", r.LatestUpdate, kOmit);
  v.List("updates", r.Updates, kOmit);
}

// Absent and empty mean different things here: {"note":""} sets Note to an empty string, while {}
// leaves it absent and the stored note is kept.
template <class V, class R>
void taskPatchFields(V& v, R& r) {
  v.Optional("quad", r.Quad);
  v.Optional("sector", r.Sector);
  v.Optional("projectId", r.ProjectID);
  v.Optional("title", r.Title);
  v.Optional("owner", r.Owner);
  v.Optional("due", r.Due);
  v.Optional("dueDate", r.DueDate);
  v.Optional("status", r.Status);
  v.Optional("note", r.Note);
  v.Optional("sourceLink", r.SourceLink);
  // A list that is not meant to replace the stored one was never given.
  v.List("doneItems", r.DoneItems, r.HasDoneItems ? IfEmpty::Write : IfEmpty::WriteNull);
  // Reading sets the flag from the presence of the member, not from the list's content:
  // {"doneItems":[]} and {"doneItems":null} both give an empty list with the flag set, while {}
  // leaves it false. On writing, the flag shows only through the choice of list or null in the
  // call before.
  v.Given("doneItems", r.HasDoneItems);
  // These two are plain strings, not optionals, so a missing member and an empty one read the
  // same, and both are written even when empty.
  v.Text("addDoneItem", r.AddDoneItem);
  v.Text("progressNote", r.ProgressNote);
}

// Also gives the form of the values inside the bySector and byProject maps of Stats, so a member
// added here appears in each of their entries too.
template <class V, class R>
void sectorStatFields(V& v, R& r) {
  v.Int("total", r.Total);
  v.Int("open", r.Open);
  v.Int("done", r.Done);
}

template <class V, class R>
void statsFields(V& v, R& r) {
  v.Int("total", r.Total);
  v.Int("open", r.Open);
  v.Int("done", r.Done);
  v.Int("blocked", r.Blocked);
  v.Int("partialProgress", r.PartialProgress);
  v.Int("mountsCount", r.MountsCount);
  v.Int("memoriesCount", r.MemoriesCount);
  v.Int("projectsCount", r.ProjectsCount);
  v.Int("activeProjectsCount", r.ActiveProjectsCount);
  v.Int("activeAlertsCount", r.ActiveAlertsCount);
  // The keys of byQuad map to bare numbers, but those of the other two maps to objects:
  // {"byQuad":{"q1":3},"bySector":{"Home":{"total":3,"open":2,"done":1}}}.
  v.Map("byQuad", r.ByQuad);
  v.Map("bySector", r.BySector);
  v.Map("byProject", r.ByProject);
}

// The four task counts are read like the other members, so a Project decoded from JSON carries
// whatever counts the sender put there; they are not recomputed here.
template <class V, class R>
void projectFields(V& v, R& r) {
  v.Text("id", r.ID);
  v.Text("name", r.Name);
  v.Text("slug", r.Slug);
  v.Text("sector", r.Sector);
  v.Text("status", r.Status);
  v.Text("color", r.Color);
  v.Text("owner", r.Owner);
  v.Text("dueDate", r.DueDate);
  v.Text("goal", r.Goal);
  v.Text("mountAlias", r.MountAlias);
  v.Text("externalSource", r.ExternalSource);
  v.Text("externalId", r.ExternalID);
  v.Text("createdAt", r.CreatedAt);
  v.Text("updatedAt", r.UpdatedAt);
  v.Int("totalTasks", r.TotalTasks);
  v.Int("openTasks", r.OpenTasks);
  v.Int("doneTasks", r.DoneTasks);
  v.Int("blockedTasks", r.BlockedTasks);
}

// Status and colour pass through as plain text; the rules for unknown or invalid values are
// applied by UpdateProject, not while reading. Ids, time stamps and task counts have no member
// here, so a patch cannot carry them.
template <class V, class R>
void projectPatchFields(V& v, R& r) {
  v.Optional("name", r.Name);
  v.Optional("slug", r.Slug);
  v.Optional("sector", r.Sector);
  v.Optional("status", r.Status);
  v.Optional("color", r.Color);
  v.Optional("owner", r.Owner);
  v.Optional("dueDate", r.DueDate);
  v.Optional("goal", r.Goal);
  v.Optional("mountAlias", r.MountAlias);
  v.Optional("externalSource", r.ExternalSource);
  v.Optional("externalId", r.ExternalID);
}

template <class V, class R>
void memoryFields(V& v, R& r) {
  v.Int("id", r.ID);
  v.Text("category", r.Category);
  v.Text("title", r.Title);
  v.Text("content", r.Content);
  v.Bool("pinned", r.Pinned);
  v.Text("source", r.Source);
  v.Text("expiresAt", r.ExpiresAt, kOmit);
  v.Text("scopeTag", r.ScopeTag, kOmit);
  // A false value is left out, so a reader of the JSON must take a missing "expired" as false;
  // "pinned" is written either way.
  v.Bool("expired", r.Expired, kOmit);
  v.Text("createdAt", r.CreatedAt);
  v.Text("updatedAt", r.UpdatedAt);
}

template <class V, class R>
void memoryPatchFields(V& v, R& r) {
  v.Optional("category", r.Category);
  v.Optional("title", r.Title);
  v.Optional("content", r.Content);
  v.Optional("pinned", r.Pinned);
  v.Optional("expiresAt", r.ExpiresAt);
  v.Optional("scopeTag", r.ScopeTag);
}

// Written inside the message that carries the suggestion. A suggestion not yet saved has no
// "saved" member, and reads back as false.
template <class V, class R>
void memorySuggestionFields(V& v, R& r) {
  v.Text("category", r.Category);
  v.Text("title", r.Title);
  v.Text("content", r.Content);
  v.Bool("pinned", r.Pinned);
  v.Bool("saved", r.Saved, kOmit);
}

template <class V, class R>
void reminderFields(V& v, R& r) {
  v.Int("id", r.ID);
  v.Text("taskId", r.TaskID, kOmit);
  v.Text("kind", r.Kind);
  v.Text("title", r.Title);
  v.Text("body", r.Body);
  v.Text("remindAt", r.RemindAt);
  v.Text("status", r.Status);
  v.Bool("notified", r.Notified);
  v.Text("createdAt", r.CreatedAt);
  v.Text("firedAt", r.FiredAt, kOmit);
}

// One flat record serves every type of action, so kOmit on all but type and summary keeps the
// members an action does not use out of its JSON.
template <class V, class R>
void actionFields(V& v, R& r) {
  v.Text("type", r.Type);
  v.Text("summary", r.Summary);
  v.Text("taskId", r.TaskID, kOmit);
  v.Text("title", r.Title, kOmit);
  v.Text("quad", r.Quad, kOmit);
  v.Text("sector", r.Sector, kOmit);
  v.Text("projectId", r.ProjectID, kOmit);
  v.Text("projectName", r.ProjectName, kOmit);
  v.Text("projectSlug", r.ProjectSlug, kOmit);
  v.Text("projectGoal", r.ProjectGoal, kOmit);
  v.Text("mountAlias", r.MountAlias, kOmit);
  v.Text("owner", r.Owner, kOmit);
  v.Text("due", r.Due, kOmit);
  v.Text("dueDate", r.DueDate, kOmit);
  v.Text("status", r.Status, kOmit);
  v.Text("note", r.Note, kOmit);
  v.Text("progress", r.Progress, kOmit);
  v.Text("doneItem", r.DoneItem, kOmit);
  // Optional rather than a plain Bool, so that an explicit false stays distinct from no value
  // given; memoryPinned works the same way.
  v.Optional("done", r.Done, kOmit);
  // The field is DoneList but the member is "doneItems", one letter away from the single-text
  // "doneItem" above; the names are not interchangeable, as one holds a list and the other a
  // string.
  v.List("doneItems", r.DoneList, kOmit);
  v.Text("memoryCategory", r.MemoryCategory, kOmit);
  v.Text("memoryContent", r.MemoryContent, kOmit);
  v.Optional("memoryPinned", r.MemoryPinned, kOmit);
  v.Text("remindAt", r.RemindAt, kOmit);
  v.Text("remindBody", r.RemindBody, kOmit);
  v.Text("channel", r.Channel, kOmit);
  v.Text("message", r.Message, kOmit);
}

template <class V, class R>
void assistantMessageFields(V& v, R& r) {
  v.Int("id", r.ID);
  v.Text("role", r.Role);
  v.Text("inputMode", r.InputMode);
  v.Text("content", r.Content);
  // An empty action list is still written as [], while the two lists after it vanish when empty,
  // so a client can rely only on "actions" being there.
  v.List("actions", r.Actions);
  v.List("usedTools", r.UsedTools, kOmit);
  v.List("memorySuggestions", r.MemorySuggestions, kOmit);
  v.Int("applied", r.Applied);
  v.Bool("canUndo", r.CanUndo);
  v.Text("engine", r.Engine);
  v.Text("createdAt", r.CreatedAt);
}

template <class V, class R>
void applyResultFields(V& v, R& r) {
  v.Int("appliedCount", r.AppliedCount);
  v.List("results", r.Results);
}

template <class V, class R>
void projectJobFields(V& v, R& r) {
  v.Text("id", r.ID);
  v.Text("projectId", r.ProjectID);
  v.Text("name", r.Name);
  v.Text("scheduleKind", r.ScheduleKind);
  v.Text("scheduleExpr", r.ScheduleExpr);
  v.Text("prompt", r.Prompt);
  v.Text("notifyChannels", r.NotifyChannels);
  v.Bool("enabled", r.Enabled);
  v.Text("lastRunAt", r.LastRunAt, kOmit);
  v.Text("lastStatus", r.LastStatus, kOmit);
  v.Text("lastSummary", r.LastSummary, kOmit);
  v.Text("lastError", r.LastError, kOmit);
  // Here 0 counts as empty and is left out, so a job without a recorded message has no
  // "lastMessageId". The run record below does write its "messageId" when it is 0.
  v.Int("lastMessageId", r.LastMessageID, kOmit);
  v.Text("createdAt", r.CreatedAt);
  v.Text("updatedAt", r.UpdatedAt);
}

template <class V, class R>
void projectJobPatchFields(V& v, R& r) {
  v.Optional("name", r.Name);
  v.Optional("scheduleKind", r.ScheduleKind);
  v.Optional("scheduleExpr", r.ScheduleExpr);
  v.Optional("prompt", r.Prompt);
  v.Optional("notifyChannels", r.NotifyChannels);
  v.Optional("enabled", r.Enabled);
}

template <class V, class R>
void projectJobRunFields(V& v, R& r) {
  v.Int("id", r.ID);
  v.Text("jobId", r.JobID);
  v.Text("jobName", r.JobName, kOmit);
  v.Text("projectId", r.ProjectID);
  v.Text("trigger", r.Trigger);
  v.Text("status", r.Status);
  v.Text("summary", r.Summary);
  v.Text("report", r.Report);
  v.Int("messageId", r.MessageID);
  v.Int("actionsCount", r.ActionsCount);
  // Written as [] when empty, unlike the member of the same name in AssistantMessage, which is
  // left out.
  v.List("usedTools", r.UsedTools);
  v.Text("engine", r.Engine);
  v.Text("error", r.Error, kOmit);
  v.Text("startedAt", r.StartedAt);
  v.Text("finishedAt", r.FinishedAt, kOmit);
}

template <class V, class R>
void reviewMetricsFields(V& v, R& r) {
  v.Int("doneInPeriod", r.DoneInPeriod);
  v.Int("updatesInPeriod", r.UpdatesInPeriod);
  v.Int("openTotal", r.OpenTotal);
  v.Int("blockedTotal", r.BlockedTotal);
  v.Int("q1Open", r.Q1Open);
  v.Int("activeProjects", r.ActiveProjects);
}

template <class V, class R>
void periodicReviewFields(V& v, R& r) {
  v.Int("id", r.ID);
  v.Text("periodType", r.PeriodType);
  v.Text("periodKey", r.PeriodKey);
  v.Text("title", r.Title);
  v.Text("summary", r.Summary);
  v.Text("content", r.Content);
  // Nested under "metrics" through the ReviewMetrics overloads, whose reader is lenient. The other
  // members of the review are read strictly, so a wrong type in "title" still throws.
  v.Record("metrics", r.Metrics);
  v.Text("engine", r.Engine);
  v.Text("createdAt", r.CreatedAt);
  v.Text("updatedAt", r.UpdatedAt);
}

template <class V, class R>
void materialDigestFields(V& v, R& r) {
  v.Text("relPath", r.RelPath);
  v.Text("title", r.Title);
  v.Text("summary", r.Summary);
  v.Text("details", r.Details);
  v.List("keyPoints", r.KeyPoints);
  v.Int("actionCount", r.ActionCount);
  v.Int("memoryCount", r.MemoryCount);
  v.Text("source", r.Source);
  v.Text("engine", r.Engine);
  v.Int("messageId", r.MessageID, kOmit);
  v.Text("createdAt", r.CreatedAt);
  v.Text("updatedAt", r.UpdatedAt);
}

template <class V, class R>
void mountFields(V& v, R& r) {
  v.Int("id", r.ID);
  v.Text("alias", r.Alias);
  v.Text("path", r.Path);
  v.Text("description", r.Description);
  v.Bool("enabled", r.Enabled);
  v.Bool("exists", r.Exists);
  v.Text("createdAt", r.CreatedAt);
}

template <class V, class R>
void mcpToolFields(V& v, R& r) {
  v.Text("name", r.Name);
  v.Text("description", r.Description, kOmit);
}

template <class V, class R>
void mcpAppFields(V& v, R& r) {
  v.Text("id", r.ID);
  v.Text("name", r.Name);
  v.Text("description", r.Description);
  v.Text("transport", r.Transport);
  v.Text("url", r.URL);
  v.Text("authType", r.AuthType);
  v.Text("authHeader", r.AuthHeader);
  // Nothing is masked on writing: APIKey, Headers and Env go out as they stand, and only emptying
  // them in the record keeps them out of the JSON. "apiKeySet" is a separate field that is always
  // written, so it can still report a key after APIKey has been emptied.
  v.Text("apiKey", r.APIKey, kOmit);
  v.Bool("apiKeySet", r.APIKeySet);
  v.Map("headers", r.Headers, kOmit);
  v.Text("command", r.Command);
  v.List("args", r.Args);
  v.Map("env", r.Env, kOmit);
  v.List("envKeys", r.EnvKeys, kOmit);
  v.Text("permission", r.Permission);
  v.Bool("enabled", r.Enabled);
  v.Text("lastStatus", r.LastStatus);
  v.Text("lastError", r.LastError);
  v.Text("serverInfo", r.ServerInfo);
  v.Text("instructions", r.Instructions);
  v.List("tools", r.Tools);
  v.Text("lastCheckedAt", r.LastCheckedAt);
  v.Text("createdAt", r.CreatedAt);
  v.Text("updatedAt", r.UpdatedAt);
}

}  // namespace

// One pair of functions per record over its member list.
#define ORVI_RECORD_JSON(Type, fields)                 \
  base::Json ToJson(const Type& r) {                   \
    JsonWriter w;                                      \
    fields(w, r);                                      \
    return w.Take();                                   \
  }                                                    \
  void WriteJson(base::JsonText& out, const Type& r) { \
    JsonTextWriter w(out);                             \
    fields(w, r);                                      \
    w.Finish();                                        \
  }                                                    \
  void FromJson(const base::Json& j, Type& r) {        \
    JsonReader reader(j);                              \
    fields(reader, r);                                 \
  }

// The order of these lines is free, since the header already declares every overload that a nested
// record needs. A new record takes a member list above, three declarations in the header and one
// line here. The writers receive a const record and the reader a mutable one, so each list must
// compile for both.
ORVI_RECORD_JSON(TaskUpdate, taskUpdateFields)
ORVI_RECORD_JSON(Task, taskFields)
ORVI_RECORD_JSON(TaskPatch, taskPatchFields)
ORVI_RECORD_JSON(SectorStat, sectorStatFields)
ORVI_RECORD_JSON(Stats, statsFields)
ORVI_RECORD_JSON(Project, projectFields)
ORVI_RECORD_JSON(ProjectPatch, projectPatchFields)
ORVI_RECORD_JSON(Memory, memoryFields)
ORVI_RECORD_JSON(MemoryPatch, memoryPatchFields)
ORVI_RECORD_JSON(MemorySuggestion, memorySuggestionFields)
ORVI_RECORD_JSON(Reminder, reminderFields)
ORVI_RECORD_JSON(Action, actionFields)
ORVI_RECORD_JSON(AssistantMessage, assistantMessageFields)
ORVI_RECORD_JSON(ApplyResult, applyResultFields)
ORVI_RECORD_JSON(ProjectJob, projectJobFields)
ORVI_RECORD_JSON(ProjectJobPatch, projectJobPatchFields)
ORVI_RECORD_JSON(ProjectJobRun, projectJobRunFields)
ORVI_RECORD_JSON(PeriodicReview, periodicReviewFields)
ORVI_RECORD_JSON(MaterialDigest, materialDigestFields)
ORVI_RECORD_JSON(Mount, mountFields)
ORVI_RECORD_JSON(MCPTool, mcpToolFields)
ORVI_RECORD_JSON(MCPApp, mcpAppFields)

#undef ORVI_RECORD_JSON

base::Json ToJson(const ReviewMetrics& r) {
  JsonWriter w;
  reviewMetricsFields(w, r);
  return w.Take();
}

// Uses the same member list as ToJson, so both forms agree; Finish comes last, once all members
// have been handed over.
void WriteJson(base::JsonText& out, const ReviewMetrics& r) {
  JsonTextWriter w(out);
  reviewMetricsFields(w, r);
  w.Finish();
}

// Metrics are read from stored text that older versions wrote: a member that
// is missing or of the wrong type reads as 0 instead of failing the review.
void FromJson(const base::Json& j, ReviewMetrics& r) {
  // The mode belongs to this reader alone, which is why ReviewMetrics stays out of the macro: the
  // macro builds its reader without a mode. For example, {"openTotal":"7","q1Open":2} gives
  // OpenTotal 0 and Q1Open 2.
  JsonReader reader(j, JsonReader::Mode::Lenient);
  reviewMetricsFields(reader, r);
}

}  // namespace orvi::store
