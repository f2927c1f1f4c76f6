/*
 * Turns an undo snapshot into JSON text and back. Encoding writes the id lists, the earlier task
 * rows and the log mark into one object. Decoding checks the log mark first, then runs each list
 * through readList with a reader for its item type, and the first member that doesn't fit makes
 * the whole result nullopt. The row writer and row reader share key names by hand, so a key
 * changed in one has to change in the other, and stored text with the old key will no longer
 * decode.
 */
#include "store/undo_snapshot.h"

#include "base/json.h"

namespace orvi::store {
namespace {

// Writes empty strings too, because readTaskRow refuses a row with an absent member.
base::Json taskRowJson(const UndoTaskRow& r) {
  base::Json j = base::Json::object();
  j["id"] = r.id;
  j["quad"] = r.quad;
  j["sector"] = r.sector;
  j["projectId"] = r.project_id;
  j["title"] = r.title;
  j["owner"] = r.owner;
  j["due"] = r.due;
  j["dueDate"] = r.due_date;
  j["status"] = r.status;
  j["priority"] = r.priority;
  j["note"] = r.note;
  j["doneJson"] = r.done_json;
  j["sourceLink"] = r.source_link;
  j["updatedAt"] = r.updated_at;
  j["completedAt"] = r.completed_at;
  return j;
}

// False for an absent member and for one of another type alike; out is then left as it was.
bool readText(const base::Json& object, std::string_view name, std::string& out) {
  const base::Json* member = base::FindMember(object, name);
  if (member == nullptr || !member->is_string()) return false;
  out = member->get<std::string>();
  return true;
}

// A number stored as a fraction or as text is refused rather than converted.
bool readInt(const base::Json& object, std::string_view name, std::int64_t& out) {
  const base::Json* member = base::FindMember(object, name);
  if (member == nullptr || !member->is_number_integer()) return false;
  out = member->get<std::int64_t>();
  return true;
}

// Every member is written, so a row lacking one was not written by an apply.
bool readTaskRow(const base::Json& j, UndoTaskRow& r) {
  // An empty id fails the row, since nothing could then say which task it belongs to.
  return j.is_object() && readText(j, "id", r.id) && !r.id.empty() && readText(j, "quad", r.quad) &&
         readText(j, "sector", r.sector) && readText(j, "projectId", r.project_id) &&
         readText(j, "title", r.title) && readText(j, "owner", r.owner) &&
         readText(j, "due", r.due) && readText(j, "dueDate", r.due_date) &&
         readText(j, "status", r.status) && readInt(j, "priority", r.priority) &&
         readText(j, "note", r.note) && readText(j, "doneJson", r.done_json) &&
         readText(j, "sourceLink", r.source_link) && readText(j, "updatedAt", r.updated_at) &&
         readText(j, "completedAt", r.completed_at);
}

// A missing or null list reads as empty; any other non-list fails.
template <class T, class ReadItem>
bool readList(const base::Json& object, std::string_view name, std::vector<T>& out,
              ReadItem read_item) {
  const base::Json* member = base::FindMember(object, name);
  if (member == nullptr || member->is_null()) return true;
  if (!member->is_array()) return false;
  for (const base::Json& item : *member) {
    // A fresh value for each item keeps one row's fields out of the next. When an item fails, the
    // items before it stay in out, so the caller has to drop the list.
    T value{};
    if (!read_item(item, value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

bool readTextItem(const base::Json& j, std::string& out) {
  if (!j.is_string()) return false;
  out = j.get<std::string>();
  return true;
}

bool readIntItem(const base::Json& j, std::int64_t& out) {
  if (!j.is_number_integer()) return false;
  out = j.get<std::int64_t>();
  return true;
}

}  // namespace

std::string EncodeUndoSnapshot(const UndoSnapshot& s) {
  base::Json j = base::Json::object();
  j["createdTaskIds"] = s.created_task_ids;
  // An empty list can be left out because readList takes its absence as empty, so a decoded
  // snapshot still equals the encoded one.
  if (!s.created_project_ids.empty()) j["createdProjectIds"] = s.created_project_ids;
  if (!s.created_memory_ids.empty()) j["createdMemoryIds"] = s.created_memory_ids;
  if (!s.created_reminder_ids.empty()) j["createdReminderIds"] = s.created_reminder_ids;
  base::Json rows = base::Json::array();
  for (const UndoTaskRow& r : s.previous_tasks) rows.push_back(taskRowJson(r));
  j["previousTasks"] = std::move(rows);
  j["maxUpdateIdPrior"] = s.max_update_id_prior;
  return base::Dump(j);
}

std::optional<UndoSnapshot> DecodeUndoSnapshot(std::string_view text) {
  std::optional<base::Json> parsed = base::TryParse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const base::Json& j = *parsed;
  // Filled step by step but returned only after the last list passes, so a half-read snapshot
  // never gets out. For example, {"maxUpdateIdPrior":7} gives mark 7 and empty lists, while a mark
  // of -1 gives nullopt.
  UndoSnapshot s;
  // Without the log mark an undo could not tell the apply's entries from
  // older ones, so the snapshot is useless without it.
  if (!readInt(j, "maxUpdateIdPrior", s.max_update_id_prior) || s.max_update_id_prior < 0) {
    return std::nullopt;
  }
  if (!readList(j, "createdTaskIds", s.created_task_ids, readTextItem) ||
      !readList(j, "createdProjectIds", s.created_project_ids, readTextItem) ||
      !readList(j, "createdMemoryIds", s.created_memory_ids, readIntItem) ||
      !readList(j, "createdReminderIds", s.created_reminder_ids, readIntItem) ||
      !readList(j, "previousTasks", s.previous_tasks, readTaskRow)) {
    return std::nullopt;
  }
  return s;
}

}  // namespace orvi::store
