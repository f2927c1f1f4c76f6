/*
 * Gathers what the assistant can run on at the moment and writes it as JSON. The tool probes may
 * start processes, while the API check reads only settings and environment variables, which is why
 * it stands alone for callers that need a quick answer.
 */
#include "ai/engine_status.h"

#include <cstdlib>

#include "base/text.h"

namespace orvi::ai {
namespace {

// The setting wins over the environment. A variable that is unset or blank is passed over: with
// DEEPSEEK_API_KEY holding two spaces and OPENAI_API_KEY set, the third round returns true.
bool apiKeyPresent(const store::Settings& settings) {
  if (!store::TrimmedSetting(settings, "api_key").empty()) return true;
  for (const char* name : {"DEEPSEEK_API_KEY", "DASHSCOPE_API_KEY", "OPENAI_API_KEY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && !base::TrimSpace(value).empty()) return true;
  }
  return false;
}

}  // namespace

base::Json ToJson(const EngineStatus& status) {
  base::Json j = {{"activeProvider", status.ActiveProvider}, {"agy", ToJson(status.Agy)}};
  // Absent parts are left out instead of written as null or {}, so readers must test for the
  // member.
  if (!status.CLIs.empty()) {
    base::Json clis = base::Json::object();
    for (const auto& [id, cli] : status.CLIs) clis[id] = ToJson(cli);  // std::map: sorted
    j["clis"] = std::move(clis);
  }
  if (status.AgyWarm) j["agyWarm"] = ToJson(*status.AgyWarm);
  j["apiConfigured"] = status.APIConfigured;
  j["apiModel"] = status.APIModel;
  return j;
}

bool IsAPIConfigured(const store::Settings& settings) {
  return !store::TrimmedSetting(settings, "api_base_url").empty() && apiKeyPresent(settings);
}

EngineStatus CheckEngineStatus(const store::Settings& settings) {
  return CheckEngineStatus(settings, ResidentAgyWorker());
}

EngineStatus CheckEngineStatus(const store::Settings& settings, const AgyWorker& worker,
                               const CLIProbeLimits& limits) {
  EngineStatus status;
  status.CLIs = DetectLocalCLIs(settings, limits);
  // Copied from the map, so both show the same probe; without such a row it keeps its default, not
  // OK.
  if (auto it = status.CLIs.find("agy"); it != status.CLIs.end()) status.Agy = it->second;
  status.APIConfigured = IsAPIConfigured(settings);
  status.ActiveProvider =
      ProviderName(NormalizeProvider(store::TrimmedSetting(settings, "ai_provider")));
  // The API client sends the trimmed model, so that is the one shown.
  status.APIModel = store::TrimmedSetting(settings, "api_model");
  // Shown when the setting is blank, so the status does not carry an empty model name.
  if (status.APIModel.empty()) status.APIModel = "qwen-plus";
  status.AgyWarm = worker.Status();
  return status;
}

}  // namespace orvi::ai
