// A stand-in for an MCP server over standard input and output: one JSON-RPC
// message per line each way. How it behaves is told by ORVI_FAKE_MCP_*
// variables, see README.md. Every output line is written on its own.

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

std::optional<std::string> setting(const std::string& name) {
  if (const char* v = std::getenv(("ORVI_FAKE_MCP_" + name).c_str())) return std::string(v);
  return std::nullopt;
}

// The fallback stands in for an unset variable, not for an empty one. answer() uses the
// difference: an empty SERVER_NAME leaves the name out of serverInfo.
std::string text(const std::string& name, const std::string& fallback = "") {
  return setting(name).value_or(fallback);
}

// Here an empty value counts as unset. Text without leading digits gives 0 and not the fallback.
long number(const std::string& name, long fallback = 0) {
  auto v = setting(name);
  return v && !v->empty() ? std::strtol(v->c_str(), nullptr, 10) : fallback;
}

// Unset, empty and "0" mean off. Other values mean on, even "false".
bool flag(const std::string& name) {
  auto v = setting(name);
  return v && !v->empty() && *v != "0";
}

// nanosleep writes the time left back into ts, so a signal does not shorten the pause. For 1500
// ms, ts starts as 1 s and 500,000,000 ns.
void sleepMs(long ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Goes on after a partial write, as a pipe can take less than it is offered.
void writeFd(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(141);  // the reader has gone
    done += static_cast<std::size_t>(n);
  }
}

void emit(const std::string& line) {
  writeFd(STDOUT_FILENO, line + "\n");
}

// One JSON line appended to the record file in one write.
void record(const Json& entry) {
  const char* path = std::getenv("ORVI_FAKE_MCP_RECORD");
  if (path == nullptr || *path == '\0') return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string data = entry.dump() + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, data.data(), data.size());
  ::close(fd);
}

// Keeps what follows the first newline in pending, so the caller must pass the same string each
// time. With input "a\nb" and then the end, the calls give "a", "b" and nullopt.
std::optional<std::string> readLine(std::string& pending) {
  for (;;) {
    std::size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    char buf[65536];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      pending.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (pending.empty()) return std::nullopt;
      // Hands out an unfinished last line once and empties pending, so the next call can report
      // the end.
      return std::exchange(pending, "");
    }
  }
}

// Lines a real server may print before its reply; none of them answers.
void noise(const Json& id) {
  emit("fake-mcp: starting up (a log line, not JSON)");
  emit(
      Json{{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}}}}
          .dump());
  // A request from the server's side: it has an id, but its method shows that it is no reply.
  emit(Json{{"jsonrpc", "2.0"}, {"id", 99}, {"method", "roots/list"}}.dump());
  // Has the right id but as a string, "1" for 1, so a client that compares ids loosely would take
  // the bogus result.
  emit(Json{{"jsonrpc", "2.0"}, {"id", id.dump()}, {"result", {{"bogus", true}}}}.dump());
  emit("[1, 2, 3]");
  emit("   ");
}

// Pages count from 0. With PAGES=3 the replies hold tool-0 and cursor-1, tool-1 and cursor-2, then
// tool-2 without a cursor.
Json toolsPage(long page, long pages) {
  Json result = {{"tools", Json::array()}};
  if (!flag("NO_TOOLS")) {
    if (pages <= 1) {
      result["tools"] = Json::array({{{"name", "echo"},
                                      {"description", "Echoes its arguments"},
                                      {"inputSchema", {{"type", "object"}}}},
                                     {{"name", "fail"}, {"inputSchema", {{"type", "object"}}}}});
    } else {
      result["tools"].push_back({{"name", "tool-" + std::to_string(page)}});
    }
  }
  // Put on every page, the last one included: a client that takes blanks for a real cursor would
  // go on asking.
  if (flag("BLANK_CURSOR")) {
    result["nextCursor"] = "   ";
  } else if (page + 1 < pages) {
    result["nextCursor"] = "cursor-" + std::to_string(page + 1);
  }
  return result;
}

Json content(const std::string& type, const std::string& body) {
  if (type == "image") return {{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}};
  return {{"type", "text"}, {"text", body}};
}

// The result of tools/call, or std::nullopt for an unknown tool.
std::optional<Json> callResult(const std::string& tool, const Json& arguments) {
  // The tools picture, mixed and big below can be called although toolsPage() does not list them.
  if (tool == "echo") return Json{{"content", Json::array({content("text", arguments.dump())})}};
  if (tool == "fail") {
    return Json{{"isError", true}, {"content", Json::array({content("text", "the tool failed")})}};
  }
  if (tool == "picture") return Json{{"content", Json::array({content("image", "")})}};
  // Puts an image and a blank text around "a" and "b", to show how a client joins the items.
  if (tool == "mixed") {
    return Json{{"content", Json::array({content("image", ""), content("text", "a"),
                                         content("text", "   "), content("text", "b")})}};
  }
  if (tool == "big") {
    // An odd length of ASCII before two-byte characters puts byte 16,000
    // inside a character.
    std::string big = "a";
    while (big.size() < 20000) big += "\xc3\xa9";
    // The text is 20,001 bytes long: one "a" and 10,000 two-byte characters. Each of these starts
    // at an odd offset, so the one at 15,999 also covers offset 16,000.
    return Json{{"content", Json::array({content("text", big)})}};
  }
  return std::nullopt;
}

// The envelope stays valid; just the field that belongs to the method holds a string in place of
// an object or list.
Json wrongTyped(const std::string& method) {
  if (method == "initialize") return {{"serverInfo", "not an object"}};
  if (method == "tools/list") return {{"tools", "not a list"}};
  return {{"content", "not a list"}};
}

// ERROR and WRONG_TYPE each name one method and come before the normal answers, ERROR first. The
// caller owns page, which has to last for the whole run.
Json answer(const std::string& method, const Json& params, long& page) {
  if (text("ERROR") == method) {
    return {{"error", {{"code", -32600}, {"message", "bad request"}}}};
  }
  if (text("WRONG_TYPE") == method) return {{"result", wrongTyped(method)}};
  if (method == "initialize") {
    Json info = Json::object();
    if (text("SERVER_NAME", "fake-mcp") != "") info["name"] = text("SERVER_NAME", "fake-mcp");
    if (text("SERVER_VERSION", "1.2") != "") info["version"] = text("SERVER_VERSION", "1.2");
    return {{"result",
             {{"protocolVersion", "2025-03-26"},
              {"capabilities", {{"tools", Json::object()}}},
              {"serverInfo", info},
              {"instructions", text("INSTRUCTIONS", "  Use the echo tool.  ")}}}};
  }
  // The page follows from the number of earlier listings, not from the cursor sent. A second full
  // listing by the same process therefore does not start again at page 0.
  if (method == "tools/list") return {{"result", toolsPage(page++, number("PAGES", 1))}};
  if (method == "tools/call") {
    const std::string tool = params.value("name", "");
    if (auto result = callResult(tool, params.value("arguments", Json()))) {
      return {{"result", *result}};
    }
    return {{"error", {{"code", -32602}, {"message", "unknown tool " + tool}}}};
  }
  return {{"error", {{"code", -32601}, {"message", "no such method"}}}};
}

}  // namespace

int main(int argc, char** argv) {
  {
    Json env = Json::array();
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    // Written before any early exit, so that failed starts can be counted too.
    record({{"event", "start"},
            {"argv", std::vector<std::string>(argv + 1, argv + argc)},
            {"env", env},
            {"pid", static_cast<long>(::getpid())}});
  }
  if (auto err = setting("STDERR")) writeFd(STDERR_FILENO, *err + "\n");

  bool exit_early = flag("EXIT_EARLY");
  if (auto once = setting("FAIL_ONCE"); once && !once->empty()) {
    // The file marks that one start has failed. O_EXCL lets just the process that creates it take
    // this branch; later starts find the file and run normally.
    int fd = ::open(once->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      exit_early = true;
    }
  }
  if (exit_early) return static_cast<int>(number("EXIT", 1));

  std::string pending;
  long page = 0;
  while (auto line = readLine(pending)) {
    // Recorded before parsing, so broken lines and notifications show up as well.
    record({{"event", "line"}, {"text", *line}});
    Json msg = Json::parse(*line, nullptr, false);
    if (!msg.is_object() || !msg.contains("method")) continue;
    const std::string method = msg.value("method", "");
    // Tested before the id, so a notification can end the server too. The request gets no reply.
    if (text("EXIT_ON") == method) return 0;
    if (!msg.contains("id")) continue;  // a notification
    // There is one thread, so later requests wait behind this pause as well.
    sleepMs(number("SLEEP_MS"));
    const Json id = msg["id"];
    if (flag("NOISE")) noise(id);
    // With STRING_IDS the id 7 comes back as "7".
    Json reply = {{"jsonrpc", "2.0"}, {"id", flag("STRING_IDS") ? Json(id.dump()) : id}};
    const Json body = answer(method, msg.value("params", Json::object()), page);
    for (auto it = body.begin(); it != body.end(); ++it) reply[it.key()] = it.value();
    emit(reply.dump());
  }
  return 0;
}
