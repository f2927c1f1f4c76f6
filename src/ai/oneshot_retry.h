#pragma once

#include <string>

#include "ai/command.h"
#include "store/settings.h"

namespace orvi::ai {

// The back-end road of memory distillation and meeting minutes: the
// configured provider on its own run ("agy" one-shot; no mounts, folders, MCP
// apps or progress), then once more through the chat API when the provider is
// not the API and the API is configured. Never throws; any thread.

// The first outcome that has a response; when both fail, the first back end's
// engine and error.
ProviderOutcome invokeOneShotWithRetry(const std::string& system_instruction,
                                       const std::string& command_text,
                                       const store::Settings& settings);

}  // namespace orvi::ai
