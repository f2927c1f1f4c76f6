#pragma once

#include <string>
#include <vector>

#include "store/records.h"
#include "store/settings.h"

namespace orvi::ai {

// Candidate long-term memories distilled from the recent conversation by a
// back end run of its own ("agy" one-shot, never the resident worker). Any
// thread.

struct DistillResult {
  std::vector<store::MemorySuggestion> Suggestions;  // cleaned, at most 3
  std::string Engine;  // the back end that answered or failed; "none" for nothing to distill
  std::string Error;   // the back end's failure; empty on success

  bool operator==(const DistillResult&) const = default;
};

// The system instruction: the distillation demands and the existing
// memories under "=== 已有个人记忆（严禁重复） ===".
std::string distillInstruction(const std::vector<store::Memory>& memories);

// `messages` oldest first. Engine "none" and no error, without calling a back
// end, when no message of the 18 latest qualifies as conversation. When the
// provider and the chat-API retry both fail: no suggestions, the first back
// end's engine and error.
DistillResult DistillMemories(const std::vector<store::AssistantMessage>& messages,
                              const std::vector<store::Memory>& memories,
                              const store::Settings& settings);

}  // namespace orvi::ai
