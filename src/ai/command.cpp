#include "ai/command.h"

#include <exception>
#include <set>

#include "ai/agy_worker.h"
#include "ai/cli_runs.h"
#include "ai/engine_status.h"
#include "ai/local_rules.h"
#include "ai/oneshot_agy.h"
#include "ai/openai_compat.h"
#include "ai/prompt.h"
#include "ai/reply_clean.h"

namespace orvi::ai {
std::string buildFullPrompt(const std::string& system_prompt, const store::Settings& settings,
                            std::string_view command) {
  std::string prompt = system_prompt;
  prompt += "\n\n=== ";
  prompt += OwnerName(settings);
  prompt += " 的最新指令 ===\n";
  prompt += command;
  prompt += "\n\n请只返回符合 JSON Schema 的 JSON 对象。";
  return prompt;
}

ProviderOutcome invokeProvider(ProviderID provider, const std::string& system_prompt,
                               std::string_view command, const std::string& full_prompt,
                               const store::Settings& settings,
                               const std::vector<store::Mount>& mounts,
                               const std::vector<std::string>& extra_dirs,
                               const std::vector<store::MCPApp>& apps, UseWorker use_worker,
                               const StepCallback& on_step) {
  bool has_enabled_mcp = false;
  for (const store::MCPApp& app : apps) has_enabled_mcp = has_enabled_mcp || app.Enabled;

  ProviderOutcome outcome;
  try {
    switch (provider) {
      case ProviderID::Claude:
      case ProviderID::Codex:
      case ProviderID::Kimi:
      case ProviderID::DSH:
        outcome.engine = ProviderName(provider);
        outcome.response =
            runExternalCLI(provider, full_prompt, settings, mounts, on_step, extra_dirs, apps);
        break;
      case ProviderID::OpenAICompat:
        outcome.engine = "openai_compat";
        if (on_step) on_step("thinking", "正在请求云端模型 API…");
        outcome.response = callOpenAICompat(system_prompt, command, apps, settings, on_step);
        break;
      case ProviderID::Agy:
        outcome.engine = "agy";
        if (use_worker == UseWorker::Yes && extra_dirs.empty()) {
          outcome.response =
              ResidentAgyWorker().RunTurn(full_prompt, settings, mounts, has_enabled_mcp, on_step);
        } else {
          outcome.response =
              callAgyCLI(full_prompt, settings, mounts, extra_dirs, has_enabled_mcp, on_step);
        }
        break;
    }
  } catch (const std::exception& e) {
    // Any failure of a back end is a reason to go on down the chain.
    outcome.response.reset();
    outcome.error = e.what();
  }
  return outcome;
}

CommandResponse ProcessCommandWithOptions(std::string_view command,
                                          const std::vector<store::Task>& tasks,
                                          const std::vector<store::TaskUpdate>& updates,
                                          const store::Settings& settings,
                                          const CommandOptions& options) {
  std::string error;
  try {
    const std::string system_prompt = buildSystemPrompt(
        tasks, updates, options.Mounts, options.Memories, options.MCPApps, settings,
        options.History, options.ContextRefs, options.Projects, options.Reminders);
    const std::string full_prompt = buildFullPrompt(system_prompt, settings, command);
    std::set<std::string> known_task_ids;
    for (const store::Task& t : tasks) known_task_ids.insert(t.ID);
    const ProviderID provider = NormalizeProvider(store::Setting(settings, "ai_provider"));

    ProviderOutcome outcome =
        invokeProvider(provider, system_prompt, command, full_prompt, settings, options.Mounts,
                       options.ExtraDirs, options.MCPApps, UseWorker::Yes, options.OnStep);
    // What a back end proposed is cleaned before it leaves.
    auto finish = [&known_task_ids](CommandResponse response, const std::string& engine) {
      response.Actions = sanitizeActions(response.Actions, known_task_ids);
      response.UsedTools = sanitizeUsedTools(response.UsedTools);
      response.MemorySuggestions = sanitizeMemorySuggestions(response.MemorySuggestions);
      response.Engine = engine;
      response.Fallback = false;
      response.Error.clear();
      return response;
    };
    if (outcome.response) return finish(std::move(*outcome.response), outcome.engine);
    error = std::move(outcome.error);
    // The chat API is the second try; its own failure is dropped, and the
    // first back end's error is what the local rules report.
    if (provider != ProviderID::OpenAICompat && IsAPIConfigured(settings)) {
      try {
        return finish(
            callOpenAICompat(system_prompt, command, options.MCPApps, settings, options.OnStep),
            "openai_compat");
      } catch (const std::exception&) {
        // Dropped: the first back end's error is the one reported.
      }
    }
  } catch (const std::exception& e) {
    // Only building the prompt can land here (the back ends report their
    // failures as values).
    error = e.what();
  }
  return localFallback(command, tasks, error);
}

}  // namespace orvi::ai
