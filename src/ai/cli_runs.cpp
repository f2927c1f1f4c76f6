/*
 * Runs one prompt through a locally installed command line tool and turns what it prints into a
 * CommandResponse. runExternalCLI builds the arguments for the chosen provider, then streams the
 * output line by line; eventOf maps a JSON line to a CLIEvent, whose parts collect in the run's
 * local variables and feed the progress reports. Once the process has ended, the answer is picked
 * from those variables in a fixed order of preference and unwrapped as a reply envelope where
 * possible. Failures of the run leave as CLIRunError.
 */
#include "ai/cli_runs.h"

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "ai/prompt_text.h"
#include "ai/reply_clean.h"
#include "ai/reply_decode.h"
#include "ai/scratch_file.h"
#include "ai/tool_stream.h"
#include "base/json.h"
#include "base/text.h"
#include "mcpclient/http_transport.h"

namespace orvi::ai {
namespace {

using base::Json;

bool notBlank(std::string_view s) {
  return !base::TrimSpace(s).empty();
}

// A member that is a JSON text, else the empty text.
std::string textOf(const Json& object, std::string_view name) {
  const Json* v = base::FindMember(object, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// The pointer leads into `object`, so it is valid just as long as the parsed line lives; a missing
// member and one of another kind both give nullptr.
const Json* objectOf(const Json& object, std::string_view name) {
  const Json* v = base::FindMember(object, name);
  return v != nullptr && v->is_object() ? v : nullptr;
}

const Json* arrayOf(const Json& object, std::string_view name) {
  const Json* v = base::FindMember(object, name);
  return v != nullptr && v->is_array() ? v : nullptr;
}

// Text blocks of one assistant message are joined and the last named tool wins: blocks "A",
// tool_use "Read", "B" give final_text "AB" and tool_name "Read". Stream events carry pieces,
// which the caller appends, while assistant and result lines carry whole texts, which replace what
// came before.
CLIEvent claudeEvent(const Json& j, const std::string& type) {
  CLIEvent ev;
  if (type == "assistant") {
    const Json* message = objectOf(j, "message");
    const Json* content = message != nullptr ? arrayOf(*message, "content") : nullptr;
    if (content == nullptr) return ev;
    for (const Json& el : *content) {
      if (!el.is_object()) continue;
      const std::string kind = textOf(el, "type");
      if (kind == "text") ev.final_text += textOf(el, "text");
      if (kind == "tool_use") {
        std::string name = textOf(el, "name");
        if (!name.empty()) ev.tool_name = std::move(name);
      }
    }
  } else if (type == "stream_event") {
    const Json* event = objectOf(j, "event");
    const Json* delta = event != nullptr ? objectOf(*event, "delta") : nullptr;
    if (delta != nullptr) ev.partial_text = textOf(*delta, "text");
  } else if (type == "result") {
    const Json* is_error = base::FindMember(j, "is_error");
    std::string result = textOf(j, "result");
    // An error flag with an empty text yields an empty event, because the branch below needs text
    // as well; the exit status then has to tell the failure.
    if (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>() && !result.empty()) {
      ev.error_text = std::move(result);
    } else if (notBlank(result)) {
      ev.final_text = std::move(result);
    }
  }
  return ev;
}

// An error line with a message ends the mapping at once; one without a message may still carry an
// item, so it goes on to the checks below.
CLIEvent codexEvent(const Json& j, const std::string& type) {
  CLIEvent ev;
  if (type == "error") {
    ev.error_text = textOf(j, "message");
    if (!ev.error_text.empty()) return ev;
  }
  const Json* item = objectOf(j, "item");
  if (item == nullptr) return ev;
  const std::string kind = textOf(*item, "type");
  if (kind == "agent_message" || kind == "message") {
    std::string text = textOf(*item, "text");
    if (notBlank(text)) ev.final_text = std::move(text);
  } else if (kind == "command_execution" || kind == "mcp_tool_call") {
    // "tool" is preferred and "name" fills in when it is missing or empty; with neither, the event
    // stays empty and no tool is reported.
    ev.tool_name = textOf(*item, "tool");
    if (ev.tool_name.empty()) ev.tool_name = textOf(*item, "name");
  }
  return ev;
}

// Kimi Code and DeepSeek Harness print the same shapes.
CLIEvent chatEvent(const Json& j, const std::string& type, std::string_view line) {
  CLIEvent ev;
  // The checks run from the most specific shape to the least, and the first that yields something
  // returns. An assistant message with blank content, or with neither text nor a named tool, falls
  // through to the later shapes.
  if (textOf(j, "role") == "assistant") {
    const Json* content = base::FindMember(j, "content");
    if (content != nullptr && content->is_string() && notBlank(content->get<std::string>())) {
      ev.final_text = content->get<std::string>();
      return ev;
    }
    if (content != nullptr && content->is_array()) {
      std::string joined, name;
      for (const Json& el : *content) {
        if (!el.is_object()) continue;
        const std::string kind = textOf(el, "type");
        if (kind == "text") joined += textOf(el, "text");
        if (kind == "tool_use" || kind == "tool_call") {
          std::string n = textOf(el, "name");
          if (!n.empty()) name = std::move(n);
        }
      }
      if (!joined.empty() || !name.empty()) {
        ev.final_text = std::move(joined);
        ev.tool_name = std::move(name);
        return ev;
      }
    }
  }
  // Such a line is itself the reply envelope, so it is kept as raw text; unwrapReply parses it
  // after the run, just as it does an envelope inside a message.
  if (base::FindMember(j, "reply") != nullptr) {
    ev.final_text = std::string(line);
    return ev;
  }
  std::string text = textOf(j, "text");
  if (!text.empty() && (type == "text" || type == "delta" || type == "content_block_delta")) {
    ev.partial_text = std::move(text);
    return ev;
  }
  std::string result = textOf(j, "result");
  if (type == "result" && notBlank(result)) {
    ev.final_text = std::move(result);
    return ev;
  }
  ev.error_text = textOf(j, "error");
  return ev;
}

// Shared by parseExternalCLIEvent and the running stream. JSON that is not an object and providers
// without a mapping give an empty event, which changes nothing in the caller.
CLIEvent eventOf(ProviderID provider, const Json& j, std::string_view line) {
  if (!j.is_object()) return {};
  const std::string type = textOf(j, "type");
  switch (provider) {
    case ProviderID::Claude:
      return claudeEvent(j, type);
    case ProviderID::Codex:
      return codexEvent(j, type);
    case ProviderID::Kimi:
    case ProviderID::DSH:
      return chatEvent(j, type, line);
    default:
      return {};
  }
}

// stat follows symbolic links, so a link to a folder counts as one; a path that cannot be examined
// counts as no folder.
bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file that cannot be opened reads as empty, which the caller treats like a tool that wrote no
// answer.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// How one provider is started. An unset `input` means that the prompt travels in `argv`, which
// makes it subject to the length check before the start.
struct ToolPlan {
  std::vector<std::string> argv;
  std::optional<std::string> input;  // the prompt on standard input
  std::string thinking;
};

}  // namespace

// Maps a single line without any run state; text that does not parse gives an empty event instead
// of an error.
CLIEvent parseExternalCLIEvent(ProviderID provider, std::string_view line) {
  std::optional<Json> j = base::TryParse(line);
  if (!j) return {};
  return eventOf(provider, *j, line);
}

// Enabled mounts come first, then the extra folders, in the given order. Duplicates are found by
// comparing trimmed text, not by resolving paths: " /a" and "/a" become one entry, while "/a" and
// "/a/" stay two.
std::vector<std::string> collectAddDirs(const std::vector<store::Mount>& mounts,
                                        const std::vector<std::string>& extra_dirs) {
  std::vector<std::string> dirs;
  std::set<std::string> seen;
  auto add = [&](std::string_view raw) {
    std::string path = base::TrimSpace(raw);
    // Folders that do not exist at this moment are dropped quietly, so a stale mount does not
    // reach the tool's arguments.
    if (path.empty() || seen.contains(path) || !isFolder(path)) return;
    seen.insert(path);
    dirs.push_back(std::move(path));
  };
  // A mount the owner switched off is not given to the tools.
  for (const store::Mount& m : mounts) {
    if (m.Enabled) add(m.Path);
  }
  for (const std::string& d : extra_dirs) add(d);
  return dirs;
}

// Returns the path of a new JSON file, or the empty text when no app is usable. An app counts when
// it is enabled and its transport has what it needs: a command for "stdio", a URL for "http". A
// file that cannot be created throws CLIRunError.
std::string writeTempClaudeMCPConfig(const std::vector<store::MCPApp>& apps) {
  Json servers = Json::object();
  for (const store::MCPApp& app : apps) {
    if (!app.Enabled) continue;
    Json entry;
    if (app.Transport == "stdio" && notBlank(app.Command)) {
      entry = {{"command", app.Command}, {"args", app.Args}};
      if (!app.Env.empty()) entry["env"] = app.Env;
    } else if (app.Transport == "http" && notBlank(app.URL)) {
      entry = {{"type", "http"}, {"url", app.URL}};
      const std::map<std::string, std::string> headers = mcpclient::BuildHeaders(app);
      if (!headers.empty()) entry["headers"] = headers;
    } else {
      continue;
    }
    // Servers are keyed by app ID, so of two usable apps with the same ID the later one replaces
    // the earlier.
    servers[app.ID] = std::move(entry);
  }
  if (servers.empty()) return "";
  try {
    // The caller takes over the removal.
    return ScratchFile::Create("orvi-claude-mcp-", ".json",
                               base::Dump(Json{{"mcpServers", servers}}))
        .Release();
  } catch (const orvi::Error& e) {
    throw CLIRunError(e.what());
  }
}

// Blocks until the tool has ended and calls `on_step`, when set, along the way. Returns a response
// with a usable answer, or throws CLIRunError for an unsupported provider, a failed start, a read
// error or a run without an answer.
CommandResponse runExternalCLI(const ExternalCLIRequest& request) {
  const ProviderID provider = request.provider;
  const std::string& prompt = request.prompt;
  const store::Settings& settings = request.settings;
  const std::string id(ProviderName(provider));
  const std::string bin = resolveCLIBin(id, store::TrimmedSetting(settings, "cli_bin"));
  const std::string model = store::TrimmedSetting(settings, "cli_model");
  const std::vector<std::string> dirs = collectAddDirs(request.mounts, request.extra_dirs);
  // The limit counts from here, so writing the scratch files below already uses up part of it.
  const base::Deadline deadline = base::SteadyClock::now() + request.limits.time_limit;
  auto report = [&](const std::string& kind, const std::string& text) {
    if (request.on_step) request.on_step(kind, text);
  };

  // Declared before the run, so they are removed after its child has gone.
  ScratchFile mcp_config;
  ScratchFile codex_out;

  ToolPlan plan;
  plan.argv = {bin};
  auto add = [&](std::initializer_list<std::string> words) {
    plan.argv.insert(plan.argv.end(), words);
  };
  auto addDirs = [&] {
    for (const std::string& d : dirs) add({"--add-dir", d});
  };
  switch (provider) {
    case ProviderID::Claude:
      add({"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
           "--no-session-persistence"});
      if (!model.empty()) add({"--model", model});
      addDirs();
      try {
        // The released path gets an owner again here, which removes the file when this function
        // ends, by return or by exception. An empty path means no usable app, and the flag is left
        // out.
        mcp_config = ScratchFile(writeTempClaudeMCPConfig(request.apps));
      } catch (const CLIRunError&) {
        // Without its configuration the tool still runs, only without MCP apps.
      }
      if (!mcp_config.path().empty()) add({"--mcp-config", mcp_config.path()});
      // Sent over standard input, the prompt is not bound by the size limit of a command line
      // argument.
      plan.input = prompt;
      plan.thinking = "正在唤醒本机 Claude Code CLI 分析指令…";
      break;
    case ProviderID::Codex:
      add({"exec", "--json", "--skip-git-repo-check", "--ephemeral", "--sandbox", "read-only"});
      if (!model.empty()) add({"-m", model});
      addDirs();
      try {
        // The flag is added after the file exists: if creation throws, the path stays empty and
        // the read after the run is skipped too.
        codex_out = ScratchFile::Create("orvi-codex-out-", ".txt");
        add({"-o", codex_out.path()});
      } catch (const orvi::Error&) {
        // The answer then comes from the event lines alone.
      }
      // The lone dash makes the tool read its prompt from standard input; it follows all the
      // options.
      add({"-"});
      plan.input = prompt;
      plan.thinking = "正在唤醒本机 Codex CLI 分析指令…";
      break;
    case ProviderID::Kimi:
      // The prompt is an argument here and `input` stays unset, so this is the branch that the
      // length check below applies to.
      add({"-p", prompt, "--output-format", "stream-json", "--yolo"});
      if (!model.empty()) add({"-m", model});
      addDirs();
      plan.thinking = "正在唤醒本机 Kimi Code CLI 分析指令…";
      break;
    case ProviderID::DSH: {
      std::string profile = store::TrimmedSetting(settings, "dsh_profile");
      add({"--profile", profile.empty() ? "headless" : profile, "-"});
      plan.input = prompt;
      plan.thinking = "正在唤醒本机 DeepSeek Harness (dsh) 分析指令…";
      break;
    }
    default:
      throw CLIRunError("不支持的本地 CLI 引擎：" + id);
  }
  report("thinking", plan.thinking);

  const std::string start_failure = "启动 " + id + " CLI 失败（" + bin + "）：";
  // Counted in bytes, not characters, since that is how the system measures an argument; a prompt
  // of exactly kMaxPromptArgBytes still passes. Checking first gives a clear message instead of a
  // failed start.
  if (!plan.input && prompt.size() > kMaxPromptArgBytes) {
    throw CLIRunError(start_failure + "指令内容过长（" + std::to_string(prompt.size()) +
                      " 字节），超出单个命令行参数的上限");
  }

  std::vector<std::string> output_lines;
  std::string partial, final_text, error_text, last_delta;
  std::vector<std::string> tool_names;
  // Takes the whole text so far, not the newest piece, so a report replaces the one before it.
  // Pieces that leave the extracted reply unchanged, such as those still inside another JSON
  // member, send nothing.
  auto sendDelta = [&](std::string_view so_far) {
    std::string text = extractPartialReplyJSON(so_far);
    if (text.empty() || text == last_delta) return;
    last_delta = text;
    report("delta", text);
  };
  auto onLine = [&](const std::string& raw) {
    std::string line = base::TrimSpace(raw);
    if (line.empty()) return;
    // Kept before the JSON check, because plain lines may turn out to be the whole answer when no
    // event carries one.
    output_lines.push_back(line);
    if (line.front() != '{') return;
    std::optional<Json> j = base::TryParse(line);
    if (!j) return;
    CLIEvent ev = eventOf(provider, *j, line);
    if (!ev.tool_name.empty()) {
      tool_names.push_back(ev.tool_name);
      report("tool", "正在调用工具：" + ev.tool_name + "…");
    }
    if (!ev.partial_text.empty()) {
      // Pieces add up, whereas a final text below replaces the last one: "Let me look" followed by
      // a reply envelope leaves just the envelope as final_text.
      partial += ev.partial_text;
      sendDelta(partial);
    }
    // The latest error is remembered even if text follows; whether it matters is decided after the
    // run, together with the exit status.
    if (!ev.error_text.empty()) error_text = ev.error_text;
    if (!ev.final_text.empty()) {
      final_text = ev.final_text;
      sendDelta(final_text);
    }
  };

  ToolStreamRequest stream;
  stream.argv = plan.argv;
  stream.env = expandedEnvWithCLIs();
  stream.input = plan.input;
  stream.deadline = deadline;
  stream.output_grace = request.limits.output_grace;
  stream.max_line = request.limits.max_line;
  stream.max_output = request.limits.max_output;
  ToolStreamEnd end;
  try {
    end = RunToolStream(stream, onLine);
  } catch (const base::ProcessError& e) {
    // Both failures come from the same exception type; telling them apart keeps a lack of pipes
    // from being reported as a problem with the tool's binary.
    if (isPipeFailure(e)) {
      throw CLIRunError("创建 " + id + " stdout 管道失败：" + e.what());
    }
    throw CLIRunError(start_failure + e.what());
  }
  // A broken read ends the run as a failure even when a final text has already arrived, since the
  // output may be incomplete.
  if (!end.read_error.empty()) {
    throw CLIRunError("读取 " + id + " 输出失败：" + end.read_error);
  }

  // A run that hit its deadline is not clean, whatever exit status it left.
  const bool clean_exit = end.status.Success() && !end.timed_out;
  // The path is set for Codex alone. A non-blank file takes precedence over the text from the
  // events; a blank one leaves that text in place.
  if (!codex_out.path().empty()) {
    std::string written = base::TrimSpace(readFile(codex_out.path()));
    if (!written.empty()) final_text = std::move(written);
  }
  // Preference runs from the final text to the joined pieces to the plain output. The plain output
  // is used just when no piece arrived at all, not when the pieces turn out to be blank.
  std::string answer = final_text;
  if (answer.empty()) {
    if (!partial.empty()) {
      answer = base::TrimSpace(partial);
    } else if (clean_exit && error_text.empty()) {
      // Plain text from a tool that finished without complaint is its reply;
      // the lines of a failed run are not.
      answer = base::TrimSpace(joinLines(output_lines));
    }
  }

  // Parsed before the failure check below, which needs to know whether the text is an envelope;
  // the result is then reused for the response.
  std::optional<CommandResponse> envelope;
  if (!answer.empty()) {
    try {
      envelope = unwrapReply(answer);
    } catch (const ReplyFormatError&) {
      // Plain text: a reply of its own, unless the run failed (below).
    }
  }
  // A tool that failed and said why in an error event printed its complaint
  // (a tool not signed in prints "Not logged in" as its answer too): that is
  // no answer, unless it is a reply envelope.
  if (!clean_exit && !error_text.empty() && !envelope) answer.clear();

  // An answer counts even from a failed or timed-out run. Exit code 1 with final text "done" and
  // no error event returns "done"; with an error event the text was cleared above, and control
  // goes on to the failure messages at the end.
  if (clean_exit || !answer.empty()) {
    if (answer.empty()) {
      // Reached after a clean exit without text: an error event explains the silence better than
      // the general message does.
      if (!error_text.empty())
        throw CLIRunError(id + " 返回错误：" + truncateRunes(error_text, 240));
      throw CLIRunError(id + " 未返回有效内容");
    }
    CommandResponse response;
    if (envelope) {
      response = std::move(*envelope);
    } else {
      response.Reply = base::TrimSpace(answer);
    }
    // Tools seen in the events join those that the envelope names itself; without any events the
    // envelope's own list stays untouched.
    if (!tool_names.empty()) response.UsedTools = mergeUsedTools(response.UsedTools, tool_names);
    return response;
  }

  // The error event is preferred to standard error, and the exit status is described when the
  // chosen text is blank. The cut to 240 keeps a long trace out of the message.
  std::string detail = error_text.empty() ? base::TrimSpace(end.stderr_text) : error_text;
  if (notBlank(detail)) throw CLIRunError(id + " 执行失败：" + truncateRunes(detail, 240));
  throw CLIRunError(id + " 执行失败：" + end.status.Describe());
}

}  // namespace orvi::ai
