/*
 * Turns the current row of a SQLite statement into the store's records. The readers expect a
 * statement already stepped onto a row and leave the stepping to the caller. Most look columns up
 * by name through text, integer and flag, while TaskRows and TaskUpdateRows find the positions
 * once and then read by index, which suits long lists. Lists and text maps kept as JSON go through
 * parsers that fall back to empty. MCP apps are read in two stages: ReadStoredMCPAppRow keeps the
 * secret columns as stored, and OpenStoredMCPApp unprotects and parses them.
 */
#include "store/rows.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/json.h"
#include "base/text.h"
#include "platform/protect.h"
#include "store/memories.h"

namespace orvi::store {
namespace {

// Only NULL is replaced by `if_null`; a stored empty text stays empty. With "#22c55e" as the
// fallback, a NULL colour reads as that value but '' reads as ''. A column name the statement
// lacks throws.
std::string text(const SQLite::Statement& q, const char* column, const char* if_null = "") {
  SQLite::Column c = q.getColumn(column);
  if (c.isNull()) return if_null;
  return c.getString();
}

std::int64_t integer(const SQLite::Statement& q, const char* column) {
  SQLite::Column c = q.getColumn(column);
  return c.isNull() ? 0 : c.getInt64();
}

// Any non-zero value is true.
bool flag(const SQLite::Statement& q, const char* column) {
  // NULL arrives here as 0 and so reads as false.
  return integer(q, column) != 0;
}

// Whether the rows of `q` carry `column`. A list reads the same statement row
// after row, and asking SQLite for every column's name takes its lock once
// per column, so the names of the last statement seen are kept; the same
// query text has the same columns, whatever object holds it (the count is
// checked too, for a "*" read across a change of the table).
bool hasColumn(const SQLite::Statement& q, const char* column) {
  // What is remembered of one statement. The address alone does not identify it, since a later
  // statement may be built at the same place, so the query text is kept to compare as well.
  struct Names {
    const SQLite::Statement* statement = nullptr;
    std::string query;
    std::vector<std::string> columns;
  };
  // One copy per thread, so readers on different threads need no lock and cannot disturb each
  // other's names.
  thread_local Names last;
  // The cheap tests come first; the query texts are compared only when address and column count
  // already match.
  if (last.statement != &q || last.columns.size() != static_cast<std::size_t>(q.getColumnCount()) ||
      last.query != q.getQuery()) {
    last.statement = &q;
    last.query = q.getQuery();
    last.columns.clear();
    for (int i = 0; i < q.getColumnCount(); ++i) last.columns.emplace_back(q.getColumnName(i));
  }
  // The match is exact, including case.
  return std::find(last.columns.begin(), last.columns.end(), column) != last.columns.end();
}

// A list of records kept as JSON text; text that is not such a list reads as
// an empty list, as does a list with one unreadable element.
template <class T>
std::vector<T> parseRecordList(std::string_view stored) {
  // Unparsable text and a valid value of another kind, such as an object, both end here as an
  // empty list.
  std::optional<base::Json> parsed = base::TryParse(stored);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<T> out;
  try {
    for (const base::Json& item : *parsed) out.push_back(Decode<T>(item));
  } catch (const base::JsonError&) {
    // Drops what was decoded so far: a list whose third element fails gives no records, not the
    // first two. Only JsonError is absorbed; other exceptions pass on.
    return {};
  }
  return out;
}

// A map of texts kept as a JSON object; anything else reads as empty.
std::map<std::string, std::string> parseTextMap(std::string_view stored) {
  std::optional<base::Json> parsed = base::TryParse(stored);
  if (!parsed || !parsed->is_object()) return {};
  std::map<std::string, std::string> out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    // One value that is not a text empties the whole map: {"a":"1","b":2} gives nothing, not just
    // "a".
    if (!it.value().is_string()) return {};
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

}  // namespace

bool FolderExists(const std::string& path) {
  std::error_code ec;
  // The error_code overload makes a path that cannot be examined count as no folder instead of
  // throwing.
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

namespace {

// The list the parser would give for the plain form the store itself
// writes (["a","b"]: no blanks, no escapes, well-formed UTF-8), read without
// the parser; std::nullopt for anything else, which the parser then reads.
std::optional<std::vector<std::string>> plainTextList(std::string_view stored) {
  // The length test comes first because front and back are undefined on an empty view. "[]"
  // passes, skips the loop and gives an empty list.
  if (stored.size() < 2 || stored.front() != '[' || stored.back() != ']') return std::nullopt;
  std::vector<std::string> out;
  std::size_t at = 1;
  // Index of the closing bracket, which the scan must not pass. For ["a","b"] it is 8: the items
  // are read at 2 and 6, the comma at 4, and the scan stops at 8.
  const std::size_t end = stored.size() - 1;
  while (at < end) {
    // Every item but the first needs a comma before it. An empty text is also stored as an item,
    // so `out` is a true sign of having passed the first.
    if (!out.empty()) {
      if (stored[at] != ',') return std::nullopt;
      ++at;
    }
    // A trailing comma, as in ["a",], brings `at` to the end here and leaves the decision to the
    // parser. So does an item that is not a text, such as a number.
    if (at >= end || stored[at] != '"') return std::nullopt;
    const std::size_t from = ++at;
    while (at < end && stored[at] != '"') {
      // As a signed char, the bytes of non-ASCII UTF-8 text would be negative and fail the control
      // character test below.
      const auto c = static_cast<unsigned char>(stored[at]);
      if (c < 0x20 || c == '\\') return std::nullopt;
      ++at;
    }
    // The item has no closing quote before the bracket, as in ["a].
    if (at >= end) return std::nullopt;
    const std::string_view item = stored.substr(from, at - from);
    if (!base::IsValidUTF8(item)) return std::nullopt;
    out.emplace_back(item);
    ++at;  // the closing quote
  }
  return out;
}

}  // namespace

std::vector<std::string> ParseTextList(std::string_view stored) {
  // The fast path must only accept text on which it agrees with the parser, since its answer is
  // final. An accepted empty list is still a value, so it does not fall through to the parser.
  if (std::optional<std::vector<std::string>> plain = plainTextList(stored)) return *plain;
  std::optional<base::Json> parsed = base::TryParse(stored);
  if (!parsed) return {};
  // Valid JSON from which StringList gets no list reads as empty too.
  return base::StringList(*parsed).value_or(std::vector<std::string>{});
}

namespace {

// The position of a column in the rows of `q`, or -1 when it has none.
int columnIndex(const SQLite::Statement& q, const char* name) {
  // The first column of that name wins, so when a join brings a second "id", the table whose
  // columns are selected first supplies it. The comparison is case-sensitive.
  for (int i = 0; i < q.getColumnCount(); ++i) {
    if (std::strcmp(q.getColumnName(i), name) == 0) return i;
  }
  return -1;
}

// A column the reader needs and the statement does not have fails as a read
// by name would.
SQLite::Column at(const SQLite::Statement& q, int index) {
  // Throws the type that the store's functions catch, so an absent column reaches their callers
  // like any other SQLite failure.
  if (index < 0) throw SQLite::Exception("Unknown column name.");
  return q.getColumn(index);
}

// The text of a column (NULL as empty), valid until the statement moves on.
std::string_view textView(const SQLite::Statement& q, int index) {
  // The Column object may go at the end of this function: the bytes belong to the statement's
  // current row, not to it.
  SQLite::Column c = at(q, index);
  // The bytes are asked for after the pointer, as SQLite advises; a NULL
  // (like an empty value) has no pointer.
  const auto* data = static_cast<const char*>(c.getBlob());
  if (data == nullptr) return {};
  // The explicit length keeps a text whole even when it holds a zero byte.
  return std::string_view(data, static_cast<std::size_t>(c.getBytes()));
}

// Assigned rather than made, so that `out` keeps its room.
void textInto(std::string& out, const SQLite::Statement& q, int index) {
  out.assign(textView(q, index));
}

std::string textAt(const SQLite::Statement& q, int index) {
  return std::string(textView(q, index));
}

std::int64_t integerAt(const SQLite::Statement& q, int index) {
  SQLite::Column c = at(q, index);
  return c.isNull() ? 0 : c.getInt64();
}

}  // namespace

// Looks only at column names, so the statement need not be on a row yet. A column not found is
// kept as -1 and raises nothing here; with Columns::All the first read throws for it.
TaskRows::TaskRows(const SQLite::Statement& q, Columns columns)
    : q_(q),
      id_(columnIndex(q, "id")),
      quad_(columnIndex(q, "quad")),
      sector_(columnIndex(q, "sector")),
      project_id_(columnIndex(q, "project_id")),
      title_(columnIndex(q, "title")),
      owner_(columnIndex(q, "owner")),
      due_(columnIndex(q, "due")),
      due_date_(columnIndex(q, "due_date")),
      status_(columnIndex(q, "status")),
      priority_(columnIndex(q, "priority")),
      note_(columnIndex(q, "note")),
      done_items_(columnIndex(q, "done_items_json")),
      source_link_(columnIndex(q, "source_link")),
      created_at_(columnIndex(q, "created_at")),
      updated_at_(columnIndex(q, "updated_at")),
      completed_at_(columnIndex(q, "completed_at")),
      project_name_(columnIndex(q, "project_name")),
      project_color_(columnIndex(q, "project_color")),
      update_count_(columnIndex(q, "update_count")),
      some_(columns == Columns::Some) {}

Task TaskRows::Read() const {
  Task t;
  ReadInto(t);
  return t;
}

// Every field is written or cleared, because `t` may still hold the previous row. A field added to
// Task must be handled here too, or values leak from one row to the next.
void TaskRows::ReadInto(Task& t) const {
  // With Columns::Some, a column the statement lacks reads as empty.
  const auto missing = [this](int index) { return index < 0 && some_; };
  // Inside this method the lambda hides the by-name function text. clear and assign both reuse the
  // string's buffer, which spares allocations in a long list.
  const auto text = [&](std::string& out, int index) {
    if (missing(index)) {
      out.clear();
    } else {
      textInto(out, q_, index);
    }
  };
  text(t.ID, id_);
  text(t.Quad, quad_);
  text(t.Sector, sector_);
  text(t.ProjectID, project_id_);
  text(t.Title, title_);
  text(t.Owner, owner_);
  text(t.Due, due_);
  text(t.DueDate, due_date_);
  text(t.Status, status_);
  t.Priority = missing(priority_) ? 0 : integerAt(q_, priority_);
  text(t.Note, note_);
  // The common empty list is told without parsing it.
  const std::string_view done_items =
      missing(done_items_) ? std::string_view("[]") : textView(q_, done_items_);
  // `done_items` may point into the statement's row, so it has to be used up before the next step.
  if (done_items == "[]") {
    t.DoneItems.clear();
  } else {
    t.DoneItems = ParseTextList(done_items);
  }
  text(t.SourceLink, source_link_);
  text(t.CreatedAt, created_at_);
  text(t.UpdatedAt, updated_at_);
  text(t.CompletedAt, completed_at_);
  // Joined columns are optional in either mode, unlike the task's own, so they are tested by index
  // alone and not through `missing`.
  t.ProjectName.clear();
  t.ProjectColor.clear();
  if (project_name_ >= 0) textInto(t.ProjectName, q_, project_name_);
  if (project_color_ >= 0) textInto(t.ProjectColor, q_, project_color_);
  t.UpdateCount = update_count_ >= 0 ? integerAt(q_, update_count_) : 0;
  // No column supplies these two; they are emptied so that a reused task does not carry another
  // task's updates.
  t.LatestUpdate.reset();
  t.Updates.clear();
}

Task ReadTaskRow(const SQLite::Statement& q) {
  // Looks up every column on each call, so a loop over many rows is better served by one TaskRows.
  return TaskRows(q).Read();
}

// In a join, the update's own columns should be selected first, as with u.*, so that "id" and
// "created_at" resolve to the update and not to the task.
TaskUpdateRows::TaskUpdateRows(const SQLite::Statement& q)
    : q_(q),
      id_(columnIndex(q, "id")),
      task_id_(columnIndex(q, "task_id")),
      task_title_(columnIndex(q, "task_title")),
      task_quad_(columnIndex(q, "task_quad")),
      task_sector_(columnIndex(q, "task_sector")),
      task_status_(columnIndex(q, "task_status")),
      update_type_(columnIndex(q, "update_type")),
      content_(columnIndex(q, "content")),
      raw_input_(columnIndex(q, "raw_input")),
      source_(columnIndex(q, "source")),
      created_at_(columnIndex(q, "created_at")) {}

TaskUpdate TaskUpdateRows::Read() const {
  TaskUpdate u;
  u.ID = integerAt(q_, id_);
  u.TaskID = textAt(q_, task_id_);
  // The four joined fields are tested before reading since textAt throws on -1; the update's own
  // columns below have no such test and must be present.
  if (task_title_ >= 0) u.TaskTitle = textAt(q_, task_title_);
  if (task_quad_ >= 0) u.TaskQuad = textAt(q_, task_quad_);
  if (task_sector_ >= 0) u.TaskSector = textAt(q_, task_sector_);
  if (task_status_ >= 0) u.TaskStatus = textAt(q_, task_status_);
  u.UpdateType = textAt(q_, update_type_);
  u.Content = textAt(q_, content_);
  u.RawInput = textAt(q_, raw_input_);
  u.Source = textAt(q_, source_);
  u.CreatedAt = textAt(q_, created_at_);
  return u;
}

TaskUpdate ReadTaskUpdateRow(const SQLite::Statement& q) {
  return TaskUpdateRows(q).Read();
}

Project ReadProjectRow(const SQLite::Statement& q) {
  Project p;
  p.ID = text(q, "id");
  p.Name = text(q, "name");
  p.Slug = text(q, "slug");
  p.Sector = text(q, "sector");
  p.Status = text(q, "status");
  p.Color = text(q, "color", "#22c55e");
  p.Owner = text(q, "owner");
  p.DueDate = text(q, "due_date");
  p.Goal = text(q, "goal");
  p.MountAlias = text(q, "mount_alias");
  p.ExternalSource = text(q, "external_source");
  p.ExternalID = text(q, "external_id");
  p.CreatedAt = text(q, "created_at");
  p.UpdatedAt = text(q, "updated_at");
  return p;
}

Memory ReadMemoryRow(const SQLite::Statement& q, base::TimePoint now, const base::Zone& zone) {
  Memory m;
  m.ID = integer(q, "id");
  m.Category = text(q, "category");
  m.Title = text(q, "title");
  m.Content = text(q, "content");
  m.Pinned = flag(q, "pinned");
  m.Source = text(q, "source");
  m.ExpiresAt = text(q, "expires_at");
  m.ScopeTag = text(q, "scope_tag");
  // Worked out on each read from the expiry just loaded, so it must follow ExpiresAt, and it can
  // change with `now` while the row stays the same.
  m.Expired = IsMemoryExpired(m.ExpiresAt, now, zone);
  m.CreatedAt = text(q, "created_at");
  m.UpdatedAt = text(q, "updated_at");
  return m;
}

Reminder ReadReminderRow(const SQLite::Statement& q) {
  Reminder r;
  r.ID = integer(q, "id");
  r.TaskID = text(q, "task_id");
  r.Kind = text(q, "kind");
  r.Title = text(q, "title");
  r.Body = text(q, "body");
  r.RemindAt = text(q, "remind_at");
  r.Status = text(q, "status");
  r.Notified = flag(q, "notified");
  r.CreatedAt = text(q, "created_at");
  r.FiredAt = text(q, "fired_at");
  return r;
}

AssistantMessage ReadAssistantMessageRow(const SQLite::Statement& q) {
  AssistantMessage m;
  m.ID = integer(q, "id");
  m.Role = text(q, "role");
  m.InputMode = text(q, "input_mode");
  m.Content = text(q, "content");
  m.Actions = parseRecordList<Action>(text(q, "actions_json"));
  // The "[]" fallback gives a NULL column the plain form that ParseTextList reads without the
  // parser.
  m.UsedTools = ParseTextList(text(q, "used_tools_json", "[]"));
  m.MemorySuggestions = parseRecordList<MemorySuggestion>(text(q, "memory_suggestions_json", "[]"));
  m.Applied = integer(q, "applied");
  // Needs Applied, read just above, to be exactly 1 and the snapshot to hold more than blanks. A
  // message with Applied 2 cannot be undone even when its snapshot is there.
  m.CanUndo = m.Applied == 1 && !base::TrimSpace(text(q, "undo_snapshot_json")).empty();
  m.Engine = text(q, "engine");
  m.CreatedAt = text(q, "created_at");
  return m;
}

ProjectJob ReadProjectJobRow(const SQLite::Statement& q) {
  ProjectJob j;
  j.ID = text(q, "id");
  j.ProjectID = text(q, "project_id");
  j.Name = text(q, "name");
  j.ScheduleKind = text(q, "schedule_kind");
  j.ScheduleExpr = text(q, "schedule_expr");
  j.Prompt = text(q, "prompt");
  j.NotifyChannels = text(q, "notify_channels");
  j.Enabled = flag(q, "enabled");
  j.LastRunAt = text(q, "last_run_at");
  j.LastStatus = text(q, "last_status");
  j.LastSummary = text(q, "last_summary");
  j.LastError = text(q, "last_error");
  j.LastMessageID = integer(q, "last_message_id");
  j.CreatedAt = text(q, "created_at");
  j.UpdatedAt = text(q, "updated_at");
  return j;
}

ProjectJobRun ReadProjectJobRunRow(const SQLite::Statement& q) {
  ProjectJobRun r;
  r.ID = integer(q, "id");
  r.JobID = text(q, "job_id");
  // The runs table itself has no such column, so it is asked for first; reading it by name from a
  // plain SELECT * would throw.
  if (hasColumn(q, "job_name")) r.JobName = text(q, "job_name");
  r.ProjectID = text(q, "project_id");
  r.Trigger = text(q, "trigger_kind");
  r.Status = text(q, "status");
  r.Summary = text(q, "summary");
  r.Report = text(q, "report");
  r.MessageID = integer(q, "message_id");
  r.ActionsCount = integer(q, "actions_count");
  r.UsedTools = ParseTextList(text(q, "used_tools_json"));
  r.Engine = text(q, "engine");
  r.Error = text(q, "error");
  r.StartedAt = text(q, "started_at");
  r.FinishedAt = text(q, "finished_at");
  return r;
}

PeriodicReview ReadReviewRow(const SQLite::Statement& q) {
  PeriodicReview r;
  r.ID = integer(q, "id");
  r.PeriodType = text(q, "period_type");
  r.PeriodKey = text(q, "period_key");
  r.Title = text(q, "title");
  r.Summary = text(q, "summary");
  r.Content = text(q, "content");
  // Metrics text that is not valid JSON is passed over, and the rest of the review still reads.
  if (std::optional<base::Json> metrics = base::TryParse(text(q, "metrics_json"))) {
    r.Metrics = Decode<ReviewMetrics>(*metrics);
  }
  r.Engine = text(q, "engine");
  r.CreatedAt = text(q, "created_at");
  r.UpdatedAt = text(q, "updated_at");
  return r;
}

MaterialDigest ReadMaterialDigestRow(const SQLite::Statement& q) {
  MaterialDigest d;
  d.RelPath = text(q, "rel_path");
  d.Title = text(q, "title");
  d.Summary = text(q, "summary");
  d.Details = text(q, "details");
  d.KeyPoints = ParseTextList(text(q, "key_points_json"));
  d.ActionCount = integer(q, "action_count");
  d.MemoryCount = integer(q, "memory_count");
  d.Source = text(q, "source");
  d.Engine = text(q, "engine");
  d.MessageID = integer(q, "message_id");
  d.CreatedAt = text(q, "created_at");
  d.UpdatedAt = text(q, "updated_at");
  return d;
}

Mount ReadMountRow(const SQLite::Statement& q) {
  Mount m;
  m.ID = integer(q, "id");
  m.Alias = text(q, "alias");
  m.Path = text(q, "path");
  m.Description = text(q, "description");
  m.Enabled = flag(q, "enabled");
  // Asks the file system on every row read, so a list of mounts costs one check for each, and the
  // answer is not stored.
  m.Exists = FolderExists(m.Path);
  m.CreatedAt = text(q, "created_at");
  return m;
}

StoredMCPApp ReadStoredMCPAppRow(const SQLite::Statement& q) {
  StoredMCPApp stored;
  // An alias into `stored`, so the fields set through it are part of the returned value. APIKey,
  // Headers, Args and Env of the app are left unset here; their stored forms go into the strings
  // beside it.
  MCPApp& a = stored.app;
  a.ID = text(q, "id");
  a.Name = text(q, "name");
  a.Description = text(q, "description");
  a.Transport = text(q, "transport");
  a.URL = text(q, "url");
  a.AuthType = text(q, "auth_type");
  a.AuthHeader = text(q, "auth_header");
  stored.api_key = text(q, "api_key");
  stored.headers_json = text(q, "headers_json");
  a.Command = text(q, "command");
  stored.args_json = text(q, "args_json");
  stored.env_json = text(q, "env_json");
  a.Permission = text(q, "permission");
  a.Enabled = flag(q, "enabled");
  a.LastStatus = text(q, "last_status");
  a.LastError = text(q, "last_error");
  a.ServerInfo = text(q, "server_info");
  a.Instructions = text(q, "instructions");
  // Not one of the protected columns, so it is parsed at once.
  a.Tools = parseRecordList<MCPTool>(text(q, "tools_json"));
  a.LastCheckedAt = text(q, "last_checked_at");
  a.CreatedAt = text(q, "created_at");
  a.UpdatedAt = text(q, "updated_at");
  return stored;
}

MCPApp OpenStoredMCPApp(const StoredMCPApp& stored) {
  // Works on a copy, so `stored` keeps its protected texts and can be opened again.
  MCPApp a = stored.app;
  a.APIKey = platform::Unprotect(stored.api_key);
  // Taken from the unprotected key, so it must follow it; a key of blanks alone counts as not set.
  a.APIKeySet = !base::TrimSpace(a.APIKey).empty();
  // Each JSON column is protected as one text, so it has to be unprotected before it can be
  // parsed.
  a.Headers = parseTextMap(platform::Unprotect(stored.headers_json));
  a.Args = ParseTextList(platform::Unprotect(stored.args_json));
  a.Env = parseTextMap(platform::Unprotect(stored.env_json));
  return a;
}

MCPApp ReadMCPAppRow(const SQLite::Statement& q) {
  return OpenStoredMCPApp(ReadStoredMCPAppRow(q));
}

}  // namespace orvi::store
