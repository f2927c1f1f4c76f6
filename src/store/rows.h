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

// Also reads the joined columns task_title, task_quad, task_sector and
// task_status when the statement has them.
TaskUpdate ReadTaskUpdateRow(const SQLite::Statement& q);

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

// The same rules for JSON text kept in a column.
std::vector<std::string> ParseTextList(std::string_view stored);

}  // namespace orvi::store
