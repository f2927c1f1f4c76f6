/*
 * Talks to a chat-completions endpoint in two ways: a full exchange that may run tools, and a
 * small connection check. The exchange turns MCP apps into function definitions, then loops: tool
 * calls in a reply are run through the MCP client, their results join a growing message list, and
 * the whole list is posted again. The last permitted request offers no tools and asks for JSON,
 * which bounds the loop. The final text is decoded as the reply envelope, with the plain text
 * itself as the fallback. Both ways share the URL builder and the POST helper.
 */
#include "ai/openai_compat.h"

#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "ai/prompt_text.h"
#include "ai/reply_clean.h"
#include "ai/reply_decode.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json_text.h"
#include "base/text.h"
#include "mcpclient/client.h"

namespace orvi::ai {
namespace {

// Both caps apply at once: with five apps of 16 usable tools each, the fourth app reaches 64 and
// the fifth offers nothing.
constexpr std::size_t kMaxFunctionsPerApp = 16;
constexpr std::size_t kMaxFunctions = 64;
// Counted in bytes. functionName emits ASCII only, so cutting there cannot split a character.
constexpr std::size_t kMaxFunctionName = 60;
// Counted in runes and applied before the "[app name] " prefix is added, so the description that
// is sent can be longer.
constexpr std::size_t kMaxDescription = 260;
constexpr std::size_t kMaxChatBody = 2 * 1024 * 1024;
constexpr std::size_t kMaxTestBody = 512 * 1024;

// An unset variable and a blank one both come back empty, which lets apiKeyOf move on to the next
// name.
std::string envOf(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : base::TrimSpace(value);
}

// A case-sensitive substring test: the callers lower-case the text first, and a word also matches
// inside a longer one.
bool containsAny(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

// Only decides which tools come first when an app has more than its share. It grants nothing,
// because the permission filter has already run by then.
bool isReadLikeTool(const std::string& name) {
  return containsAny(base::ToLower(name),
                     {"list", "search", "get", "query", "describe", "read", "calendar", "freebusy",
                      "latest", "unread", "primary", "rawcontent"});
}

// Runs of anything but ASCII letters, digits, "_" and "-" become one "_".
std::string functionName(const std::string& app_id, const std::string& tool) {
  // App "crm" with tool "list..all items" gives "mcp__crm__list_all_items": the two dots collapse
  // into one "_" and the blank becomes another. The bytes of a non-ASCII character fail every
  // range test, so they join such a run too.
  const std::string raw = "mcp__" + app_id + "__" + tool;
  std::string out;
  bool in_run = false;
  for (char c : raw) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (ok) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  // Different tools can end up with the same name after the replacement and this cut.
  // buildOpenAIMCPTools then keeps the first of them.
  if (out.size() > kMaxFunctionName) out.resize(kMaxFunctionName);
  return out;
}

// Removes every slash at the end, so "v1//" becomes "v1". An address made of slashes alone becomes
// empty, which the callers report as not configured.
std::string stripTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The limit is given both to the client and as an absolute deadline counted from this call. The
// HTTP status is not judged here: each caller must check it before reading the body.
base::HttpResponse postJSON(const std::string& url, const std::string& key, std::string body,
                            std::chrono::milliseconds limit, std::size_t max_body) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.Set("Content-Type", "application/json");
  request.headers.Set("Authorization", "Bearer " + key);
  request.body = std::move(body);
  request.deadline = base::SteadyClock::now() + limit;
  request.max_body = max_body;
  return base::HttpClient(limit).Send(request);
}

// A missing member, a non-string value and a non-object parent all read as empty text, so callers
// need no type checks. A null "content" beside tool calls therefore becomes "".
std::string textMember(const base::Json& object, std::string_view name) {
  const base::Json* member = object.is_object() ? base::FindMember(object, name) : nullptr;
  return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

// The first choice's message, or nullptr when the reply has no choices.
const base::Json* firstMessage(const base::Json& reply) {
  // The pointer returned leads into `reply` and is valid only as long as that object lives.
  if (!reply.is_object()) return nullptr;
  const base::Json* choices = base::FindMember(reply, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return nullptr;
  const base::Json& choice = (*choices)[0];
  if (!choice.is_object()) return nullptr;
  const base::Json* message = base::FindMember(choice, "message");
  return message != nullptr && message->is_object() ? message : nullptr;
}

// The body of one chat request, as Dump writes the same object: the system
// prompt (which carries the whole board) is written once, straight into the
// text, rather than copied into a message, the messages and the body first.
std::string chatBody(const std::string& model, std::string_view system_prompt,
                     const std::string& user_text, const base::Json& later_messages,
                     const std::vector<base::Json>* tools) {
  std::string text;
  // An estimate only: later messages and tool definitions are not counted, so the text may still
  // grow in rounds that carry them.
  text.reserve(base::JsonText::QuotedSize(system_prompt) + base::JsonText::QuotedSize(user_text) +
               512);
  base::JsonText out(text);
  out.BeginObject();
  out.Key("model");
  out.String(model);
  out.Key("temperature");
  out.Value(0.2);
  out.Key("messages");
  out.BeginArray();
  for (const auto& [role, content] :
       {std::pair<std::string_view, std::string_view>{"system", system_prompt},
        {"user", user_text}}) {
    out.BeginObject();
    out.Key("role");
    out.String(role);
    out.Key("content");
    out.String(content);
    out.EndObject();
  }
  // These follow the user text in the order they were added, which keeps each assistant message
  // ahead of the tool results that answer it.
  for (const base::Json& message : later_messages) out.Value(message);
  out.EndArray();
  // A null `tools` selects the closing form of the request. A body carries either the JSON
  // response format or the tools, never both.
  if (tools == nullptr) {
    out.Key("response_format");
    out.BeginObject();
    out.Key("type");
    out.String("json_object");
    out.EndObject();
  } else {
    out.Key("tools");
    out.BeginArray();
    for (const base::Json& tool : *tools) out.Value(tool);
    out.EndArray();
    out.Key("tool_choice");
    out.String("auto");
  }
  out.EndObject();
  return text;
}

// `arguments` is the JSON text as the model wrote it. It is parsed only when the call is about to
// run.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// Needs `message` to be an object, which firstMessage guarantees. Entries that are not objects are
// skipped, but an object without a usable "function" is kept with an empty name, so it still
// receives an answer under its id.
std::vector<ToolCall> toolCallsOf(const base::Json& message) {
  std::vector<ToolCall> calls;
  const base::Json* list = base::FindMember(message, "tool_calls");
  if (list == nullptr || !list->is_array()) return calls;
  for (const base::Json& item : *list) {
    if (!item.is_object()) continue;
    ToolCall call;
    call.id = textMember(item, "id");
    if (const base::Json* fn = base::FindMember(item, "function"); fn != nullptr) {
      call.name = textMember(*fn, "name");
      call.arguments = textMember(*fn, "arguments");
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace

// Judges by the name alone, and decides what an app without "read_write" may offer. A match
// anywhere counts: "get_updates" is held back because it contains "update".
bool isLikelyWriteTool(std::string_view name) {
  return containsAny(base::ToLower(base::TrimSpace(name)),
                     {"write", "create", "update", "delete", "remove", "drop", "propose", "submit",
                      "send", "post", "put", "patch"});
}

OpenAIMCPTools buildOpenAIMCPTools(const std::vector<store::MCPApp>& apps) {
  OpenAIMCPTools out;
  for (const store::MCPApp& app : apps) {
    // Apps are served in the order given, so once the total is reached the later ones contribute
    // nothing.
    if (out.functions.size() >= kMaxFunctions) break;
    if (!app.Enabled || app.Tools.empty()) continue;
    if (app.Transport == "http") {
      if (base::TrimSpace(app.URL).empty()) continue;
    } else if (app.Transport == "stdio") {
      if (base::TrimSpace(app.Command).empty()) continue;
    } else {
      continue;
    }

    std::vector<const store::MCPTool*> allowed;
    for (const store::MCPTool& tool : app.Tools) {
      // Only the exact value "read_write" lifts the filter. An empty or unknown permission is
      // treated as read-only.
      if (app.Permission == "read_write" || !isLikelyWriteTool(tool.Name)) allowed.push_back(&tool);
    }
    // Two passes keep the original order inside each group. With 20 allowed tools of which 5 are
    // read-like, those 5 come first and the first 11 of the others fill the remaining places.
    if (allowed.size() > kMaxFunctionsPerApp) {
      std::vector<const store::MCPTool*> ordered;
      for (const store::MCPTool* t : allowed) {
        if (isReadLikeTool(t->Name)) ordered.push_back(t);
      }
      for (const store::MCPTool* t : allowed) {
        if (!isReadLikeTool(t->Name)) ordered.push_back(t);
      }
      allowed = std::move(ordered);
    }

    std::size_t made = 0;
    for (const store::MCPTool* tool : allowed) {
      if (made >= kMaxFunctionsPerApp || out.functions.size() >= kMaxFunctions) break;
      const std::string name = functionName(app.ID, tool->Name);
      // The name must identify one tool, since the model's call is looked up by it. A skipped
      // duplicate does not raise `made`, so a later tool can take its place.
      if (out.tools.count(name) != 0) continue;
      std::string description = base::TrimSpace(tool->Description);
      if (description.empty()) description = "Call " + app.Name + " tool " + tool->Name;
      if (base::RuneCount(description) > kMaxDescription) {
        description = truncateRunes(description, kMaxDescription);
      }
      // No argument schema is passed on, only "any object", so the model has just the name and the
      // description to go by.
      out.functions.push_back(
          base::Json{{"type", "function"},
                     {"function",
                      {{"name", name},
                       {"description", "[" + app.Name + "] " + description},
                       {"parameters", {{"type", "object"}, {"additionalProperties", true}}}}}});
      // The entry holds its own copy of the app, so running a call does not depend on `apps` still
      // existing. App "crm" and tool "list" give the label "CRM · list".
      out.tools.emplace(
          name, boundMCPTool{name, app, tool->Name, base::ToUpper(app.ID) + " · " + tool->Name});
      ++made;
    }
  }
  return out;
}

// Applying it to its own result changes nothing. An empty base would give a bare
// "/chat/completions", so callers reject an empty address first.
std::string chatCompletionsURL(std::string_view base) {
  std::string url = stripTrailingSlashes(base::TrimSpace(base));
  if (!base::EndsWith(url, "/chat/completions")) url += "/chat/completions";
  return url;
}

std::string apiKeyOf(const store::Settings& settings) {
  std::string key = store::TrimmedSetting(settings, "api_key");
  // The test at the top of each pass makes the setting win over the environment, and an earlier
  // variable over a later one.
  for (const char* name : {"DEEPSEEK_API_KEY", "DASHSCOPE_API_KEY", "OPENAI_API_KEY"}) {
    if (!key.empty()) break;
    key = envOf(name);
  }
  return key;
}

CommandResponse callOpenAICompat(const OpenAICompatRequest& request) {
  const store::Settings& settings = request.settings;
  const OpenAICompatLimits& limits = request.limits;
  const std::string base_url =
      stripTrailingSlashes(store::TrimmedSetting(settings, "api_base_url"));
  if (base_url.empty()) throw orvi::Error("未配置 API Base URL");
  const std::string key = apiKeyOf(settings);
  if (key.empty()) {
    throw orvi::Error(
        "未配置 API Key（可在设置中填写，或配置 DASHSCOPE_API_KEY / OPENAI_API_KEY）");
  }
  const std::string endpoint = chatCompletionsURL(base_url);
  std::string model = store::TrimmedSetting(settings, "api_model");
  if (model.empty()) model = "qwen-plus";

  const OpenAIMCPTools offered = buildOpenAIMCPTools(request.apps);
  // Without functions the single request is also the last one, so it asks for JSON and an empty
  // tools array is never sent. With functions, up to three rounds can run tools before the fourth
  // must answer.
  const int max_requests = offered.functions.empty() ? 1 : 4;

  // The messages after the system prompt and the user text.
  base::Json messages = base::Json::array();
  // Labels of the calls that reached the MCP client, failed ones included. Unknown function names
  // add none.
  std::vector<std::string> used_labels;

  for (int r = 0; r < max_requests; ++r) {
    const bool forced_json = r == max_requests - 1;
    const base::HttpResponse response =
        postJSON(endpoint, key,
                 chatBody(model, request.system_prompt, request.user_text, messages,
                          forced_json ? nullptr : &offered.functions),
                 limits.request, kMaxChatBody);
    // The body is made valid UTF-8 before it is cut to 240 runes, because it may come from a proxy
    // or be no text at all.
    if (response.status >= 400) {
      throw orvi::Error("API 返回 " + std::to_string(response.status) + ": " +
                        base::TruncateRunes(base::ToValidUTF8(response.body), 240));
    }
    // `reply` owns the JSON that `message` points into, so it has to stay in scope for the rest of
    // the round.
    const std::optional<base::Json> reply = base::TryParse(response.body);
    const base::Json* message = reply ? firstMessage(*reply) : nullptr;
    if (message == nullptr) throw orvi::Error("API 响应格式异常");

    const std::string content = textMember(*message, "content");
    const std::vector<ToolCall> calls = toolCallsOf(*message);
    // On the last round tool calls are ignored and the text beside them is taken as the answer.
    // Otherwise the loop could end without a result.
    if (!calls.empty() && !offered.tools.empty() && !forced_json) {
      base::Json wire_calls = base::Json::array();
      for (const ToolCall& call : calls) {
        wire_calls.push_back({{"id", call.id},
                              {"type", "function"},
                              {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
      }
      // The assistant message has to precede its results: the API matches each "tool" message to a
      // call id announced before it.
      messages.push_back({{"role", "assistant"}, {"content", content}, {"tool_calls", wire_calls}});
      // Every call gets exactly one "tool" message, even when the name is unknown or the tool
      // fails, since the API expects an answer to each id.
      for (const ToolCall& call : calls) {
        std::string result;
        auto bound = offered.tools.find(call.name);
        if (bound == offered.tools.end()) {
          result = "error: unknown tool " + call.name;
        } else {
          base::Json arguments;  // null: no arguments
          // Text that does not parse, or parses to something other than an object such as "[1]",
          // is dropped and the tool is called without arguments.
          if (std::optional<base::Json> parsed = base::TryParse(call.arguments);
              parsed && parsed->is_object()) {
            arguments = std::move(*parsed);
          }
          if (request.on_step) {
            request.on_step("thinking", "正在调用外部应用：" + bound->second.label + "…");
          }
          mcpclient::CallContext ctx;
          // The limit is per call and the calls run one after another: three calls in one reply
          // may take 90 seconds with the default of 30.
          ctx.deadline = base::SteadyClock::now() + limits.tool_call;
          // A failing tool becomes text the model can react to instead of ending the exchange. An
          // exception from `on_step` is outside this block and does end it.
          try {
            result = mcpclient::CallTool(ctx, bound->second.toolName, arguments, nullptr,
                                         bound->second.app);
          } catch (const std::exception& e) {
            result = std::string("error: ") + e.what();
          }
          used_labels.push_back(bound->second.label);
        }
        messages.push_back({{"role", "tool"}, {"tool_call_id", call.id}, {"content", result}});
      }
      continue;
    }

    try {
      CommandResponse decoded = unwrapReply(content);
      decoded.UsedTools = mergeUsedTools(decoded.UsedTools, used_labels);
      return decoded;
    } catch (const ReplyFormatError&) {
      // The model answered in prose rather than JSON, which is still usable as the reply but
      // carries no actions. Blank content has nothing to show, so the format error goes on to the
      // caller.
      const std::string trimmed = base::TrimSpace(content);
      if (trimmed.empty()) throw;
      CommandResponse plain;
      plain.Reply = trimmed;
      plain.UsedTools = sanitizeUsedTools(used_labels);
      return plain;
    }
  }
  // Not reached: the last request always ends the exchange.
  throw orvi::Error("API 响应格式异常");
}

// Checks exactly the values passed in. Unlike callOpenAICompat it does not look for a key in the
// environment, so an empty key is an error here.
std::string TestOpenAICompat(std::string_view base_url, std::string_view key,
                             std::string_view model, const OpenAICompatLimits& limits) {
  const std::string base = stripTrailingSlashes(base::TrimSpace(base_url));
  const std::string api_key = base::TrimSpace(key);
  std::string model_sent = base::TrimSpace(model);
  if (base.empty()) throw orvi::Error("请填写 API Base URL");
  if (api_key.empty()) throw orvi::Error("请填写 API Key");
  if (model_sent.empty()) model_sent = "deepseek-chat";

  const base::Json body = {
      {"model", model_sent},
      {"max_tokens", 16},
      {"messages", base::Json::array({{{"role", "user"}, {"content", "Reply with OK"}}})}};
  base::HttpResponse response;
  try {
    response =
        postJSON(chatCompletionsURL(base), api_key, base::Dump(body), limits.test, kMaxTestBody);
  } catch (const base::HttpError& e) {
    // The transport error stays reachable as the nested cause.
    std::throw_with_nested(orvi::Error(std::string("连接失败: ") + e.what()));
  }
  // Has to come before the general test for 400 and above, which would otherwise swallow these two
  // codes and lose the hint about the key.
  if (response.status == 401 || response.status == 403) {
    throw orvi::Error("鉴权失败（HTTP " + std::to_string(response.status) +
                      "），请检查 API Key 是否正确");
  }
  if (response.status >= 400) {
    throw orvi::Error("API 返回 HTTP " + std::to_string(response.status) + ": " +
                      base::TruncateRunes(base::TrimSpace(base::ToValidUTF8(response.body)), 200));
  }
  const std::optional<base::Json> reply = base::TryParse(response.body);
  const base::Json* choices =
      reply && reply->is_object() ? base::FindMember(*reply, "choices") : nullptr;
  // A non-empty "choices" array is enough to pass. The text of the answer is not compared with
  // "OK".
  if (choices == nullptr || !choices->is_array() || choices->empty()) {
    throw orvi::Error("API 响应格式异常");
  }
  // The name reported by the server is preferred, as it may differ from the one requested. `reply`
  // is known to be an object here, because "choices" was found in it.
  std::string named = textMember(*reply, "model");
  if (base::TrimSpace(named).empty()) named = model_sent;
  return "连通成功（模型：" + named + "）";
}

}  // namespace orvi::ai
