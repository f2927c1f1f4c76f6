/*
 * Chooses what one run of the program does from its first word. Main resolves the paths before it
 * looks at that word, so even help and version end with 1 when that fails. The choices are then
 * tried in a fixed order: no words, serve, the table, help, version, an unknown dash word, and
 * last free text for the assistant.
 */
#include "dispatch.h"

#include <iostream>
#include <string>
#include <vector>

#include "base/version.h"
#include "command_support.h"
#include "commands.h"
#include "config/paths.h"
#include "service_program.h"
#include "usage.h"

namespace orvi::cli {
namespace {

using Runner = int (*)(const config::Paths&, const std::vector<std::string>&);

struct Subcommand {
  const char* word;
  Runner run;
};

int runRestart(const config::Paths& paths, const std::vector<std::string>& args) {
  // stop always succeeds; whether the restart worked is start's to say.
  (void)runStop(paths, {});
  return runStart(paths, args);
}

// Words are matched exactly, case included.
constexpr Subcommand kSubcommands[] = {
    {"start", runStart},   {"stop", runStop},       {"restart", runRestart},
    {"status", runStatus}, {"web", runWeb},         {"ls", runList},
    {"list", runList},     {"-l", runList},         {"add", runAdd},
    {"do", runDo},         {"ask", runDo},          {"brief", runBrief},
    {"mem", runMemory},    {"memory", runMemory},   {"memories", runMemory},
    {"remind", runRemind}, {"reminder", runRemind}, {"reminders", runRemind},
    {"mount", runMount},   {"mounts", runMount},
};

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  const std::optional<config::Paths> resolved = resolvePathsOrReport();
  if (!resolved) return 1;
  const config::Paths& paths = *resolved;

  if (args.empty()) return runWeb(paths, {});

  const std::string& word = args.front();
  // Takes the whole argv instead of the split words, so it cannot be a row of the table, whose
  // runners share one signature.
  if (word == "serve") return ExecService(argv);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  for (const Subcommand& sub : kSubcommands) {
    // The runner gets the words after its own: "add buy milk" passes "buy" and "milk".
    if (word == sub.word) return sub.run(paths, rest);
  }
  if (word == "-h" || word == "help" || word == "--help") {
    std::cout << UsageText();
    return 0;
  }
  if (word == "-v" || word == "version" || word == "--version") {
    std::cout << "orvi " << kVersion << "\n";
    return 0;
  }
  // Must come after the table and the help and version tests, which have taken -l, -h and -v by
  // now. Without it, a mistyped flag such as -x would be sent to the assistant as an instruction.
  if (!word.empty() && word[0] == '-') {
    std::cerr << "未知子命令: " << word << "\n\n";
    std::cerr.flush();
    std::cout << UsageText();
    return 1;
  }
  // Anything else is an instruction for the assistant, its first word included.
  return runDo(paths, args);
}

}  // namespace orvi::cli
