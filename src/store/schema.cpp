/*
 * Holds the database's tables, indexes and triggers as SQL scripts of several statements each. IF
 * NOT EXISTS lets a script run again on a database that already has its objects. It also means
 * that an existing table is left as it is, so a column or CHECK changed here reaches only newly
 * made tables. kBoardVersion sets triggers on tables that kBase creates and must run after it.
 */
#include "store/schema.h"

namespace orvi::store::schema {

// The CHECK lists are the only values SQLite accepts, so a new status or quadrant needs a change
// of the table itself. Columns with a default but no NOT NULL, such as owner or note, can still
// hold NULL, which the row readers turn into empty values. AUTOINCREMENT never reuses an id, so a
// higher id means a later insert, which lists ordered by id depend on. Deleting a task removes its
// updates only on connections where SQLite's foreign keys are switched on.
const char kBase[] = R"sql(
CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  quad TEXT NOT NULL CHECK (quad IN ('q1', 'q2', 'q3', 'q4')),
  sector TEXT NOT NULL,
  title TEXT NOT NULL,
  owner TEXT DEFAULT '',
  due TEXT DEFAULT '',
  status TEXT NOT NULL DEFAULT 'open'
    CHECK (status IN ('open', 'in_progress', 'blocked', 'done', 'frozen')),
  priority INTEGER DEFAULT 0,
  note TEXT DEFAULT '',
  done_items_json TEXT DEFAULT '[]',
  source_link TEXT DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  completed_at TEXT DEFAULT ''
);
CREATE TABLE IF NOT EXISTS task_updates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  update_type TEXT NOT NULL DEFAULT 'progress',
  content TEXT NOT NULL,
  raw_input TEXT DEFAULT '',
  source TEXT DEFAULT 'manual',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS assistant_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  role TEXT NOT NULL CHECK (role IN ('user', 'assistant')),
  input_mode TEXT DEFAULT 'text',
  content TEXT NOT NULL,
  actions_json TEXT DEFAULT '[]',
  applied INTEGER DEFAULT 0,
  undo_snapshot_json TEXT DEFAULT '',
  engine TEXT DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS mounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  alias TEXT NOT NULL UNIQUE,
  path TEXT NOT NULL,
  description TEXT DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  category TEXT NOT NULL DEFAULT 'context',
  title TEXT NOT NULL,
  content TEXT NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 1,
  source TEXT DEFAULT 'manual',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS reminders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'custom',
  title TEXT NOT NULL,
  body TEXT DEFAULT '',
  remind_at TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending'
    CHECK (status IN ('pending', 'fired', 'dismissed', 'done')),
  notified INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  fired_at TEXT DEFAULT ''
);
CREATE TABLE IF NOT EXISTS mcp_apps (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT DEFAULT '',
  transport TEXT NOT NULL DEFAULT 'http' CHECK (transport IN ('http', 'stdio')),
  url TEXT DEFAULT '',
  auth_type TEXT DEFAULT 'bearer',
  auth_header TEXT DEFAULT 'Authorization',
  api_key TEXT DEFAULT '',
  headers_json TEXT DEFAULT '{}',
  command TEXT DEFAULT '',
  args_json TEXT DEFAULT '[]',
  env_json TEXT DEFAULT '{}',
  permission TEXT NOT NULL DEFAULT 'read_only' CHECK (permission IN ('read_only', 'read_write')),
  enabled INTEGER NOT NULL DEFAULT 1,
  last_status TEXT DEFAULT 'unknown',
  last_error TEXT DEFAULT '',
  server_info TEXT DEFAULT '',
  instructions TEXT DEFAULT '',
  tools_json TEXT DEFAULT '[]',
  last_checked_at TEXT DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  slug TEXT DEFAULT '',
  sector TEXT DEFAULT '',
  status TEXT NOT NULL DEFAULT 'active'
    CHECK (status IN ('active', 'paused', 'completed', 'archived')),
  color TEXT DEFAULT '#22c55e',
  owner TEXT DEFAULT '',
  due_date TEXT DEFAULT '',
  goal TEXT DEFAULT '',
  mount_alias TEXT DEFAULT '',
  external_source TEXT DEFAULT '',
  external_id TEXT DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_tasks_quad ON tasks(quad);
CREATE INDEX IF NOT EXISTS idx_tasks_sector ON tasks(sector);
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status);
CREATE INDEX IF NOT EXISTS idx_projects_status ON projects(status);
CREATE INDEX IF NOT EXISTS idx_updates_task ON task_updates(task_id, id DESC);
CREATE INDEX IF NOT EXISTS idx_messages_id ON assistant_messages(id DESC);
CREATE INDEX IF NOT EXISTS idx_reminders_status ON reminders(status, remind_at);
)sql";

// The unique index is more than a speed-up: UpsertReview names the same two columns in ON
// CONFLICT, and SQLite rejects that statement when no unique index matches them. It also serves
// the list of one type ordered by key, while idx_reviews_updated serves the list of all types.
// period_type has no CHECK, so the daily, weekly and monthly rule is kept by UpsertReview alone.
const char kReviews[] = R"sql(
CREATE TABLE IF NOT EXISTS reviews (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  period_type TEXT NOT NULL,
  period_key TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL,
  metrics_json TEXT NOT NULL DEFAULT '{}',
  engine TEXT NOT NULL DEFAULT 'manual',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_reviews_period ON reviews(period_type, period_key);
CREATE INDEX IF NOT EXISTS idx_reviews_updated ON reviews(updated_at DESC);
)sql";

// Neither table declares a foreign key, so SQLite accepts a run for an unknown job and leaves jobs
// and runs in place when their project or job is deleted; code that deletes must remove them
// itself. Runs keep project_id beside job_id, so a project's runs can be found without a join.
// Both run indexes end in id DESC, which lets the newest runs of a project or a job be read
// without sorting.
const char kProjectJobs[] = R"sql(
CREATE TABLE IF NOT EXISTS project_jobs (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  name TEXT NOT NULL,
  schedule_kind TEXT NOT NULL DEFAULT 'daily',
  schedule_expr TEXT NOT NULL DEFAULT '08:30',
  prompt TEXT NOT NULL,
  notify_channels TEXT NOT NULL DEFAULT 'all',
  enabled INTEGER NOT NULL DEFAULT 1,
  last_run_at TEXT NOT NULL DEFAULT '',
  last_status TEXT NOT NULL DEFAULT '',
  last_summary TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  last_message_id INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_project_jobs_project ON project_jobs(project_id, enabled);
CREATE TABLE IF NOT EXISTS project_job_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  trigger_kind TEXT NOT NULL DEFAULT 'manual',
  status TEXT NOT NULL DEFAULT 'ok',
  summary TEXT NOT NULL DEFAULT '',
  report TEXT NOT NULL DEFAULT '',
  message_id INTEGER NOT NULL DEFAULT 0,
  actions_count INTEGER NOT NULL DEFAULT 0,
  used_tools_json TEXT NOT NULL DEFAULT '[]',
  engine TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL,
  finished_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_project_job_runs_proj ON project_job_runs(project_id, id DESC);
CREATE INDEX IF NOT EXISTS idx_project_job_runs_job ON project_job_runs(job_id, id DESC);
)sql";

// The path is the primary key, so a path has at most one digest, and a plain second INSERT for it
// fails. Paths are compared byte by byte: "a.md" and "A.md" are two rows. key_points_json defaults
// to '[]', which ParseTextList reads as an empty list without the JSON parser. The index serves
// lists ordered by last change.
const char kMaterialDigests[] = R"sql(
CREATE TABLE IF NOT EXISTS material_digests (
  rel_path TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  details TEXT NOT NULL DEFAULT '',
  key_points_json TEXT NOT NULL DEFAULT '[]',
  action_count INTEGER NOT NULL DEFAULT 0,
  memory_count INTEGER NOT NULL DEFAULT 0,
  source TEXT NOT NULL DEFAULT 'web',
  engine TEXT NOT NULL DEFAULT '',
  message_id INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_material_digests_updated ON material_digests(updated_at DESC);
)sql";

// Gives tasks, task_updates and projects one shared change mark. The CHECK allows a single row,
// with id 1; this script does not insert it, and until it exists the triggers update nothing. The
// value is random, so two readings can be compared for equality but not for order. The triggers
// fire once per changed row, within the writing transaction, so a rollback restores the old value
// too. Tables without triggers here, such as reviews or reminders, leave the mark alone.
const char kBoardVersion[] = R"sql(
CREATE TABLE IF NOT EXISTS board_version (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  value INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS board_version_tasks_insert AFTER INSERT ON tasks
BEGIN UPDATE board_version SET value = random(); END;
CREATE TRIGGER IF NOT EXISTS board_version_tasks_update AFTER UPDATE ON tasks
BEGIN UPDATE board_version SET value = random(); END;
CREATE TRIGGER IF NOT EXISTS board_version_tasks_delete AFTER DELETE ON tasks
BEGIN UPDATE board_version SET value = random(); END;
CREATE TRIGGER IF NOT EXISTS board_version_task_updates_insert AFTER INSERT ON task_updates
BEGIN UPDATE board_version SET value = random(); END;
CREATE TRIGGER IF NOT EXISTS board_version_task_updates_update AFTER UPDATE ON task_updates
BEGIN UPDATE board_version SET value = random(); END;
CREATE TRIGGER IF NOT EXISTS board_version_task_updates_delete AFTER DELETE ON task_updates
BEGIN UPDATE board_version SET value = random(); END;
CREATE TRIGGER IF NOT EXISTS board_version_projects_insert AFTER INSERT ON projects
BEGIN UPDATE board_version SET value = random(); END;
CREATE TRIGGER IF NOT EXISTS board_version_projects_update AFTER UPDATE ON projects
BEGIN UPDATE board_version SET value = random(); END;
CREATE TRIGGER IF NOT EXISTS board_version_projects_delete AFTER DELETE ON projects
BEGIN UPDATE board_version SET value = random(); END;
)sql";

}  // namespace orvi::store::schema
