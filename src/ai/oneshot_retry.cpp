/*
 * Sends one prompt to the configured provider and, when no response comes back, sends the same
 * request again with only the provider switched to the chat API.
 */
#include "ai/oneshot_retry.h"

#include "ai/engine_status.h"
#include "ai/local_cli.h"

namespace orvi::ai {

ProviderOutcome invokeOneShotWithRetry(const std::string& system_instruction,
                                       const std::string& command_text,
                                       const store::Settings& settings) {
  ProviderRequest request;
  request.provider = NormalizeProvider(store::Setting(settings, "ai_provider"));
  request.system_prompt = system_instruction;
  request.command = command_text;
  request.full_prompt = system_instruction + "\n\n" + command_text;
  request.settings = settings;

  ProviderOutcome first = invokeProvider(request);
  // A provider that is already the API gets no second attempt, as that would repeat the identical
  // request.
  if (first.response || request.provider == ProviderID::OpenAICompat ||
      !IsAPIConfigured(settings)) {
    return first;
  }
  request.provider = ProviderID::OpenAICompat;
  ProviderOutcome retry = invokeProvider(request);
  if (retry.response) return retry;
  return first;
}

}  // namespace orvi::ai
