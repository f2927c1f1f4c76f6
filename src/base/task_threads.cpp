#include "base/task_threads.h"

#include <utility>

#include "base/log.h"

namespace orvi::base {

TaskThreads::~TaskThreads() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  // The jthreads ask their tasks to stop and are joined here, outside the
  // lock, so a task may still start another meanwhile.
}

void TaskThreads::Start(std::string what, std::function<void(std::stop_token)> task) {
  std::lock_guard lock(mu_);
  // Finished tasks are joined here (at once: they have ended).
  tasks_.remove_if([](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(
      {std::jthread([what = std::move(what), task = std::move(task), done](std::stop_token stop) {
         try {
           task(stop);
         } catch (...) {
           LogCaught(what);
         }
         done->store(true);
       }),
       done});
}

}  // namespace orvi::base
