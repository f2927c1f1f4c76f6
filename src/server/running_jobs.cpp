/*
 * Each operation holds mu_ throughout; insert doubles as the already-running test, Among copies
 * out a snapshot, and erasing an id lets its job start again.
 */
#include "server/running_jobs.h"

namespace orvi::server {

bool RunningJobs::TryStart(const std::string& id) {
  std::lock_guard lock(mu_);
  return ids_.insert(id).second;
}

std::vector<std::string> RunningJobs::Among(const std::vector<std::string>& ids) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    if (ids_.contains(id)) out.push_back(id);
  }
  return out;
}

void RunningJobs::finish(const std::string& id) {
  std::lock_guard lock(mu_);
  ids_.erase(id);
}

}  // namespace orvi::server
