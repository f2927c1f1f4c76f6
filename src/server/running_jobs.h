#pragma once

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvi::server {

// The ids of the project jobs whose runs are under way in this process,
// whoever started them (the run route or the scheduler's runner), so that a
// job never runs twice at once. Thread-safe.
class RunningJobs {
 public:
  // Holds an id from a successful TryStart until destroyed.
  class Claim {
   public:
    Claim(RunningJobs& set, std::string id) : set_(set), id_(std::move(id)) {}
    ~Claim() { set_.finish(id_); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

   private:
    RunningJobs& set_;
    std::string id_;
  };

  // Adds `id` and returns true, or returns false when it is there already:
  // one step, so that of two starts of one job exactly one gets through.
  [[nodiscard]] bool TryStart(const std::string& id);
  // Those of `ids` that are running, in their order.
  std::vector<std::string> Among(const std::vector<std::string>& ids) const;

 private:
  void finish(const std::string& id);

  mutable std::mutex mu_;
  std::set<std::string> ids_;  // guarded by mu_
};

}  // namespace orvi::server
