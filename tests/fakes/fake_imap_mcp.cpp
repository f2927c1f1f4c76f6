// A stand-in for the outside e-mail MCP server "imap-mcp-server" over
// standard input and output: the handshake, the tool list and its four
// account tools. Accounts are kept in a JSON file (ORVI_FAKE_IMAP_STORE,
// default ~/.imap-mcp/accounts.json) without their passwords, so that they
// outlive the process, as each tool call starts a fresh one. How it behaves
// is told by ORVI_FAKE_IMAP_* variables, see README.md.

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// A variable that is set but empty gives an empty string, not nullopt. The *_OUTPUT settings rely
// on this: an empty LIST_OUTPUT makes the tool answer with empty text.
std::optional<std::string> setting(const std::string& name) {
  if (const char* v = std::getenv(("ORVI_FAKE_IMAP_" + name).c_str())) return std::string(v);
  return std::nullopt;
}

// A pipe may take just part of the data, so the loop goes on from the first unwritten byte and
// retries after a signal. Any other failure ends the process, as no reply could get out.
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

// Failures are silent here, so that recording cannot disturb the protocol on standard output. The
// arguments are logged as they came, password included, and the file is created readable by its
// owner alone.
void record(const Json& entry) {
  const std::optional<std::string> path = setting("RECORD");
  if (!path || path->empty()) return;
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string data = entry.dump() + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, data.data(), data.size());
  ::close(fd);
}

std::string storePath() {
  if (auto path = setting("STORE"); path && !path->empty()) return *path;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : ".") + "/.imap-mcp/accounts.json";
}

// A missing file, broken JSON and JSON that is not an array all read as an empty list. Parsing
// with exceptions off gives a discarded value, for which is_array() is false.
Json loadAccounts() {
  std::ifstream in(storePath());
  if (!in) return Json::array();
  std::stringstream text;
  text << in.rdbuf();
  Json accounts = Json::parse(text.str(), nullptr, false);
  return accounts.is_array() ? accounts : Json::array();
}

// Rewrites the whole file. The unnamed stream closes at the end of its statement, so the data has
// left this process's buffer before the tool's reply goes out.
void saveAccounts(const Json& accounts) {
  const std::filesystem::path path = storePath();
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << accounts.dump();
}

// A tool that fails still gives a JSON-RPC result, marked with isError. The key is left out on
// success.
Json textResult(const std::string& text, bool error = false) {
  Json result = {{"content", Json::array({{{"type", "text"}, {"text", text}}})}};
  if (error) result["isError"] = true;
  return result;
}

// Returns null for a tool it does not know, which answer() turns into a JSON-RPC error. FAIL is
// looked at before the store is read, so a failing add leaves no account behind and a failing
// remove deletes none.
Json callTool(const std::string& tool, const Json& args) {
  // A failing tool complains with its arguments, as a careless server
  // might: what we pass on must hide the password.
  if (setting("FAIL").value_or("") == tool) {
    return textResult("IMAP login failed for " + args.dump(), true);
  }
  Json accounts = loadAccounts();
  if (tool == "imap_list_accounts") {
    if (auto out = setting("LIST_OUTPUT")) return textResult(*out);
    // The list is JSON written into a text item, so a client has to parse twice: the reply line,
    // then the text in it.
    return textResult(Json{{"accounts", accounts}}.dump());
  }
  if (tool == "imap_add_account") {
    // Works on a copy, as args is const. Whatever else the client sent is stored unchanged, except
    // that id and createdAt are overwritten below.
    Json account = args;
    account.erase("password");
    account["id"] = "acc-" + std::to_string(accounts.size() + 1);
    account["createdAt"] = "2026-01-02T03:04:05Z";  // beyond what a client keeps
    accounts.push_back(account);
    saveAccounts(accounts);
    // The override comes after the save: a test can garble the reply while the account is stored
    // all the same.
    if (auto out = setting("ADD_OUTPUT")) return textResult(*out);
    return textResult(Json{{"success", true}, {"id", account["id"]}}.dump());
  }
  const std::string id = args.value("accountId", "");
  if (tool == "imap_test_account") {
    if (auto out = setting("TEST_OUTPUT")) return textResult(*out);
    // The store is not asked here, so an id that was never added is reported as connected too.
    return textResult(Json{{"success", true}, {"connected", true}, {"accountId", id}}.dump());
  }
  if (tool == "imap_remove_account") {
    const std::size_t before = accounts.size();
    // Erasing invalidates the iterator, so the loop must be left before ++it. The size then tells
    // whether an account was found; if none was, the file is not rewritten.
    for (auto it = accounts.begin(); it != accounts.end(); ++it) {
      if ((*it).value("id", "") == id) {
        accounts.erase(it);
        break;
      }
    }
    if (accounts.size() == before) return textResult("no account " + id, true);
    saveAccounts(accounts);
    return textResult(Json{{"success", true}}.dump());
  }
  return Json();
}

// Returns an object with one key, "result" or "error", which main() merges into the reply
// envelope.
Json answer(const std::string& method, const Json& params) {
  if (method == "initialize") {
    return {{"result",
             {{"protocolVersion", "2025-03-26"},
              {"capabilities", {{"tools", Json::object()}}},
              {"serverInfo", {{"name", "imap-mcp-server"}, {"version", "9.9.9-fake"}}}}}};
  }
  if (method == "tools/list") {
    Json tools = Json::array();
    // imap_search_emails is listed but callTool() has no branch for it, so calling it gives the
    // "unknown tool" error.
    for (const char* name : {"imap_list_accounts", "imap_add_account", "imap_test_account",
                             "imap_remove_account", "imap_search_emails"}) {
      tools.push_back({{"name", name}, {"inputSchema", {{"type", "object"}}}});
    }
    return {{"result", {{"tools", tools}}}};
  }
  if (method == "tools/call") {
    const std::string tool = params.value("name", "");
    const Json args = params.value("arguments", Json::object());
    const char* read_only = std::getenv("IMAP_MCP_READ_ONLY");
    // Recorded before the call runs, so failing and unknown tools are logged as well. An unset
    // IMAP_MCP_READ_ONLY is logged as null, which keeps it apart from an empty one.
    record({{"event", "call"},
            {"tool", tool},
            {"arguments", args},
            {"readOnly", read_only ? Json(read_only) : Json(nullptr)}});
    Json result = callTool(tool, args);
    if (result.is_null()) return {{"error", {{"code", -32602}, {"message", "unknown tool"}}}};
    return {{"result", result}};
  }
  return {{"error", {{"code", -32601}, {"message", "no such method"}}}};
}

}  // namespace

int main() {
  std::string pending;
  char buf[65536];
  for (;;) {
    std::size_t nl;
    // Handles each complete line before reading again. If one read brings "A\nB", A is answered
    // and B stays in pending until its newline comes.
    while ((nl = pending.find('\n')) != std::string::npos) {
      const Json msg = Json::parse(pending.substr(0, nl), nullptr, false);
      pending.erase(0, nl + 1);
      // Broken JSON and notifications, which have no id, get no reply.
      if (!msg.is_object() || !msg.contains("id") || !msg.contains("method")) continue;
      Json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
      const Json body = answer(msg.value("method", ""), msg.value("params", Json::object()));
      for (auto it = body.begin(); it != body.end(); ++it) reply[it.key()] = it.value();
      emit(reply.dump());
    }
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of input is the normal way to stop; an unfinished last line is dropped.
    if (n <= 0) return 0;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}
