#pragma once

#include <functional>
#include <string>

namespace orvi::ai {

// The progress callback of an assistant operation: `kind` is "thinking" (a
// status line), "delta" (the whole reply text decoded so far) or "tool" (a
// tool call of a local agent tool). It is called on the thread that called
// the operation, never after the operation returned and never concurrently
// with itself; an empty callback means no reports.
using StepCallback = std::function<void(const std::string& kind, const std::string& text)>;

}  // namespace orvi::ai
