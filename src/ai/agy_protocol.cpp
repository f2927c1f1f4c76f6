/*
 * Translates between the worker and the agy command-line tool, in both directions. Settings and
 * mounts become an AgyWorkerConfig, which yields the child's arguments and the key that decides
 * whether a running child can be reused. Once the child runs, agyTurnLine encodes a prompt as one
 * line of input, and parseAgyLine turns a line of output into an AgyEvent for the worker's loops.
 * The functions keep no state between calls.
 */
#include "ai/agy_protocol.h"

#include <algorithm>
#include <array>

#include "ai/action_schema.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "mcpclient/tool_launch.h"

namespace orvi::ai {
namespace {

// The member as text; absent when missing or not a string.
std::string textMember(const base::Json& object, std::string_view name) {
  const base::Json* m = base::FindMember(object, name);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// The result points into `object` and is valid only as long as that value lives; parseAgyLine
// copies the texts out before its parsed value goes.
const base::Json* objectMember(const base::Json& object, std::string_view name) {
  const base::Json* m = base::FindMember(object, name);
  return m != nullptr && m->is_object() ? m : nullptr;
}

}  // namespace

std::vector<std::string> expandedEnv() {
  std::vector<std::string> folders;
  if (std::optional<std::string> home = mcpclient::UserHomeDir()) {
    std::string dir = *home;
    // "/home/ann" and "/home/ann/" both give "/home/ann/.local/bin".
    if (dir.back() != '/') dir += '/';
    folders.push_back(dir + ".local/bin");
  }
  for (const std::string& f : mcpclient::SystemToolFolders()) folders.push_back(f);
  return mcpclient::WithSearchFolders(base::CurrentEnv(), folders);
}

// A new field that changes how the child is started must be added here as well, or a child with
// the old value would be reused.
std::string AgyWorkerConfig::Key() const {
  std::string dirs;
  for (const std::string& d : AddDirs) {
    if (!dirs.empty()) dirs += '|';
    dirs += d;
  }
  std::string key;
  for (const std::string& part :
       {Bin, Effort, Model, SchemaFile, std::string(HasEnabledMCP ? "mcp=true" : "mcp=false")}) {
    key += part;
    // Ends empty parts too, so that Effort "low" with no Model differs from no Effort with Model
    // "low". The key contains NULs and must be compared as a std::string, not as a C string.
    key += '\0';
  }
  return key + dirs;
}

AgyWorkerConfig buildAgyWorkerConfig(const store::Settings& settings,
                                     const std::vector<store::Mount>& mounts,
                                     bool has_enabled_mcp) {
  AgyWorkerConfig config;
  config.SchemaFile = ensureSchemaFile();
  config.Bin = mcpclient::resolveAgyBin(store::TrimmedSetting(settings, "agy_bin"));
  const std::string effort = store::TrimmedSetting(settings, "agy_effort");
  // The match is exact: "High" or "max" leaves Effort empty, and no "--effort" is passed. "none"
  // is a level of its own and is passed on.
  if (effort == "none" || effort == "low" || effort == "medium" || effort == "high") {
    config.Effort = effort;
  }
  config.Model = store::TrimmedSetting(settings, "agy_model");
  config.HasEnabledMCP = has_enabled_mcp;
  for (const store::Mount& m : mounts) {
    if (m.Enabled && m.Exists && !m.Path.empty()) config.AddDirs.push_back(m.Path);
  }
  // std::unique drops only neighbouring repeats, so the sort has to come first. It also makes the
  // key independent of mount order: "/b", "/a", "/b" become "/a", "/b".
  std::sort(config.AddDirs.begin(), config.AddDirs.end());
  config.AddDirs.erase(std::unique(config.AddDirs.begin(), config.AddDirs.end()),
                       config.AddDirs.end());
  return config;
}

// Flag and value are separate elements, so a folder name with blanks needs no quoting.
std::vector<std::string> agyWorkerArgs(const AgyWorkerConfig& config) {
  std::vector<std::string> args = {config.Bin,        "--input-format", "stream-json",
                                   "--output-format", "stream-json",    "--disable-slash-commands"};
  if (config.HasEnabledMCP) args.push_back("--dangerously-skip-permissions");
  if (!config.Effort.empty()) {
    args.push_back("--effort");
    args.push_back(config.Effort);
  }
  if (!config.Model.empty()) {
    args.push_back("--model");
    args.push_back(config.Model);
  }
  for (const std::string& dir : config.AddDirs) {
    args.push_back("--add-dir");
    args.push_back(dir);
  }
  return args;
}

// JSON escapes line feeds inside strings, so a prompt of several lines still travels as one line.
std::string agyTurnLine(std::string_view prompt) {
  base::Json line = {{"event", "user"}, {"message", {{"content", std::string(prompt)}}}};
  return base::Dump(line) + "\n";
}

// Decides whether startLocked tries again without the effort. Both parts must be present: "unknown
// flag: --effort" matches, "unknown flag: --model" does not, and neither does the empty output of
// a start that timed out.
bool isEffortUnsupportedError(std::string_view tool_output) {
  const std::string lower = base::ToLower(tool_output);
  auto has = [&lower](std::string_view part) { return lower.find(part) != std::string::npos; };
  return has("--effort") &&
         (has("not supported") || has("invalid model selection") || has("unknown flag"));
}

std::string friendlyAgyStepLabel(std::string_view step_type) {
  struct Row {
    std::array<std::string_view, 5> types;
    std::string_view label;
  };
  static constexpr std::array<Row, 4> kRows = {{
      {{"list_dir", "read_file", "view_file", "grep_search", "find_by_name"},
       "正在检索本地挂载资料…"},
      {{"search_web", "read_url_content"}, "正在联网查询参考信息…"},
      {{"run_command"}, "正在执行本地诊断命令…"},
      {{"call_mcp_tool", "read_resource", "list_resources"}, "正在调用外部 MCP 应用查询实时数据…"},
  }};
  const std::string key = base::ToLower(base::TrimSpace(step_type));
  if (key.empty()) return "模型正在推理…";
  for (const Row& row : kRows) {
    for (std::string_view type : row.types) {
      // Rows with fewer than five types are filled up with empty views, which must not count as a
      // match.
      if (!type.empty() && type == key) return std::string(row.label);
    }
  }
  // An unknown type is shown as received, not in the lower-cased form used for the lookup.
  return "正在执行步骤：" + std::string(step_type) + "…";
}

// An object with an unknown event name still gives an event, of Kind::Other, which the worker's
// loops pass over. Event names are compared exactly, so "Init" is also Other.
std::optional<AgyEvent> parseAgyLine(std::string_view line) {
  std::optional<base::Json> value = base::TryParse(line);
  if (!value || !value->is_object()) return std::nullopt;
  AgyEvent event;
  const std::string name = textMember(*value, "event");
  if (name == "init") {
    event.kind = AgyEvent::Kind::Init;
  } else if (name == "step_update") {
    event.kind = AgyEvent::Kind::StepUpdate;
    if (const base::Json* step = objectMember(*value, "step_update")) {
      event.has_step = true;
      event.state = textMember(*step, "state");
      event.step_type = textMember(*step, "step_type");
      event.text_delta = textMember(*step, "text_delta");
    }
  } else if (name == "result") {
    event.kind = AgyEvent::Kind::Result;
    // Without this object the event is still a Result: it ends the turn, and readTurnLocked falls
    // back on the text collected from the deltas.
    if (const base::Json* result = objectMember(*value, "result")) {
      event.has_result = true;
      event.status = textMember(*result, "status");
      event.response = textMember(*result, "response");
      event.error = textMember(*result, "error");
    }
  }
  return event;
}

}  // namespace orvi::ai
