// A stand-in for the outside Feishu/Lark MCP server "lark-mcp": its "login"
// subcommand prints a sign-in address and ends once the owner has signed in
// (here: once the file ORVI_FAKE_LARK_WAIT_FILE exists), "logout" ends at
// once, and "mcp" is an MCP server over standard input and output (the fake
// MCP server beside this program, started in its place). How it behaves is
// told by ORVI_FAKE_LARK_* variables, see README.md.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

std::optional<std::string> setting(const std::string& name) {
  if (const char* v = std::getenv(("ORVI_FAKE_LARK_" + name).c_str())) return std::string(v);
  return std::nullopt;
}

void sleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void emit(const std::string& line) {
  const std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(141);
    done += static_cast<std::size_t>(n);
  }
}

void record(const Json& entry) {
  const std::optional<std::string> path = setting("RECORD");
  if (!path || path->empty()) return;
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string data = entry.dump() + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, data.data(), data.size());
  ::close(fd);
}

std::string valueAfter(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return "";
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

int login(const std::vector<std::string>& args) {
  for (std::string lines = setting("LINES").value_or(""); !lines.empty();) {
    const std::size_t nl = lines.find('\n');
    emit(lines.substr(0, nl));
    lines = nl == std::string::npos ? "" : lines.substr(nl + 1);
  }
  if (auto n = setting("LONG_LINE")) emit(std::string(std::strtoul(n->c_str(), nullptr, 10), 'x'));
  const std::string port = valueAfter(args, "-p");
  if (!setting("NO_HINT")) emit("Listening for the OAuth callback on port " + port);
  const bool lark = valueAfter(args, "-d").find("larksuite") != std::string::npos;
  emit(std::string("Open \"https://") + (lark ? "accounts.larksuite.com" : "open.feishu.cn") +
       "/open-apis/authen/v1/authorize?app_id=" + valueAfter(args, "-a") +
       "&redirect_uri=http%3A%2F%2Flocalhost%3A" + port + "%2Fcallback\" in your browser");
  if (setting("GRANDCHILD")) {
    // Something the login started that keeps the output (and the port) held,
    // as node does under npx.
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    record({{"event", "grandchild"}, {"pid", static_cast<long>(child)}});
  }
  if (auto wait = setting("WAIT_FILE")) {
    while (!exists(*wait)) sleepMs(20);
  }
  return static_cast<int>(std::strtol(setting("EXIT").value_or("0").c_str(), nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  record({{"event", "start"},
          {"argv", args},
          {"pid", static_cast<long>(::getpid())},
          {"pgid", static_cast<long>(::getpgrp())}});
  const std::string sub = args.empty() ? "" : args[0];
  if (sub == "login") return login(args);
  if (sub == "logout") return 0;
  if (sub == "mcp") {
    const std::string server =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fake-mcp-server")
            .string();
    std::vector<char*> exec_args = {const_cast<char*>(server.c_str())};
    for (int i = 1; i < argc; ++i) exec_args.push_back(argv[i]);
    exec_args.push_back(nullptr);
    ::execv(server.c_str(), exec_args.data());
    return 127;
  }
  emit("unknown command " + sub);
  return 2;
}
