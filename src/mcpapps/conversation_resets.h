#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace orvi::store {
class Store;
}

namespace orvi::mcpapps {

// Restarts of the resident agent conversation after a change of the MCP
// apps, so that its next turn sees the new set of tools. Each restart runs on
// a thread of its own (it waits for a running turn to end) and reports
// nothing. Thread-safe; the destructor waits for the restarts still running.
class ConversationResets {
 public:
  ConversationResets() = default;
  ~ConversationResets();
  ConversationResets(const ConversationResets&) = delete;
  ConversationResets& operator=(const ConversationResets&) = delete;

  // Starts a thread that reads the settings, the mounts and the MCP apps and
  // calls ai::ResetAgyConversation with them; returns at once. `store` must
  // outlive this object.
  void Start(store::Store& store);

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace orvi::mcpapps
