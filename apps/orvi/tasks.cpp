#include <iostream>
#include <string>
#include <vector>

#include "command_support.h"
#include "commands.h"

namespace orvi::cli {

int runList(const config::Paths& paths, const std::vector<std::string>& args) {
  bool q1 = false, q2 = false, q3 = false, q4 = false, all = false, done = false;
  std::string sector;
  FlagSet flags("ls");
  flags.Switch("q1", &q1, "仅看 Q1");
  flags.Switch("q2", &q2, "仅看 Q2");
  flags.Switch("q3", &q3, "仅看 Q3");
  flags.Switch("q4", &q4, "仅看 Q4");
  flags.Text("s", &sector, "all", "按板块筛选");
  flags.Switch("all", &all, "包含已完成事项");
  flags.Switch("done", &done, "仅看已完成事项");
  FlagParse parsed = flags.Parse(args);  // other words are ignored
  if (!parsed.ok()) return *parsed.exit_status;

  auto store = openStoreOrReport(paths, "打开数据库失败: ");
  if (store == nullptr) return 1;
  store->Close();
  return reportNotAvailable("ls");
}

int runAdd(const config::Paths& paths, const std::vector<std::string>& args) {
  std::string quadrant, sector, owner, due, note;
  FlagSet flags("add");
  flags.Text("q", &quadrant, "q2", "象限 q1|q2|q3|q4");
  flags.Text("s", &sector, "个人事务", "板块");
  flags.Text("o", &owner, "Ilvo", "负责人");
  flags.Text("d", &due, "", "截止时间");
  flags.Text("n", &note, "", "备注");
  FlagParse parsed = flags.Parse(args);
  if (!parsed.ok()) return *parsed.exit_status;

  // A missing title is reported before the database is touched.
  std::string title = joinWords(parsed.args);
  if (title.empty()) {
    std::cerr << "用法: orvi add [-q q1] [-s 板块] [-o 负责人] [-d 截止日] \"事项标题\"\n";
    return 1;
  }

  auto store = openStoreOrReport(paths, "打开数据库失败: ");
  if (store == nullptr) return 1;
  store->Close();
  return reportNotAvailable("add");
}

}  // namespace orvi::cli
