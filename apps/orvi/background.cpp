#include <string>
#include <vector>

#include "command_support.h"
#include "commands.h"

namespace orvi::cli {

int runStart(const config::Paths& paths, const std::vector<std::string>& args) {
  std::string host;
  int port = 0;
  FlagSet flags("start");
  addAddressFlags(flags, &host, &port);
  FlagParse parsed = flags.Parse(args);
  if (!parsed.ok()) return *parsed.exit_status;

  // Opening creates the folders and the schema before the service starts.
  auto store = openStoreOrReport(paths, "初始化失败: ");
  if (store == nullptr) return 1;
  store->Close();
  return reportNotAvailable("start");
}

int runStop(const config::Paths& /*paths*/, const std::vector<std::string>& /*args*/) {
  return reportNotAvailable("stop");
}

int runStatus(const config::Paths& paths, const std::vector<std::string>& args) {
  std::string host;
  int port = 0;
  FlagSet flags("status");
  addAddressFlags(flags, &host, &port);
  FlagParse parsed = flags.Parse(args);
  if (!parsed.ok()) return *parsed.exit_status;

  auto store = openStoreOrReport(paths, "无法读取数据库: ");
  if (store == nullptr) return 1;
  store->Close();
  return reportNotAvailable("status");
}

int runWeb(const config::Paths& paths, const std::vector<std::string>& args) {
  std::string host;
  int port = 0;
  bool no_browser = false;
  FlagSet flags("web");
  addAddressFlags(flags, &host, &port);
  flags.Switch("no-browser", &no_browser, "仅启动不自动打开浏览器");
  FlagParse parsed = flags.Parse(args);
  if (!parsed.ok()) return *parsed.exit_status;

  auto store = openStoreOrReport(paths, "初始化失败: ");
  if (store == nullptr) return 1;
  store->Close();
  return reportNotAvailable("web");
}

}  // namespace orvi::cli
