/*
 * Answers a command by trying sources in turn until one replies: the back end named in the
 * settings, then the chat API when it is configured and was not the first choice, then the local
 * keyword rules. invokeProvider turns a back end's exception into an error value, which is what
 * lets the chain go on. Building the prompt also collects the ids of the board's tasks, and the
 * cleaning of a reply checks its actions against those ids, so the prompt has to be built first.
 * The overload that takes a task list wraps it in a board and runs the same chain.
 */
#include "ai/command.h"

#include <exception>
#include <optional>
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
namespace {

// Built from the system prompt and the command, not from `full_prompt`, so the same request serves
// the chat API both as first choice and as second try.
OpenAICompatRequest chatRequest(const ProviderRequest& request) {
  OpenAICompatRequest chat;
  chat.system_prompt = request.system_prompt;
  chat.user_text = request.command;
  chat.apps = request.apps;
  chat.settings = request.settings;
  chat.on_step = request.on_step;
  return chat;
}

}  // namespace

// The command is inserted unchanged, between a heading that names the owner and the demand for
// JSON. The demand stays last so that it follows even a long command.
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

ProviderOutcome invokeProvider(const ProviderRequest& request) {
  bool has_enabled_mcp = false;
  // Stays true once an enabled app is seen: apps off, on, off give false, true, true. An empty
  // list gives false.
  for (const store::MCPApp& app : request.apps) has_enabled_mcp = has_enabled_mcp || app.Enabled;

  ProviderOutcome outcome;
  try {
    switch (request.provider) {
      case ProviderID::Claude:
      case ProviderID::Codex:
      case ProviderID::Kimi:
      case ProviderID::DSH: {
        // Set before the run, as in the other cases, so that a failed outcome still names its back
        // end.
        outcome.engine = ProviderName(request.provider);
        ExternalCLIRequest run;
        run.provider = request.provider;
        run.prompt = request.full_prompt;
        run.settings = request.settings;
        run.mounts = request.mounts;
        run.extra_dirs = request.extra_dirs;
        run.apps = request.apps;
        run.on_step = request.on_step;
        outcome.response = runExternalCLI(run);
        break;
      }
      case ProviderID::OpenAICompat:
        outcome.engine = "openai_compat";
        // Reported here and not by chatRequest, so the second try in ProcessCommandWithOptions,
        // which calls the client directly, does not send this step.
        if (request.on_step) request.on_step("thinking", "正在请求云端模型 API…");
        outcome.response = callOpenAICompat(chatRequest(request));
        break;
      case ProviderID::Agy:
        outcome.engine = "agy";
        // The worker's turn has no parameter for extra folders, so a request that brings some must
        // take the one-shot road, even when the worker is allowed.
        if (request.use_worker == UseWorker::Yes && request.extra_dirs.empty()) {
          outcome.response =
              ResidentAgyWorker().RunTurn(request.full_prompt, request.settings, request.mounts,
                                          has_enabled_mcp, request.on_step);
        } else {
          AgyRunRequest run;
          run.prompt = request.full_prompt;
          run.settings = request.settings;
          run.mounts = request.mounts;
          run.extra_dirs = request.extra_dirs;
          // Follows the enabled apps, the same flag the worker is given, so both roads of "agy"
          // treat permissions alike.
          run.skip_permissions = has_enabled_mcp;
          run.on_step = request.on_step;
          outcome.response = callAgyCLI(run);
        }
        break;
    }
  } catch (const std::exception& e) {
    // Any failure of a back end is a reason to go on down the chain.
    outcome.response.reset();
    // An exception may carry an empty text, so callers have to test `response`, not this string,
    // to tell failure from success.
    outcome.error = e.what();
  }
  return outcome;
}

// Runs the chain for a board that is read on demand. A reply from a back end leaves through
// `finish`; each failure before that ends at the local rules at the bottom, with the error text
// kept on the way.
CommandResponse ProcessCommandWithOptions(std::string_view command, const CommandBoard& board,
                                          const std::vector<store::TaskUpdate>& updates,
                                          const store::Settings& settings,
                                          const CommandOptions& options) {
  // The ids of the board's tasks, filled when the prompt builder calls `write`. Both lambdas below
  // hold it by reference, so it has to outlive them.
  std::vector<std::string> written;
  const TaskWriter write = [&](TaskLines& lines) {
    // Without WriteTasks the list stays empty, and the cleaning then knows no task that an action
    // could name.
    if (board.WriteTasks) written = board.WriteTasks(lines);
  };
  // Most replies propose nothing: the ids are looked up only for actions.
  std::optional<std::set<std::string>> ids;
  // Builds the set on the first call and returns the same one later. It must not be called before
  // the prompt is built, or it would keep an empty set.
  const auto task_ids = [&]() -> const std::set<std::string>& {
    if (!ids) ids.emplace(written.begin(), written.end());
    return *ids;
  };
  std::string error;
  try {
    ProviderRequest request;
    request.system_prompt = buildSystemPrompt(
        {write, updates, options.Mounts, options.Memories, options.MCPApps, settings,
         options.History, options.ContextRefs, options.Projects, options.Reminders});
    request.command = command;
    // Trims and ignores case, so " Codex " picks codex; an unknown or missing name picks agy.
    request.provider = NormalizeProvider(store::Setting(settings, "ai_provider"));
    // The chat API takes the system prompt and the command apart; a second
    // copy of the whole board for it would be dead weight.
    if (request.provider != ProviderID::OpenAICompat) {
      request.full_prompt = buildFullPrompt(request.system_prompt, settings, command);
    }
    request.settings = settings;
    request.mounts = options.Mounts;
    request.extra_dirs = options.ExtraDirs;
    request.apps = options.MCPApps;
    request.use_worker = UseWorker::Yes;
    request.on_step = options.OnStep;

    ProviderOutcome outcome = invokeProvider(request);
    // What a back end proposed is cleaned before it leaves.
    auto finish = [&task_ids](CommandResponse response, const std::string& engine) {
      if (!response.Actions.empty()) {
        // Actions are checked against the ids of this board, so a task id the model made up does
        // not pass as one of its tasks.
        response.Actions = sanitizeActions(response.Actions, task_ids());
      }
      response.UsedTools = sanitizeUsedTools(response.UsedTools);
      response.MemorySuggestions = sanitizeMemorySuggestions(response.MemorySuggestions);
      // These three fields are overwritten whatever the back end put in them: the engine is the
      // one that was really called, and a reply that came this far is no fallback.
      response.Engine = engine;
      response.Fallback = false;
      response.Error.clear();
      return response;
    };
    if (outcome.response) return finish(std::move(*outcome.response), outcome.engine);
    // Kept before the second try, so that a failure there cannot replace it.
    error = std::move(outcome.error);
    // The chat API is the second try; its own failure is dropped, and the
    // first back end's error is what the local rules report.
    if (request.provider != ProviderID::OpenAICompat && IsAPIConfigured(settings)) {
      try {
        // The cleaning runs inside this try as well, so if it throws here, the command still gets
        // an answer from the local rules.
        return finish(callOpenAICompat(chatRequest(request)), "openai_compat");
      } catch (const std::exception&) {
        // Dropped: the first back end's error is the one reported.
      }
    }
  } catch (const std::exception& e) {
    // Only building the prompt can land here (the back ends report their
    // failures as values).
    error = e.what();
  }
  // Reached only when no reply was returned above, so a normal command never pays for reading the
  // whole list.
  const std::vector<store::Task> tasks =
      board.ReadTasks ? board.ReadTasks() : std::vector<store::Task>{};
  return localFallback(command, tasks, error);
}

// The lambdas refer to the caller's list without copying it. That holds because the other overload
// has finished with the board before this one returns.
CommandResponse ProcessCommandWithOptions(std::string_view command,
                                          const std::vector<store::Task>& tasks,
                                          const std::vector<store::TaskUpdate>& updates,
                                          const store::Settings& settings,
                                          const CommandOptions& options) {
  const CommandBoard board{
      .WriteTasks =
          [&tasks](TaskLines& lines) {
            std::vector<std::string> ids;
            ids.reserve(tasks.size());
            for (const store::Task& t : tasks) {
              // The id is recorded whatever Add makes of the task, so an action may still name a
              // done task that the prompt leaves out.
              lines.Add(t);
              ids.push_back(t.ID);
            }
            return ids;
          },
      .ReadTasks = [&tasks] { return tasks; },
  };
  return ProcessCommandWithOptions(command, board, updates, settings, options);
}

}  // namespace orvi::ai
