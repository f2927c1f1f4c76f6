#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ai/cli_runs.h"
#include "ai/envelope.h"
#include "ai/on_step.h"
#include "store/records.h"
#include "store/settings.h"

namespace orvi::ai {

// One run of the agy tool outside the resident worker: the prompt as the
// argument of "-p", the answer bound to the action JSON Schema, agy's stream
// events turned into progress reports. Runs share nothing; any thread.

// Runs agy once (settings `agy_bin`, `agy_effort`, `agy_model`) with read
// access to the enabled, existing mounts and the existing extra folders;
// `skip_permissions` adds "--dangerously-skip-permissions". When agy refuses
// "--effort", runs once more without it and gives that result. Reports
// "thinking" and "delta" through `on_step` (when given); leaves `Engine`
// unset. Throws AgyError (agy_protocol.h), SchemaFileError or
// ReplyFormatError.
CommandResponse callAgyCLI(const std::string& prompt, const store::Settings& settings,
                           const std::vector<store::Mount>& mounts,
                           const std::vector<std::string>& extra_dirs, bool skip_permissions,
                           const StepCallback& on_step,
                           std::chrono::milliseconds time_limit = kToolRunTimeLimit);

// The same, without the retry.
CommandResponse callAgyCLIOnce(const std::string& prompt, const store::Settings& settings,
                               const std::vector<store::Mount>& mounts,
                               const std::vector<std::string>& extra_dirs, bool skip_permissions,
                               const StepCallback& on_step,
                               std::chrono::milliseconds time_limit = kToolRunTimeLimit);

}  // namespace orvi::ai
