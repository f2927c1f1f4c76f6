#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace orvi::base {

// Short tasks that each run on a thread of their own and that nobody waits
// for, owned so that none outlives what it uses: finished threads are joined
// when the next task starts, and the destructor asks the rest to stop and
// waits for them. A task that throws has its failure logged with `what`.
// Thread-safe.
class TaskThreads {
 public:
  TaskThreads() = default;
  ~TaskThreads();
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  void Start(std::string what, std::function<void(std::stop_token)> task);

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace orvi::base
