#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/records.h"

namespace orvi::ai {

// The JSON object every AI back end must answer with, and the record every
// assistant operation returns. Plain values; any thread.

// What a model answers with, in member order: "reply", "actions",
// "usedTools", "memorySuggestions".
struct ReplyEnvelope {
  std::string Reply;
  std::vector<store::Action> Actions;
  std::vector<std::string> UsedTools;
  std::vector<store::MemorySuggestion> MemorySuggestions;

  bool operator==(const ReplyEnvelope&) const = default;
};

// The answer of every assistant operation.
struct CommandResponse {
  std::string Reply;
  std::vector<store::Action> Actions;                      // written as [] when empty
  std::vector<std::string> UsedTools;                      // at most 8; left out when empty
  std::vector<store::MemorySuggestion> MemorySuggestions;  // at most 3; left out when empty
  std::string Engine;     // the back end that answered, or "local_fallback"
  bool Fallback = false;  // the local rules answered
  std::string Error;      // why the AI road failed; left out when empty

  bool operator==(const CommandResponse&) const = default;
};

// {"reply", "actions", "usedTools"?, "memorySuggestions"?, "engine",
// "fallback", "error"?}.
base::Json ToJson(const CommandResponse& response);

// The kinds of change a model may propose.
enum class ActionType {
  CreateProject,
  CreateTask,
  AddProgress,
  UpdateTask,
  ToggleDone,
  MoveQuad,
  SaveMemory,
  CreateReminder,
  SendChannelMessage,
};

// Every kind, in the order the schema lists them.
inline constexpr std::array<ActionType, 9> kActionTypes = {
    ActionType::CreateProject, ActionType::CreateTask,     ActionType::AddProgress,
    ActionType::UpdateTask,    ActionType::ToggleDone,     ActionType::MoveQuad,
    ActionType::SaveMemory,    ActionType::CreateReminder, ActionType::SendChannelMessage,
};

// "create_project", "create_task", "add_progress", "update_task",
// "toggle_done", "move_quad", "save_memory", "create_reminder",
// "send_channel_message".
std::string_view ActionTypeName(ActionType type);

// The kind whose name is exactly `name` (no trimming, case counts).
std::optional<ActionType> ParseActionType(std::string_view name);

}  // namespace orvi::ai
