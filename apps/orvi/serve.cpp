#include <string>
#include <vector>

#include "command_support.h"
#include "commands.h"

namespace orvi::cli {

int runServe(const config::Paths& paths, const std::vector<std::string>& args) {
  std::string host;
  int port = 0;
  FlagSet flags("serve");
  addAddressFlags(flags, &host, &port);
  FlagParse parsed = flags.Parse(args);
  if (!parsed.ok()) return *parsed.exit_status;

  auto store = openStoreOrReport(paths, "初始化 SQLite 失败: ");
  if (store == nullptr) return 1;
  store->Close();
  return reportNotAvailable("serve");
}

}  // namespace orvi::cli
