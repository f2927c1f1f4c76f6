#pragma once

#include <string>
#include <vector>

#include "ai/envelope.h"
#include "store/records.h"
#include "store/settings.h"

namespace orvi::ai {

// The daily work brief: one command run with the brief's own instruction.
// Reads the clock and zone of base/time.h for the date. Any thread; may wait
// for the resident worker's turn slot.

// The instruction sent as the command text: titled "今日工作简报 · " with
// today's local date. It holds "简报" and no reminder or leading remember or
// create verb, so that the local rules answer it with their overview.
std::string briefInstruction();

// The brief through ProcessCommandWithOptions with only the mounts, memories
// and MCP apps as options. Never fails: without a back end the local rules'
// overview answers with `Fallback` true.
struct BriefSources {
  std::vector<store::Task> Tasks;
  std::vector<store::TaskUpdate> Updates;
  std::vector<store::Mount> Mounts;
  std::vector<store::Memory> Memories;
  std::vector<store::MCPApp> MCPApps;
  store::Settings Settings;
};
CommandResponse GenerateDailyBrief(const BriefSources& sources);

}  // namespace orvi::ai
