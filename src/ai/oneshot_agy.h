#pragma once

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

// One run of agy outside the resident worker.
struct AgyRunRequest {
  std::string prompt;
  store::Settings settings;  // `agy_bin`, `agy_effort`, `agy_model`
  std::vector<store::Mount> mounts;
  std::vector<std::string> extra_dirs;
  bool skip_permissions = false;  // adds "--dangerously-skip-permissions"
  StepCallback on_step;           // may be empty
  ToolRunLimits limits;
};

// Runs agy once with read access to the enabled, existing mounts and the
// existing extra folders. When agy refuses "--effort", runs once more without
// it and gives that result. Reports "thinking" and "delta" through `on_step`
// (when given); leaves `Engine` unset. Throws AgyError (agy_protocol.h),
// SchemaFileError or ReplyFormatError.
CommandResponse callAgyCLI(const AgyRunRequest& request);

// The same, without the retry.
CommandResponse callAgyCLIOnce(const AgyRunRequest& request);

}  // namespace orvi::ai
