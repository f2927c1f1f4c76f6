#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"
#include "store/settings.h"

namespace orvi::ai {

// The daily, weekly or monthly review: written by the configured back end,
// or composed locally when none answers. Any thread; may wait for the
// resident worker's turn slot.

// What the review is written from; the operation only reads it.
struct ReviewOptions {
  std::vector<store::Task> Completed;  // done within the period
  std::vector<store::Task> Tasks;      // all tasks
  std::vector<store::Project> Projects;
  std::vector<store::Mount> Mounts;
  std::vector<store::Memory> Memories;
  std::vector<store::MCPApp> MCPApps;
  std::string Focus;  // what to stress; may be empty
};

struct ReviewResult {
  std::string Markdown;
  std::string Engine;  // the back end that wrote it, or "local_fallback"

  bool operator==(const ReviewResult&) const = default;
};

// The instruction sent as the command text: the request for the report
// titled 《title》, the completed and update sections and the outline of the
// period type ("daily", "weekly", "monthly"; any other takes a general one).
std::string reviewInstruction(std::string_view period_type, std::string_view title,
                              const std::vector<store::TaskUpdate>& updates,
                              const ReviewOptions& options);

// The review composed without a back end, ending with a line break.
std::string localReview(std::string_view title, const std::vector<store::TaskUpdate>& updates,
                        const ReviewOptions& options);

// The back end's trimmed reply and engine; the local review with engine
// "local_fallback" when the back end failed (the local rules' reply is never
// used) or answered blank. Never fails.
ReviewResult GeneratePeriodicReview(std::string_view period_type, std::string_view title,
                                    const std::vector<store::TaskUpdate>& updates,
                                    const store::Settings& settings, ReviewOptions options);

}  // namespace orvi::ai
