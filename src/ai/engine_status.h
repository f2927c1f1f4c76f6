#pragma once

#include <map>
#include <optional>
#include <string>

#include "ai/agy_worker.h"
#include "ai/local_cli.h"
#include "base/json.h"
#include "store/settings.h"

namespace orvi::ai {

// What the assistant engine can use now: the provider, the local agent
// tools, the resident worker and the OpenAI-compatible API. Any thread.

struct EngineStatus {
  std::string ActiveProvider;             // the normalised `ai_provider`
  CLIStatus Agy;                          // the agy row of CLIs
  std::map<std::string, CLIStatus> CLIs;  // ID -> probe; left out when empty
  std::optional<AgyWarmStatus> AgyWarm;   // left out when absent
  bool APIConfigured = false;
  std::string APIModel;  // the model the API would use

  bool operator==(const EngineStatus&) const = default;
};

// {"activeProvider", "agy", "clis"?, "agyWarm"?, "apiConfigured",
// "apiModel"}; the maps "clis" and "agyWarm" with sorted keys.
base::Json ToJson(const EngineStatus& status);

// Whether the OpenAI-compatible API may be called: the trimmed `api_base_url`
// is not empty and a key is there (the trimmed `api_key`, else the first
// non-blank of DEEPSEEK_API_KEY, DASHSCOPE_API_KEY, OPENAI_API_KEY). Reads
// only the settings and the environment, so the failure road of a command
// can ask it without probing the tools.
bool IsAPIConfigured(const store::Settings& settings);

// The status with the tools' probe (DetectLocalCLIs, cached for 20 s) and the
// process's resident worker. A probe that is not cached costs up to the
// probe's time limit.
EngineStatus CheckEngineStatus(const store::Settings& settings);

// The same for a given worker and probe limits.
EngineStatus CheckEngineStatus(const store::Settings& settings, const AgyWorker& worker,
                               const CLIProbeLimits& limits = {});

}  // namespace orvi::ai
