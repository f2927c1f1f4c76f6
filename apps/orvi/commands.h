#pragma once

#include <string>
#include <vector>

#include "config/paths.h"

namespace orvi::cli {

// The subcommands of orvi. Each is given the home-folder layout and the words
// after its own word, writes its output, and returns the exit status: 0, 1 for
// a reported failure, 2 for a bad flag.

// Background control through the PID file, the log file and the health probe.
int runStart(const config::Paths& paths, const std::vector<std::string>& args);
int runStop(const config::Paths& paths, const std::vector<std::string>& args);  // ignores args
int runStatus(const config::Paths& paths, const std::vector<std::string>& args);
int runWeb(const config::Paths& paths, const std::vector<std::string>& args);

// Tasks: list by quadrant, add one.
int runList(const config::Paths& paths, const std::vector<std::string>& args);
int runAdd(const config::Paths& paths, const std::vector<std::string>& args);

// The assistant engine: a plain-language command, and the daily brief.
int runDo(const config::Paths& paths, const std::vector<std::string>& args);
int runBrief(const config::Paths& paths, const std::vector<std::string>& args);  // ignores args

// Memories, reminders and mounted folders; the first word picks the action.
int runMemory(const config::Paths& paths, const std::vector<std::string>& args);
int runRemind(const config::Paths& paths, const std::vector<std::string>& args);
int runMount(const config::Paths& paths, const std::vector<std::string>& args);

}  // namespace orvi::cli
