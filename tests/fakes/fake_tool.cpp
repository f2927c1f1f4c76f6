// A stand-in for the local agent tools (agy, claude, codex, kimi, dsh). Which
// tool it plays is fixed at build time (ORVI_FAKE_TOOL); how it behaves is
// told by ORVI_FAKE_* variables, see README.md. Every output line is written
// and flushed on its own, as the real tools stream them.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef ORVI_FAKE_TOOL
#error "ORVI_FAKE_TOOL names the tool this fake plays"
#endif

namespace {

using Json = nlohmann::ordered_json;

const std::string kTool = ORVI_FAKE_TOOL;

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// ORVI_FAKE_<TOOL>_<NAME>, else ORVI_FAKE_<NAME>: the first lets one fake of
// several started together behave differently.
std::optional<std::string> setting(const std::string& name) {
  for (const std::string& var : {"ORVI_FAKE_" + upper(kTool) + "_" + name, "ORVI_FAKE_" + name}) {
    if (const char* v = std::getenv(var.c_str())) return std::string(v);
  }
  return std::nullopt;
}

std::string text(const std::string& name, const std::string& fallback = "") {
  return setting(name).value_or(fallback);
}

long number(const std::string& name, long fallback = 0) {
  auto v = setting(name);
  if (!v || v->empty()) return fallback;
  return std::strtol(v->c_str(), nullptr, 10);
}

bool flag(const std::string& name) {
  auto v = setting(name);
  return v && !v->empty() && *v != "0";
}

void sleepMs(long ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void writeFd(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(141);  // the reader has gone: end as SIGPIPE would
    done += static_cast<std::size_t>(n);
  }
}

bool first_line = true;

// One output line, flushed at once (write(2) is unbuffered).
void emit(const std::string& line) {
  if (!first_line) sleepMs(number("LINE_DELAY_MS"));
  first_line = false;
  writeFd(STDOUT_FILENO, line + "\n");
}

void emit(const Json& value) {
  emit(value.dump());
}

// Appends one JSON line to the record file, in one write so that the lines
// of fakes running at the same time do not mix.
void record(Json entry) {
  const char* path = std::getenv("ORVI_FAKE_RECORD");
  if (path == nullptr || *path == '\0') return;
  Json line = {{"event", entry["event"]}, {"tool", kTool}, {"pid", static_cast<long>(::getpid())}};
  for (auto& [key, value] : entry.items()) {
    if (key != "event") line[key] = value;
  }
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string data = line.dump() + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, data.data(), data.size());
  ::close(fd);
}

std::vector<int> openFds() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

std::string readAll(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return data;
    }
  }
}

std::optional<std::string> readLine(int fd, std::string& pending) {
  for (;;) {
    std::size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      pending.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (pending.empty()) return std::nullopt;
      std::string line = std::move(pending);
      pending.clear();
      return line;
    }
  }
}

std::string argAfter(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return "";
}

bool hasArg(const std::vector<std::string>& args, const std::string& name) {
  for (const auto& a : args) {
    if (a == name) return true;
  }
  return false;
}

std::string defaultReply(int turn) {
  std::string reply = kTool + " fake reply";
  if (turn > 0) reply += " " + std::to_string(turn);
  return Json{{"reply", reply}, {"actions", Json::array()}}.dump();
}

// The reply cut into ORVI_FAKE_PIECES parts, never inside a UTF-8 sequence.
std::vector<std::string> pieces(const std::string& reply) {
  long count = std::max(1L, number("PIECES", 2));
  std::vector<std::string> out;
  std::size_t size = reply.size() / static_cast<std::size_t>(count) + 1;
  std::size_t pos = 0;
  while (pos < reply.size()) {
    std::size_t end = std::min(reply.size(), pos + size);
    while (end < reply.size() && (static_cast<unsigned char>(reply[end]) & 0xC0) == 0x80) ++end;
    out.push_back(reply.substr(pos, end - pos));
    pos = end;
  }
  if (out.empty()) out.push_back("");
  return out;
}

// The lines of a text ("\n" apart); an empty text is one empty line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

void emitPlain(const std::string& reply) {
  std::size_t pos = 0;
  while (pos <= reply.size()) {
    std::size_t nl = reply.find('\n', pos);
    if (nl == std::string::npos) nl = reply.size();
    emit(reply.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// ---- agy --------------------------------------------------------------------

Json agyStep(const std::string& state, const std::string& type, const std::string& delta) {
  return {{"event", "step_update"},
          {"step_update", {{"state", state}, {"step_type", type}, {"text_delta", delta}}}};
}

Json agyError(const std::string& error) {
  return {{"event", "result"},
          {"result", {{"status", "ERROR"}, {"response", ""}, {"error", error}}}};
}

// The lines of one answer of the agy worker or one-shot run, in order.
std::vector<std::string> agyAnswerLines(int turn) {
  std::vector<std::string> lines;
  if (auto raw = setting("TURN_LINES")) {
    for (std::string& l : splitLines(*raw)) lines.push_back(std::move(l));
  }
  if (auto error = setting("ERROR")) {
    lines.push_back(agyError(*error).dump());
    return lines;
  }
  const std::string reply = text("REPLY", defaultReply(turn));
  if (flag("PLAIN")) {
    for (std::string& l : splitLines(reply)) lines.push_back(std::move(l));
    return lines;
  }
  lines.push_back(agyStep("ACTIVE", "user_input", "").dump());
  if (auto tool = setting("TOOL_CALL")) {
    lines.push_back(agyStep("ACTIVE", *tool, "").dump());
    lines.push_back(agyStep("DONE", *tool, "").dump());
  }
  std::vector<std::string> parts = pieces(reply);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    lines.push_back(
        agyStep(i + 1 == parts.size() ? "DONE" : "ACTIVE", "agent_response", parts[i]).dump());
  }
  if (auto result = setting("RESULT_LINE")) {
    lines.push_back(*result);
  } else {
    lines.push_back(Json{
        {"event", "result"},
        {"result",
         {{"status", "SUCCESS"}, {"response", flag("NO_RESPONSE") ? "" : reply}, {"error", ""}}}}
                        .dump());
  }
  return lines;
}

// With ORVI_FAKE_GATE set, waits until the file it names exists: a test
// holds a turn in the middle for as long as it needs.
void waitAtGate() {
  const std::string gate = text("GATE");
  if (gate.empty()) return;
  while (::access(gate.c_str(), F_OK) != 0) sleepMs(5);
}

void agyAnswer(int turn) {
  const std::vector<std::string> lines = agyAnswerLines(turn);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    emit(lines[i]);
    if (i == 0) waitAtGate();
  }
}

// Whether this turn is the one ORVI_FAKE_DIE_ON_TURN names, and (with
// ORVI_FAKE_DIE_ONCE) whether this fake is the first to get there.
bool dieOnThisTurn(int turn) {
  long die_on = number("DIE_ON_TURN");
  if (die_on <= 0 || turn != die_on) return false;
  auto once = setting("DIE_ONCE");
  if (!once || once->empty()) return true;
  int fd = ::open(once->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int agyWorker() {
  if (auto raw = setting("PRE_INIT_LINES")) {
    for (const std::string& l : splitLines(*raw)) emit(l);
  }
  emit(Json{{"event", "init"}});
  if (long flood = number("FLOOD_LINES"); flood > 0) {
    for (long i = 0; i < flood; ++i) emit(Json{{"event", "noise"}, {"n", i}});
    record({{"event", "flood"}, {"lines", flood}});
  }
  std::string pending;
  int turn = 0;
  while (auto line = readLine(STDIN_FILENO, pending)) {
    Json msg = Json::parse(*line, nullptr, false);
    if (!msg.is_object() || msg.value("event", "") != "user") continue;
    ++turn;
    std::string content;
    if (msg.contains("message") && msg["message"].is_object()) {
      content = msg["message"].value("content", "");
    }
    record({{"event", "turn"}, {"turn", turn}, {"content", content}});
    if (dieOnThisTurn(turn)) {
      // A crash in the middle of the answer: its first lines, then the end.
      std::vector<std::string> lines = agyAnswerLines(turn);
      long shown = std::min<long>(number("DIE_AFTER_LINES"), static_cast<long>(lines.size()));
      for (long i = 0; i < shown; ++i) emit(lines[static_cast<std::size_t>(i)]);
      return static_cast<int>(number("EXIT", 1));
    }
    if (turn == number("HANG_ON_TURN")) {
      emit(agyStep("ACTIVE", "user_input", ""));
      sleepMs(10 * 60 * 1000);  // until it is killed
      return static_cast<int>(number("EXIT"));
    }
    agyAnswer(turn);
  }
  return static_cast<int>(number("EXIT"));
}

int agyMcp(const std::vector<std::string>& args) {
  int code = static_cast<int>(number("EXIT"));
  if (code != 0) {
    emit(text("ERROR", "mcp " + (args.size() > 1 ? args[1] : "") + " failed"));
    return code;
  }
  emit("ok: mcp " + (args.size() > 1 ? args[1] : ""));
  return 0;
}

// ---- the other tools -----------------------------------------------------------

void claudeAnswer(const std::string& reply) {
  emit(Json{{"type", "system"}, {"subtype", "init"}});
  if (auto tool = setting("TOOL_CALL")) {
    emit(Json{
        {"type", "assistant"},
        {"message",
         {{"content",
           Json::array({{{"type", "tool_use"}, {"name", *tool}, {"input", Json::object()}}})}}}});
  }
  for (const std::string& part : pieces(reply)) {
    emit(Json{
        {"type", "stream_event"},
        {"event",
         {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", part}}}}}});
  }
  emit(Json{{"type", "assistant"},
            {"message", {{"content", Json::array({{{"type", "text"}, {"text", reply}}})}}}});
  emit(Json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", reply}});
}

void codexAnswer(const std::string& reply, const std::vector<std::string>& args) {
  emit(Json{{"type", "thread.started"}});
  if (auto tool = setting("TOOL_CALL")) {
    emit(Json{{"type", "item.completed"}, {"item", {{"type", "mcp_tool_call"}, {"tool", *tool}}}});
  }
  emit(Json{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", reply}}}});
  emit(Json{{"type", "turn.completed"}});
  std::string out_file = argAfter(args, "-o");
  if (!out_file.empty()) {
    int fd = ::open(out_file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) {
      writeFd(fd, text("OUT_FILE_TEXT", reply));
      ::close(fd);
    }
  }
}

// kimi and dsh speak the same lines.
void chatAnswer(const std::string& reply) {
  if (auto tool = setting("TOOL_CALL")) {
    emit(Json{{"role", "assistant"},
              {"content", Json::array({{{"type", "tool_call"}, {"name", *tool}}})}});
  }
  for (const std::string& part : pieces(reply)) emit(Json{{"type", "delta"}, {"text", part}});
  emit(Json{{"role", "assistant"}, {"content", reply}});
}

// The error line in the tool's own shape.
Json errorLine(const std::string& error) {
  if (kTool == "agy") return agyError(error);
  if (kTool == "claude") {
    return {{"type", "result"}, {"subtype", "error"}, {"is_error", true}, {"result", error}};
  }
  if (kTool == "codex") return {{"type", "error"}, {"message", error}};
  return {{"error", error}};
}

std::string fileText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string data = readAll(fd);
  ::close(fd);
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  {
    char cwd[4096];
    Json env = Json::array();
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    Json start = {{"event", "start"},
                  {"argv", args},
                  {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""},
                  {"env", env},
                  {"fds", openFds()}};
    if (kTool == "claude") {
      std::string config = argAfter(args, "--mcp-config");
      if (!config.empty()) start["mcp_config"] = fileText(config);
    }
    record(start);
  }

  sleepMs(number("SLEEP_MS"));
  if (long hold = number("HOLD_OUTPUT_MS"); hold > 0) {
    // Something the tool started that keeps its output open after it ends.
    const bool detached = flag("HOLD_OUTPUT_DETACHED");
    pid_t pid = ::fork();
    if (pid == 0) {
      // Out of the tool's process group, so that killing the group leaves it.
      if (detached) ::setpgid(0, 0);
      sleepMs(hold);
      ::_exit(0);
    }
    // The parent moves it too, before anyone hears of it: the child may not
    // have run yet when the group is killed.
    if (pid > 0 && detached) ::setpgid(pid, pid);
    if (pid > 0) record({{"event", "grandchild"}, {"child", static_cast<long>(pid)}});
  }
  if (auto err = setting("STDERR")) writeFd(STDERR_FILENO, *err + "\n");

  if (args.size() == 1 && args[0] == "--version") {
    emitPlain(text("VERSION", kTool + " 1.0.0 (fake)"));
    return static_cast<int>(number("EXIT"));
  }
  if (auto reject = setting("REJECT_FLAG"); reject && hasArg(args, *reject)) {
    writeFd(STDERR_FILENO, "error: unknown flag: " + *reject + "\n");
    return 2;
  }
  if (kTool == "agy" && !args.empty() && args[0] == "mcp") return agyMcp(args);
  if (flag("EXIT_EARLY")) {
    if (auto error = setting("ERROR")) emit(errorLine(*error));
    return static_cast<int>(number("EXIT", 1));
  }
  if (kTool == "agy" && argAfter(args, "--input-format") == "stream-json") return agyWorker();

  const bool prompt_on_stdin = kTool != "agy";
  if (prompt_on_stdin) record({{"event", "stdin"}, {"text", readAll(STDIN_FILENO)}});
  if (long raw = number("RAW_BYTES"); raw > 0) {
    // A flood of output: RAW_BYTES bytes, a line feed after every
    // RAW_LINE_BYTES of them (none when 0), for as long as someone reads.
    const long line = number("RAW_LINE_BYTES");
    std::string block(64 * 1024, 'x');
    if (line > 0) {
      for (std::size_t i = static_cast<std::size_t>(line); i < block.size(); i += line + 1) {
        block[i] = '\n';
      }
    }
    for (long sent = 0; sent < raw; sent += static_cast<long>(block.size())) {
      if (::write(STDOUT_FILENO, block.data(), block.size()) <= 0) return 1;
    }
  }

  if (kTool == "agy") {
    emit(Json{{"event", "init"}});
    agyAnswer(0);
  } else if (auto error = setting("ERROR")) {
    emit(errorLine(*error));
  } else if (flag("PLAIN")) {
    emitPlain(text("REPLY", defaultReply(0)));
  } else {
    const std::string reply = text("REPLY", defaultReply(0));
    if (kTool == "claude") claudeAnswer(reply);
    if (kTool == "codex") codexAnswer(reply, args);
    if (kTool == "kimi" || kTool == "dsh") chatAnswer(reply);
  }
  // An error after the answer, as a tool that is not signed in prints its
  // complaint both as the answer and as an error.
  if (auto late = setting("ERROR_AFTER")) emit(errorLine(*late));
  sleepMs(number("LINGER_MS"));  // a tool that stays after its answer
  return static_cast<int>(number("EXIT"));
}
