#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "ai/agy_worker.h"
#include "ai/brief.h"
#include "ai/command.h"
#include "base/error.h"
#include "base/text.h"
#include "command_support.h"
#include "commands.h"
#include "store/apply.h"
#include "store/assistant_log.h"
#include "store/mcp_apps.h"
#include "store/memories.h"
#include "store/mounts_store.h"
#include "store/projects.h"
#include "store/reminders.h"
#include "store/settings.h"
#include "store/tasks.h"

namespace orvi::cli {
namespace {

// Runs a read of the command's context; a failure leaves the value empty.
template <class F>
auto readOrEmpty(F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const orvi::Error&) {
    return {};
  }
}

// Asks on standard output and reads one line: only "y" (any case, blanks
// around it ignored) is a yes; an empty line or the end of input is a no.
bool confirmApply() {
  std::cout << "\n确认写入 SQLite 吗？[y/N]: " << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  return base::ToLower(base::TrimSpace(line)) == "y";
}

}  // namespace

int runDo(const config::Paths& paths, const std::vector<std::string>& args) {
  bool yes = false;
  FlagSet flags("do");
  flags.Switch("yes", &yes, "解析后直接写入 SQLite（不需交互确认）");
  FlagParse parsed = flags.Parse(args);
  if (!parsed.ok()) return *parsed.exit_status;

  // A missing instruction is reported before the database is touched.
  std::string instruction = joinWords(parsed.args);
  if (instruction.empty()) {
    std::cerr << "用法: orvi do [--yes] \"自然语言指令（新增或更新进展）\"\n";
    return 1;
  }

  auto store = openStoreOrReport(paths, "打开数据库失败: ");
  if (store == nullptr) return 1;
  store::Store& db = *store;

  const store::Settings settings = readOrEmpty([&] { return store::GetSettings(db); });
  const std::vector<store::Task> tasks = readOrEmpty([&] { return store::ListTasks(db); });
  const std::vector<store::TaskUpdate> updates =
      readOrEmpty([&] { return store::ListRecentUpdates(db, 20); });
  ai::CommandOptions options;
  options.Mounts = readOrEmpty([&] { return store::ListMounts(db); });
  options.Memories = readOrEmpty([&] { return store::ListMemories(db, "all"); });
  options.MCPApps = readOrEmpty([&] { return store::ListMCPApps(db); });
  options.Projects = readOrEmpty([&] { return store::ListProjects(db, "all"); });
  options.Reminders = readOrEmpty([&] { return store::ListReminders(db, "active"); });

  try {
    store::SaveMessageWithMeta(
        db, {.Role = "user", .InputMode = "text", .Content = instruction, .Applied = 1});
  } catch (const orvi::Error&) {
    // The conversation log is a record only; the command goes on without it.
  }

  const ai::CommandResponse response =
      ai::ProcessCommandWithOptions(instruction, tasks, updates, settings, options);
  // This process ends soon: its agy child goes with it, not at the exit.
  ai::ShutdownAgyWorker();

  std::optional<std::int64_t> message_id;
  std::string save_error;
  try {
    message_id = store::SaveMessageWithMeta(db, {.Role = "assistant",
                                                 .InputMode = "text",
                                                 .Content = response.Reply,
                                                 .Actions = response.Actions,
                                                 .Applied = response.Actions.empty() ? 1 : 0,
                                                 .Engine = response.Engine})
                     .ID;
  } catch (const orvi::Error& e) {
    save_error = e.what();
  }

  std::cout << "\n[Orvi · " << response.Engine << "]\n" << response.Reply << "\n";
  if (!response.Actions.empty()) {
    std::cout << "\n解析出 " << response.Actions.size() << " 项待写入变更：\n";
    for (std::size_t i = 0; i < response.Actions.size(); ++i) {
      const store::Action& a = response.Actions[i];
      std::cout << "  " << i + 1 << ". [" << a.Type << "] " << a.Summary << "\n";
    }
    const bool apply = yes || store::SwitchOptedIn(settings, "auto_apply_ai") || confirmApply();
    if (apply) {
      // Applying goes by the stored message; without it there is nothing to
      // apply, and the reason is the failed store.
      if (!message_id) {
        std::cerr << "写入失败: " << save_error << "\n";
        return 1;
      }
      try {
        const store::ApplyResult result = store::ApplyAssistantActions(db, *message_id, {});
        std::cout << "已成功写入 " << result.AppliedCount << " 项变更到 " << db.DBPath() << "\n";
      } catch (const orvi::Error& e) {
        std::cerr << "写入失败: " << e.what() << "\n";
        return 1;
      }
    } else {
      std::cout << "已暂存对话中，可稍后在 Web 工作台确认写入。\n";
    }
  }
  store->Close();
  return 0;
}

int runBrief(const config::Paths& paths, const std::vector<std::string>& /*args*/) {
  auto store = openStoreOrReport(paths, "打开数据库失败: ");
  if (store == nullptr) return 1;
  store::Store& db = *store;

  ai::BriefSources sources;
  sources.Settings = readOrEmpty([&] { return store::GetSettings(db); });
  sources.Tasks = readOrEmpty([&] { return store::ListTasks(db); });
  sources.Updates = readOrEmpty([&] { return store::ListRecentUpdates(db, 20); });
  sources.Mounts = readOrEmpty([&] { return store::ListMounts(db); });
  sources.Memories = readOrEmpty([&] { return store::ListMemories(db, "all"); });
  sources.MCPApps = readOrEmpty([&] { return store::ListMCPApps(db); });

  const ai::CommandResponse response = ai::GenerateDailyBrief(sources);
  ai::ShutdownAgyWorker();

  try {
    // The brief proposes nothing, so it is stored as settled.
    store::SaveMessageWithMeta(db, {.Role = "assistant",
                                    .InputMode = "brief",
                                    .Content = response.Reply,
                                    .Applied = 1,
                                    .Engine = response.Engine});
  } catch (const orvi::Error&) {
    // The conversation log is a record only; the brief is printed regardless.
  }

  std::cout << "\n=== Orvi 今日简报 (" << response.Engine << ") ===\n" << response.Reply << "\n";
  store->Close();
  return 0;
}

}  // namespace orvi::cli
