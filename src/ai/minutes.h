#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/records.h"
#include "store/settings.h"

namespace orvi::ai {

// Structured minutes of a meeting transcript or raw note, written by a back
// end run of its own ("agy" one-shot, never the resident worker), else kept
// locally with the whole transcript. Reads the clock and zone of
// base/time.h. Any thread.

struct MeetingNoteResult {
  std::string Title;
  std::string Summary;
  std::string Markdown;
  std::vector<store::Action> Actions;  // cleaned against the given tasks
  // Cleaned; absent when the model gave none.
  std::optional<std::vector<store::MemorySuggestion>> MemorySuggestions;
  std::string Engine;     // the back end that answered, or "local_fallback"
  bool Fallback = false;  // composed locally

  bool operator==(const MeetingNoteResult&) const = default;
};

// {"title", "summary", "markdown", "actions", "memorySuggestions" (null when
// absent), "engine", "fallback"}.
base::Json ToJson(const MeetingNoteResult& result);

// The system instruction: the minute's demands, today's date, the sectors and
// default owner, then the first 35 tasks and the first 15 memories.
std::string minutesInstruction(const std::vector<store::Task>& tasks,
                               const std::vector<store::Memory>& memories,
                               const store::Settings& settings);

// The command text: the title, and the trimmed transcript cut to 12000
// characters.
std::string minutesCommand(std::string_view title, std::string_view transcript);

// The minute of `transcript`; a blank title becomes "语音纪要 " and the local
// minute. Never fails: when no back end answers (or the answer is blank) the
// local minute keeps the whole trimmed transcript.
MeetingNoteResult StructureMeetingNote(std::string_view title, std::string_view transcript,
                                       const std::vector<store::Task>& tasks,
                                       const store::Settings& settings,
                                       const std::vector<store::Memory>& memories);

}  // namespace orvi::ai
