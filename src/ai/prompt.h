#pragma once

#include <string>
#include <vector>

#include "ai/prompt_text.h"
#include "store/records.h"
#include "store/settings.h"

namespace orvi::ai {

// What the system prompt shows of the owner's world; the builder only reads
// it, through these references, which must outlive the call (the board is
// large and never copied for it). Histories are oldest first.
struct SystemPromptInputs {
  const std::vector<store::Task>& tasks;
  const std::vector<store::TaskUpdate>& updates;
  const std::vector<store::Mount>& mounts;
  const std::vector<store::Memory>& memories;
  const std::vector<store::MCPApp>& apps;
  const store::Settings& settings;
  const std::vector<store::AssistantMessage>& history;
  const std::vector<ContextRef>& refs;
  const std::vector<store::Project>& projects;
  const std::vector<store::Reminder>& reminders;
};

// The system prompt of every command: who the assistant is, the rules of its
// JSON answer, and the owner's world now (MCP apps, memories, mounts, recent
// conversation and "@" references, projects, tasks, reminders, updates).
// Reads the clock and zone of base/time.h once; otherwise pure. Any thread.
//
// Reads the settings `bot_name`, `owner_name`, `bot_style`, `bot_persona`,
// `ui_lang` and `custom_sectors` (blank or missing ones take their defaults).
// Never shows an MCP app's key, header values or environment values.
std::string buildSystemPrompt(const SystemPromptInputs& in);

// The owner name the prompts show: trimmed `owner_name`, "Ilvo" when blank.
std::string OwnerName(const store::Settings& settings);

}  // namespace orvi::ai
