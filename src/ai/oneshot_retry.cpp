#include "ai/oneshot_retry.h"

#include "ai/engine_status.h"
#include "ai/local_cli.h"

namespace orvi::ai {

ProviderOutcome invokeOneShotWithRetry(const std::string& system_instruction,
                                       const std::string& command_text,
                                       const store::Settings& settings) {
  const ProviderID provider = NormalizeProvider(store::Setting(settings, "ai_provider"));
  const std::string full_prompt = system_instruction + "\n\n" + command_text;

  ProviderOutcome first = invokeProvider(provider, system_instruction, command_text, full_prompt,
                                         settings, {}, {}, {}, UseWorker::No, {});
  if (first.response || provider == ProviderID::OpenAICompat || !IsAPIConfigured(settings)) {
    return first;
  }
  ProviderOutcome retry = invokeProvider(ProviderID::OpenAICompat, system_instruction, command_text,
                                         full_prompt, settings, {}, {}, {}, UseWorker::No, {});
  if (retry.response) return retry;
  return first;
}

}  // namespace orvi::ai
