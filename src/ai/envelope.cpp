/*
 * Converts replies to JSON and action kinds to and from their names. Parsing searches with the
 * same function that writes the names, so the two directions cannot drift apart.
 */
#include "ai/envelope.h"

#include "store/json_fields.h"

namespace orvi::ai {

base::Json ToJson(const CommandResponse& r) {
  using store::IfEmpty;
  store::JsonWriter w;
  w.Text("reply", r.Reply);
  // Written even when empty, unlike the two lists below, so readers can count on the member.
  w.List("actions", r.Actions);
  w.List("usedTools", r.UsedTools, IfEmpty::Omit);
  w.List("memorySuggestions", r.MemorySuggestions, IfEmpty::Omit);
  w.Text("engine", r.Engine);
  w.Bool("fallback", r.Fallback);
  w.Text("error", r.Error, IfEmpty::Omit);
  return w.Take();
}

std::string_view ActionTypeName(ActionType type) {
  switch (type) {
    case ActionType::CreateProject:
      return "create_project";
    case ActionType::CreateTask:
      return "create_task";
    case ActionType::AddProgress:
      return "add_progress";
    case ActionType::UpdateTask:
      return "update_task";
    case ActionType::ToggleDone:
      return "toggle_done";
    case ActionType::MoveQuad:
      return "move_quad";
    case ActionType::SaveMemory:
      return "save_memory";
    case ActionType::CreateReminder:
      return "create_reminder";
    case ActionType::SendChannelMessage:
      return "send_channel_message";
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new kind lacks a name.
  return "";
}

std::optional<ActionType> ParseActionType(std::string_view name) {
  // A kind missing from kActionTypes would have a name but never parse.
  for (ActionType type : kActionTypes) {
    if (ActionTypeName(type) == name) return type;
  }
  return std::nullopt;
}

}  // namespace orvi::ai
