#include <string>
#include <vector>

#include "command_support.h"
#include "commands.h"

// memory, remind and mount open the store first and only then look at their
// words (an action word, then its own flags).

namespace orvi::cli {

int runMemory(const config::Paths& paths, const std::vector<std::string>& /*args*/) {
  auto store = openStoreOrReport(paths, "打开数据库失败: ");
  if (store == nullptr) return 1;
  store->Close();
  return reportNotAvailable("memory");
}

int runRemind(const config::Paths& paths, const std::vector<std::string>& /*args*/) {
  auto store = openStoreOrReport(paths, "打开数据库失败: ");
  if (store == nullptr) return 1;
  store->Close();
  return reportNotAvailable("remind");
}

int runMount(const config::Paths& paths, const std::vector<std::string>& /*args*/) {
  auto store = openStoreOrReport(paths, "打开数据库失败: ");
  if (store == nullptr) return 1;
  store->Close();
  return reportNotAvailable("mount");
}

}  // namespace orvi::cli
