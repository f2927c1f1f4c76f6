#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ai/envelope.h"
#include "ai/on_step.h"
#include "base/json.h"
#include "store/records.h"
#include "store/settings.h"

namespace orvi::ai {

// The client of an OpenAI-compatible chat-completions API that offers the
// tools of the owner's enabled MCP apps as functions. Keeps no state between
// calls; any thread (each call blocks its own).

// Time limits of the client; tests shorten them.
struct OpenAICompatLimits {
  std::chrono::milliseconds request{std::chrono::seconds(45)};  // one chat request, body read
  std::chrono::milliseconds tool_call{std::chrono::seconds(30)};
  std::chrono::milliseconds test{std::chrono::seconds(18)};  // the connection test
};

// What a function name offered to the model stands for.
struct boundMCPTool {
  std::string fnName;
  store::MCPApp app;
  std::string toolName;  // as the MCP server reported it
  std::string label;     // "<APP ID> · <tool>": the used-tool label
};

// The function definitions offered to the model, and what each name means.
struct OpenAIMCPTools {
  std::vector<base::Json> functions;
  std::map<std::string, boundMCPTool> tools;  // by function name
};

// True when the trimmed, lower-cased name contains one of the writing words
// ("write", "create", "update", "delete", "remove", "drop", "propose",
// "submit", "send", "post", "put", "patch").
bool isLikelyWriteTool(std::string_view name);

// The functions of the enabled apps with tools and a usable transport: all
// tools of a "read_write" app, the non-writing ones of any other; at most 16
// per app (the read-like ones first when more are allowed) and 64 in all.
OpenAIMCPTools buildOpenAIMCPTools(const std::vector<store::MCPApp>& apps);

// The chat endpoint of a base address: trailing "/" removed and
// "/chat/completions" appended unless it is there already. `base` is trimmed.
std::string chatCompletionsURL(std::string_view base);

// The key: the trimmed `api_key`, else the first non-blank of
// DEEPSEEK_API_KEY, DASHSCOPE_API_KEY and OPENAI_API_KEY; empty when none.
std::string apiKeyOf(const store::Settings& settings);

// What one exchange with the chat API is given.
struct OpenAICompatRequest {
  std::string_view system_prompt;  // the caller's text, which outlives the call
  std::string user_text;
  std::vector<store::MCPApp> apps;  // the enabled ones offer their tools
  store::Settings settings;         // `api_base_url`, `api_key`, `api_model`
  StepCallback on_step;             // may be empty
  OpenAICompatLimits limits;
};

// One exchange: the system prompt and the user text, tool calls run through
// the MCP client (at most four requests, the last one forced to answer in
// JSON), the answer decoded as the reply envelope (plain text becomes the
// reply). Sets neither Engine nor Fallback. Reports "thinking" before each
// tool call. Throws orvi::Error with the owner-facing text (base::HttpError
// unchanged when a request got no response).
CommandResponse callOpenAICompat(const OpenAICompatRequest& request);

// One small request to check an address, key and model; gives
// "连通成功（模型：…）". Throws orvi::Error with the text to show.
std::string TestOpenAICompat(std::string_view base_url, std::string_view key,
                             std::string_view model, const OpenAICompatLimits& limits = {});

}  // namespace orvi::ai
