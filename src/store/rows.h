#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "store/records.h"

namespace SQLite {
class Statement;
}  // namespace SQLite

namespace orvi::store {

// Row readers of the store's own queries. Each reads the current row of a
// statement that selected its table's columns under their own names
// (SELECT * or t.*), so a query may add joined columns without moving
// anything. A NULL text reads as empty (a project's colour as "#22c55e"), a
// NULL number as 0, and a list or map kept as JSON text that cannot be read
// as one reads as empty. Throws SQLite::Exception when a column is missing.

// Also reads the joined columns project_name, project_color and update_count
// when the statement has them.
Task ReadTaskRow(const SQLite::Statement& q);

// ReadTaskRow for every row of one statement, with the positions of the
// columns looked up once instead of by name in every row. `q` must outlive
// the reader.
class TaskRows {
 public:
  // Which of the task's own columns the statement must have: every one, or
  // any of them (the rest read as empty, as for a reader that shows only
  // part of each task).
  enum class Columns { All, Some };
  explicit TaskRows(const SQLite::Statement& q, Columns columns = Columns::All);
  Task Read() const;  // the current row
  // The current row into `task`, every field set as Read sets it; the
  // task's texts keep their room for the next row.
  void ReadInto(Task& task) const;

 private:
  const SQLite::Statement& q_;
  int id_, quad_, sector_, project_id_, title_, owner_, due_, due_date_, status_, priority_, note_,
      done_items_, source_link_, created_at_, updated_at_, completed_at_, project_name_,
      project_color_, update_count_;
  bool some_;
};

// Also reads the joined columns task_title, task_quad, task_sector and
// task_status when the statement has them.
TaskUpdate ReadTaskUpdateRow(const SQLite::Statement& q);

// ReadTaskUpdateRow for every row of one statement, as TaskRows does.
class TaskUpdateRows {
 public:
  explicit TaskUpdateRows(const SQLite::Statement& q);
  TaskUpdate Read() const;  // the current row

 private:
  const SQLite::Statement& q_;
  int id_, task_id_, task_title_, task_quad_, task_sector_, task_status_, update_type_, content_,
      raw_input_, source_, created_at_;
};

// The counts stay 0; they come from the tasks table.
Project ReadProjectRow(const SQLite::Statement& q);

// Expired is computed against `now` in `zone`.
Memory ReadMemoryRow(const SQLite::Statement& q, base::TimePoint now, const base::Zone& zone);

Reminder ReadReminderRow(const SQLite::Statement& q);

// CanUndo comes from the undo snapshot column.
AssistantMessage ReadAssistantMessageRow(const SQLite::Statement& q);

ProjectJob ReadProjectJobRow(const SQLite::Statement& q);

// Also reads the joined column job_name when the statement has it.
ProjectJobRun ReadProjectJobRunRow(const SQLite::Statement& q);

PeriodicReview ReadReviewRow(const SQLite::Statement& q);

MaterialDigest ReadMaterialDigestRow(const SQLite::Statement& q);

// Exists is whether the path names a folder at this moment.
Mount ReadMountRow(const SQLite::Statement& q);

// The secret columns are unprotected; APIKeySet is computed.
MCPApp ReadMCPAppRow(const SQLite::Statement& q);

// An MCP app as stored: the app without the values of its secret columns,
// which are kept as the protected text they are stored as.
struct StoredMCPApp {
  MCPApp app;
  std::string api_key;
  std::string headers_json;
  std::string args_json;
  std::string env_json;
};
StoredMCPApp ReadStoredMCPAppRow(const SQLite::Statement& q);
// The app with its secret columns unprotected, as ReadMCPAppRow reads it.
MCPApp OpenStoredMCPApp(const StoredMCPApp& stored);

// Whether `path` names a folder at this moment (a mount's Exists).
bool FolderExists(const std::string& path);

// The same rules for JSON text kept in a column.
std::vector<std::string> ParseTextList(std::string_view stored);

}  // namespace orvi::store
