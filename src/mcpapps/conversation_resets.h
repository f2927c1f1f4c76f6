#pragma once

namespace orvi::store {
class Store;
}

namespace orvi::mcpapps {

// Restarts the resident agent conversation with the settings, mounts and MCP
// apps as stored now, so that its next turn sees a changed set of tools
// (what cannot be read is left out). Waits for a running turn to end, so
// callers run it on a thread of their own. Never throws.
void ResetConversation(store::Store& store);

}  // namespace orvi::mcpapps
