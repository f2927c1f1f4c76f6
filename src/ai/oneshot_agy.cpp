/*
 * Runs the agy program for one prompt and turns its output lines into a CommandResponse, reporting
 * progress on the way. callAgyCLIOnce builds the arguments and lets RunToolStream feed each line
 * to a callback, which gathers the raw lines, the streamed reply and the final result. Once the
 * run has ended, failures become AgyError; otherwise the reply is sought in the result, then the
 * streamed text, then the raw lines. callAgyCLI wraps this and runs a second time without the
 * effort setting when the tool rejects it.
 */
#include "ai/oneshot_agy.h"

#include <set>
#include <sys/stat.h>

#include "ai/action_schema.h"
#include "ai/agy_protocol.h"
#include "ai/reply_decode.h"
#include "ai/tool_stream.h"
#include "base/text.h"
#include "mcpclient/tool_launch.h"

namespace orvi::ai {
namespace {

// Reports of "delta" come at most this often, but for the closing piece.
constexpr std::chrono::milliseconds kDeltaInterval{35};

// At most this much of a failure's detail reaches the message.
constexpr std::size_t kMaxFailureDetail = 280;

bool isFolder(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts; a path that cannot be examined does
  // not.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isEffortLevel(const std::string& e) {
  return e == "none" || e == "low" || e == "medium" || e == "high";
}

std::vector<std::string> oneShotArgs(const std::string& bin, const std::string& schema,
                                     const AgyRunRequest& request) {
  std::vector<std::string> argv = {
      bin, "--output-format", "stream-json", "--json-schema", schema, "--disable-slash-commands"};
  if (request.skip_permissions) argv.push_back("--dangerously-skip-permissions");
  const std::string effort = store::TrimmedSetting(request.settings, "agy_effort");
  // A level outside the four exact lower-case words is left out, and the tool runs without the
  // flag.
  if (isEffortLevel(effort)) argv.insert(argv.end(), {"--effort", effort});
  const std::string model = store::TrimmedSetting(request.settings, "agy_model");
  if (!model.empty()) argv.insert(argv.end(), {"--model", model});
  // Shared by both loops, so a folder that is a mount and also an extra folder is passed once.
  // Paths are compared as text.
  std::set<std::string> seen;
  // Mounts as stored (their Exists was found when they were read); extra
  // folders are tested here.
  for (const store::Mount& m : request.mounts) {
    // The insert stands last on purpose: a disabled or absent mount is skipped before it is marked
    // as seen, so the same path can still come in through `extra_dirs`.
    if (!m.Enabled || !m.Exists || m.Path.empty() || !seen.insert(m.Path).second) continue;
    argv.insert(argv.end(), {"--add-dir", m.Path});
  }
  for (const std::string& d : request.extra_dirs) {
    if (d.empty() || seen.contains(d) || !isFolder(d)) continue;
    seen.insert(d);
    argv.insert(argv.end(), {"--add-dir", d});
  }
  argv.insert(argv.end(), {"-p", request.prompt});
  return argv;
}

// Blank text and a format error both give std::nullopt, which lets the caller go on to its next
// source; other exceptions pass through.
std::optional<CommandResponse> tryUnwrap(const std::string& text) {
  if (base::TrimSpace(text).empty()) return std::nullopt;
  try {
    return unwrapReply(text);
  } catch (const ReplyFormatError&) {
    return std::nullopt;
  }
}

}  // namespace

CommandResponse callAgyCLIOnce(const AgyRunRequest& request) {
  const std::string& prompt = request.prompt;
  const std::string bin =
      mcpclient::resolveAgyBin(store::TrimmedSetting(request.settings, "agy_bin"));
  const std::string schema = ensureSchemaFile();
  auto report = [&](const std::string& kind, const std::string& text) {
    if (request.on_step) request.on_step(kind, text);
  };

  ToolStreamRequest stream;
  stream.argv = oneShotArgs(bin, schema, request);
  stream.env = expandedEnv();
  // A fixed point on the steady clock, unmoved by wall clock changes. It is compared again after
  // the run to recognise a timeout.
  stream.deadline = base::SteadyClock::now() + request.limits.time_limit;
  stream.output_grace = request.limits.output_grace;
  stream.max_line = request.limits.max_line;
  stream.max_output = request.limits.max_output;
  report("thinking", "正在唤醒本地 agy 引擎…");
  // Checked before the program is started, in bytes: a Chinese character counts as three in UTF-8.
  if (prompt.size() > kMaxPromptArgBytes) {
    throw AgyError("无法启动 agy CLI: 指令内容过长（" + std::to_string(prompt.size()) +
                   " 字节），超出单个命令行参数的上限");
  }

  std::string raw, streamed, last_delta, error_text, response;
  std::optional<base::SteadyClock::time_point> last_delta_at;
  auto onLine = [&](const std::string& line_in) {
    std::string line = base::TrimSpace(line_in);
    if (line.empty()) return;
    // Lines are kept before they are parsed, so plain text the parser rejects can still serve as
    // failure detail or as the last source of the reply.
    raw += line;
    raw += '\n';
    std::optional<AgyEvent> ev = parseAgyLine(line);
    if (!ev) return;
    switch (ev->kind) {
      case AgyEvent::Kind::Init:
        report("thinking", "引擎已就绪，正在载入上下文与记忆…");
        break;
      case AgyEvent::Kind::StepUpdate: {
        if (!ev->has_step) break;
        if (ev->step_type == "user_input") {
          report("thinking", "上下文已载入，模型正在思考…");
        } else if (ev->step_type == "agent_response") {
          if (ev->text_delta.empty()) break;
          streamed += ev->text_delta;
          const auto now = base::SteadyClock::now();
          // With reports wanted at 0, 20 and 40 ms, the one at 20 is held back. Nothing is lost,
          // since the text is decoded from all pieces so far, and a "DONE" piece skips the wait.
          if (last_delta_at && now - *last_delta_at < kDeltaInterval && ev->state != "DONE") break;
          std::string text = extractPartialReplyJSON(streamed);
          // An empty or unchanged text is not reported and does not restart the interval.
          if (text.empty() || text == last_delta) break;
          last_delta_at = now;
          last_delta = text;
          if (!base::TrimSpace(text).empty()) report("delta", text);
        } else if (!ev->step_type.empty() && ev->state == "ACTIVE") {
          report("thinking", friendlyAgyStepLabel(ev->step_type));
        }
        break;
      }
      case AgyEvent::Kind::Result:
        if (!ev->has_result) break;
        if (base::EqualFold(ev->status, "ERROR")) {
          error_text = base::TrimSpace(ev->error);
          if (error_text.empty()) error_text = "agy 返回 ERROR 状态";
        }
        // A later result with a blank response does not erase an earlier one.
        if (!base::TrimSpace(ev->response).empty()) response = ev->response;
        break;
      case AgyEvent::Kind::Other:
        break;
    }
  };

  ToolStreamEnd end;
  try {
    end = RunToolStream(stream, onLine);
  } catch (const base::ProcessError& e) {
    // Pipe failures keep their own text; other process errors are worded as a failed start.
    if (isPipeFailure(e)) throw AgyError(e.what());
    throw AgyError(std::string("无法启动 agy CLI: ") + e.what());
  }

  // Tested before the exit status, because output that broke off is not accepted even from a
  // successful exit.
  if (!end.read_error.empty()) throw AgyError("读取 agy 输出失败：" + end.read_error);
  if (!end.status.Success() || end.timed_out) {
    // A run that failed and is already past the deadline is reported as a timeout too, even if
    // `timed_out` is not set.
    if (end.timed_out || base::SteadyClock::now() >= stream.deadline) {
      throw AgyError("agy CLI 调用超时（>120s），可在设置中切换 DeepSeek/百炼 API 实现秒级响应");
    }
    // The error event is preferred, then stderr, then the raw lines. The message shows at most 280
    // bytes of it, while the second argument carries the whole text.
    std::string detail = error_text;
    if (detail.empty()) detail = base::TrimSpace(end.stderr_text);
    if (detail.empty()) detail = base::TrimSpace(raw);
    throw AgyError("agy CLI 调用失败: " + base::TruncateBytes(detail, kMaxFailureDetail) + " (" +
                       end.status.Describe() + ")",
                   detail);
  }
  // After a successful exit, a reported error is fatal only if no response came with it.
  if (!error_text.empty() && response.empty()) {
    throw AgyError("agy 返回错误: " + error_text, error_text);
  }
  if (auto r = tryUnwrap(response)) return *r;
  if (auto r = tryUnwrap(streamed)) return *r;
  // The last source is unwrapped without a catch, so its ReplyFormatError reaches the caller.
  return unwrapReply(raw);
}

CommandResponse callAgyCLI(const AgyRunRequest& request) {
  try {
    return callAgyCLIOnce(request);
  } catch (const AgyError& e) {
    // Without an effort setting a second run would get the same arguments, so the error is passed
    // on unchanged.
    if (store::TrimmedSetting(request.settings, "agy_effort").empty() ||
        !isEffortUnsupportedError(e.tool_output())) {
      throw;
    }
  }
  // The change is made on a copy, leaving the caller's request as it was. The second run gets a
  // fresh deadline, and its failure is final.
  AgyRunRequest without_effort = request;
  without_effort.settings["agy_effort"] = "";
  return callAgyCLIOnce(without_effort);
}

}  // namespace orvi::ai
