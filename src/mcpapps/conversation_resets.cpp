#include "mcpapps/conversation_resets.h"

#include <vector>

#include "ai/agy_worker.h"
#include "base/log.h"
#include "store/mcp_apps.h"
#include "store/mounts_store.h"
#include "store/settings.h"
#include "store/store.h"

namespace orvi::mcpapps {
namespace {

template <class F>
auto orNothing(F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const orvi::Error&) {
    // The worker warms with what could be read; its next turn reads again.
    return {};
  }
}

void resetConversation(store::Store& store) {
  const store::Settings settings = orNothing([&] { return store::GetSettings(store); });
  const std::vector<store::Mount> mounts = orNothing([&] { return store::ListMounts(store); });
  const std::vector<store::MCPApp> apps = orNothing([&] { return store::ListMCPApps(store); });
  ai::ResetAgyConversation(settings, mounts, apps);
}

}  // namespace

ConversationResets::~ConversationResets() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  // Joined here, outside the lock.
}

void ConversationResets::Start(store::Store& store) {
  std::lock_guard lock(mu_);
  // Finished restarts are joined here (at once: they have ended).
  tasks_.remove_if([](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::jthread([&store, done] {
                      try {
                        resetConversation(store);
                      } catch (...) {
                        base::LogCaught("agent conversation restart");
                      }
                      done->store(true);
                    }),
                    done});
}

}  // namespace orvi::mcpapps
