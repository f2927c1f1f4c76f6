#include <iostream>
#include <string>
#include <vector>

#include "command_support.h"
#include "commands.h"

namespace orvi::cli {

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
  store->Close();
  return reportNotAvailable("do");
}

int runBrief(const config::Paths& paths, const std::vector<std::string>& /*args*/) {
  auto store = openStoreOrReport(paths, "打开数据库失败: ");
  if (store == nullptr) return 1;
  store->Close();
  return reportNotAvailable("brief");
}

}  // namespace orvi::cli
