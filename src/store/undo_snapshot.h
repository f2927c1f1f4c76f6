#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::store {

// What an apply wrote, kept as JSON text in the message's undo_snapshot_json
// so that an undo can give it back.

// The stored columns of a task but its creation time, exactly as they were
// before the apply first changed the task. The done items are the stored
// JSON text itself.
struct UndoTaskRow {
  std::string id;
  std::string quad;
  std::string sector;
  std::string project_id;
  std::string title;
  std::string owner;
  std::string due;
  std::string due_date;
  std::string status;
  std::int64_t priority = 0;
  std::string note;
  std::string done_json;
  std::string source_link;
  std::string updated_at;
  std::string completed_at;

  bool operator==(const UndoTaskRow&) const = default;
};

struct UndoSnapshot {
  std::vector<std::string> created_task_ids;
  std::vector<std::string> created_project_ids;
  std::vector<std::int64_t> created_memory_ids;
  std::vector<std::int64_t> created_reminder_ids;
  std::vector<UndoTaskRow> previous_tasks;  // in the order first touched
  // The highest task_updates id before the apply began; 0 for an empty log.
  std::int64_t max_update_id_prior = 0;

  bool operator==(const UndoSnapshot&) const = default;
};

// Compact JSON: createdTaskIds and previousTasks always ([] when empty), the
// other created-id lists only when not empty, then maxUpdateIdPrior.
std::string EncodeUndoSnapshot(const UndoSnapshot& snapshot);

// Reads the text EncodeUndoSnapshot writes; a missing created-id list or
// previousTasks reads as empty. std::nullopt when the text is not such an
// object: not JSON, a member of the wrong type, a task row lacking a member,
// or no non-negative integer maxUpdateIdPrior.
std::optional<UndoSnapshot> DecodeUndoSnapshot(std::string_view text);

}  // namespace orvi::store
