#include "base/workers.h"

#include <utility>

#include "base/log.h"

namespace orvi::base {

Workers::~Workers() {
  Close();
}

bool Workers::Run(std::string what, std::function<void()> work) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // Those that have ended have at most their last instructions to run, so
  // joining them here takes no time.
  running_.remove_if([](const Worker& w) { return w.ended->load(); });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  running_.push_back({ended, std::jthread([what = std::move(what), work = std::move(work), ended] {
                        try {
                          work();
                        } catch (...) {
                          base::LogCaught(what);
                        }
                        ended->store(true);
                      })});
  return true;
}

void Workers::Close() {
  std::list<Worker> running;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    running.swap(running_);
  }
  // Joined outside the lock: a thread may still be asking for more work.
  running.clear();
}

}  // namespace orvi::base
