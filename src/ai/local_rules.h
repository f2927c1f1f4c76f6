#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ai/envelope.h"
#include "store/records.h"

namespace orvi::ai {

// The keyword rules that answer a command when no AI back end did: remember,
// remind, overview, mark done or add progress, create; each reply proposes at
// most one action. Reads the clock and zone of base/time.h; otherwise pure.
// Any thread.

// A row of the sector table: a command in which `keyword` (an RE2 pattern)
// is found gets `sector` for a new task.
struct SectorRow {
  std::string keyword;
  std::string sector;
};

// A row of the task table: when `command` (an RE2 pattern) is found in the
// command, the first task not done whose title `title` (an RE2 pattern) is
// found in is the one meant.
struct TaskRow {
  std::string command;
  std::string title;
};

// The two keyword tables, tried row by row in order. A row whose pattern does
// not compile never matches.
struct KeywordTables {
  std::vector<SectorRow> sectors;
  std::vector<TaskRow> tasks;
};

// The tables used without an owner's own vocabulary, built from the tasks: a
// row per sector in use (the command names it) and a row per task not done
// (the command holds its whole title), longer names first, ignoring case.
KeywordTables DefaultKeywordTables(const std::vector<store::Task>& tasks);

// The reply of the local rules to the command (trimmed here) with the tables
// of DefaultKeywordTables(tasks): `engine` "local_fallback", `fallback` true,
// `error` the given error text, which every reply also names.
CommandResponse localFallback(std::string_view command, const std::vector<store::Task>& tasks,
                              std::string_view error);

// The same with tables of the caller's.
CommandResponse localFallback(std::string_view command, const std::vector<store::Task>& tasks,
                              std::string_view error, const KeywordTables& tables);

}  // namespace orvi::ai
