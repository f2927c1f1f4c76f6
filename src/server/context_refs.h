#pragma once

#include <vector>

#include "ai/prompt_text.h"
#include "store/records.h"

namespace orvi::store {
class Store;
}

namespace orvi::server {

// The most "@" references one command hands to the engine.
inline constexpr std::size_t kMaxContextRefs = 6;

// The owner's "@" references as the engine receives them: each field
// trimmed, the kind lower-cased, and the label and snippet of a task,
// mount, memory, project or MCP app that is found filled in from its
// record (a mount's file from a preview of at most 4096 bytes). A reference
// whose label ends up empty is dropped; at most kMaxContextRefs are kept, in
// input order. Reads the projects itself; a failed read finds none. Never
// fails.
struct ContextRecords {
  const std::vector<store::Task>& Tasks;
  const std::vector<store::Mount>& Mounts;
  const std::vector<store::Memory>& Memories;
  const std::vector<store::MCPApp>& Apps;
};
std::vector<ai::ContextRef> enrichContextRefs(store::Store& store,
                                              const std::vector<ai::ContextRef>& refs,
                                              const ContextRecords& records);

}  // namespace orvi::server
