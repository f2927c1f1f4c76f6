#pragma once

#include <set>
#include <string>
#include <vector>

#include "store/records.h"

namespace orvi::ai {

// The cleaners of a decoded reply. They never fail: entries are dropped or
// repaired. Pure functions; any thread.

// Each label trimmed; empty ones, ones over 60 characters and later ones
// equal to an earlier one ignoring case are dropped; at most 8 are kept.
std::vector<std::string> sanitizeUsedTools(const std::vector<std::string>& labels);

// `first` followed by `second`, through sanitizeUsedTools.
std::vector<std::string> mergeUsedTools(const std::vector<std::string>& first,
                                        const std::vector<std::string>& second);

// Content and title trimmed (a blank title becomes the content cut to 24
// characters), the category one of the five ("context" otherwise); blank
// contents and repeats of an earlier title and content dropped; Saved false;
// at most 3 are kept.
std::vector<store::MemorySuggestion> sanitizeMemorySuggestions(
    const std::vector<store::MemorySuggestion>& suggestions);

// Keeps the actions of the nine kinds whose task ids, where a kind needs one,
// are in `known_task_ids`; names a project from its title, clears an unknown
// task id of a reminder, settles the channel of a message (dropping an empty
// message) and fills an empty summary. Other fields pass unchanged.
std::vector<store::Action> sanitizeActions(const std::vector<store::Action>& actions,
                                           const std::set<std::string>& known_task_ids);

}  // namespace orvi::ai
