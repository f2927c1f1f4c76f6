/*
 * Gathers the stored settings, mounts and apps and restarts the agent conversation with them,
 * logging a failure instead of passing it on.
 */
#include "mcpapps/conversation_resets.h"

#include <vector>

#include "ai/agy_worker.h"
#include "base/error.h"
#include "base/log.h"
#include "store/mcp_apps.h"
#include "store/mounts_store.h"
#include "store/settings.h"
#include "store/store.h"

namespace orvi::mcpapps {
namespace {

// Wrapping each read separately lets one fail without losing the others: if the mounts cannot be
// read, the settings and apps still reach the restart. Exceptions other than orvi::Error skip the
// restart and end in the caller's catch.
template <class F>
auto orNothing(F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const orvi::Error&) {
    // The worker warms with what could be read; its next turn reads again.
    return {};
  }
}

}  // namespace

void ResetConversation(store::Store& store) {
  try {
    const store::Settings settings = orNothing([&] { return store::GetSettings(store); });
    const std::vector<store::Mount> mounts = orNothing([&] { return store::ListMounts(store); });
    const std::vector<store::MCPApp> apps = orNothing([&] { return store::ListMCPApps(store); });
    ai::ResetAgyConversation(settings, mounts, apps);
  } catch (...) {
    base::LogCaught("agent conversation restart");
  }
}

}  // namespace orvi::mcpapps
