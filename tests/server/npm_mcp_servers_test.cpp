// The MCP-app routes against real MCP servers from npm (pinned in
// package.json, installed by scripts/setup): the reference "everything"
// server over stdio and over its streamable HTTP transport, and the
// filesystem server on a folder of the test's own.

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "mcp_routes_fixture.h"
#include "store/mcp_apps.h"

namespace orvi::server {
namespace {

using namespace std::chrono_literals;

// Throws rather than skips when the package is absent, so an incomplete setup shows up as a
// failing test instead of one that silently did not run.
std::string packageScript(const std::string& package) {
  const char* root = std::getenv("ORVI_TEST_SOURCE_DIR");
  if (root == nullptr) throw std::runtime_error("ORVI_TEST_SOURCE_DIR is not set");
  const std::string path =
      std::string(root) + "/node_modules/@modelcontextprotocol/" + package + "/dist/index.js";
  if (!std::filesystem::exists(path)) {
    throw std::runtime_error(path + " is missing: run scripts/setup");
  }
  return path;
}

// A port nothing listens on just now (the server that takes it may still
// lose a race, which the caller retries).
int freePort() {
  // Binding to port 0 lets the system choose a free port, and getsockname then tells which one.
  // The socket is closed before the number is returned, so the port is free for the server but not
  // reserved.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  // The port comes back in network byte order and has to be converted before it is printed into a
  // URL or variable.
  return ntohs(addr.sin_port);
}

// The everything server over streamable HTTP, running until destroyed.
class EverythingOverHttp {
 public:
  EverythingOverHttp() {
    // A failed start leaves `child_` untouched, so the loop picks a new port and tries again, at
    // most five times.
    for (int attempt = 0; attempt < 5 && !child_.started(); ++attempt) start();
    if (!child_.started()) throw std::runtime_error("the HTTP server did not start");
  }
  ~EverythingOverHttp() {
    // Killing the server closes its output, which ends the reading thread; the stop request covers
    // a read that is still waiting. The thread is joined when `drain_` is destroyed.
    child_.KillGroup();
    drain_.request_stop();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  void start() {
    port_ = freePort();
    // Starts from the current environment, as `node` still has to be found through PATH.
    std::vector<std::string> env = base::CurrentEnv();
    env.push_back("PORT=" + std::to_string(port_));
    // Error output is joined to standard output, so the ready message is seen on whichever of the
    // two it is written. A process group of its own lets KillGroup end the server with its
    // children.
    base::Child child =
        base::Child::Spawn({.argv = {"node", packageScript("server-everything"), "streamableHttp"},
                            .env = env,
                            .out = base::Stdio::Pipe,
                            .err = base::Stdio::Stdout,
                            .group = base::ProcessGroup::New});
    // Held by pointer so that the same reader can move into the thread later, along with any
    // output it has already buffered.
    auto lines = std::make_unique<base::LineReader>(std::move(child.stdout_pipe()));
    std::string line;
    const base::Deadline deadline = base::SteadyClock::now() + 60s;
    // Ends on the ready line, on the 60-second deadline or when the output closes. A server that
    // lost its port and exits is thus noticed without waiting out the minute.
    while (lines->Next(line, deadline) == base::LineReader::Status::Line) {
      if (line.find("listening on port") != std::string::npos) {
        // Only a server that reported its port is kept; this is what makes `started()` true for
        // the constructor's loop.
        child_ = std::move(child);
        // The server logs every request; a closed output would end it.
        drain_ = std::jthread([lines = std::move(lines)](std::stop_token stop) {
          std::string ignored;
          while (lines->Next(ignored, base::kNoDeadline, stop) == base::LineReader::Status::Line) {
          }
        });
        return;
      }
    }
    child.KillGroup();  // it lost the port, or never came up
  }

  int port_ = 0;
  // Declared before `drain_`, so the thread is joined while the child object still exists.
  base::Child child_;
  std::jthread drain_;
};

class NpmMCPServersTest : public MCPRoutesTest {
 protected:
  // Saves an app, then tests, switches off and deletes it through the API;
  // the tools the probe listed.
  std::vector<std::string> roundTrip(const base::Json& app, const std::string& id,
                                     bool probed_on_save) {
    // The steps build on each other: testing, switching and deleting need the id that this save
    // creates, and the final delete leaves an empty registry.
    const base::Json saved = SendJSON("POST", "/api/mcp-apps", app);
    EXPECT_EQ(saved.at("app").at("id"), id);
    // HTTP apps are probed on save and stdio commands are not, so the caller states which of the
    // two it expects.
    EXPECT_EQ(saved.at("probe").is_null(), !probed_on_save);
    if (probed_on_save) {
      EXPECT_EQ(saved.at("probe").at("ok"), true) << saved.at("probe").dump();
    }
    // An explicit test probes both kinds, which is why the tool list is taken from here and not
    // from the save.
    const base::Json tested = SendJSON("POST", "/api/mcp-apps/" + id + "/test");
    EXPECT_EQ(tested.at("probe").at("ok"), true) << tested.at("probe").dump();
    EXPECT_EQ(tested.at("app").at("lastStatus"), "ok");
    std::vector<std::string> tools;
    for (const base::Json& tool : tested.at("app").at("tools")) tools.push_back(tool.at("name"));
    // The stored app must hold as many tools as the reply showed, so the probe's result was saved
    // and not merely returned.
    EXPECT_EQ(store::GetMCPApp(*store_, id)->Tools.size(), tools.size());

    EXPECT_EQ(SendJSON("PATCH", "/api/mcp-apps/" + id + "/toggle", {{"enabled", false}})
                  .at("app")
                  .at("enabled"),
              false);
    // Comparing with an empty array works because this was the only app saved in the test.
    EXPECT_EQ(SendJSON("DELETE", "/api/mcp-apps/" + id).at("mcpApps"), base::Json::array());
    const auto commands = mirrorCommands();
    // Only the last command is compared; the add, enable and disable runs before it are left to
    // the tests with fakes.
    EXPECT_EQ(commands.back(), (std::vector<std::string>{"mcp", "remove", id}));
    return tools;
  }
  static bool has(const std::vector<std::string>& tools, const std::string& name) {
    return std::find(tools.begin(), tools.end(), name) != tools.end();
  }
};

// The argument `stdio` picks the transport in the server's script, and `node` is launched by the
// service itself.
TEST_F(NpmMCPServersTest, TheEverythingServerOverStdio) {
  const std::vector<std::string> tools =
      roundTrip({{"name", "Everything"},
                 {"transport", "stdio"},
                 {"command", "node"},
                 {"args", {packageScript("server-everything"), "stdio"}},
                 {"enabled", true}},
                "everything", false);
  EXPECT_TRUE(has(tools, "echo")) << tools.size() << " tools";
}

TEST_F(NpmMCPServersTest, TheEverythingServerOverStreamableHttp) {
  // Has to outlive the round trip, as both the save and the test connect to it.
  EverythingOverHttp server;
  const std::vector<std::string> tools = roundTrip({{"name", "Everything HTTP"},
                                                    {"transport", "http"},
                                                    {"url", server.Url()},
                                                    {"authType", "none"},
                                                    {"enabled", true}},
                                                   "everything-http", true);
  EXPECT_TRUE(has(tools, "echo")) << tools.size() << " tools";
}

TEST_F(NpmMCPServersTest, TheFilesystemServerOnAFolderOfItsOwn) {
  const std::string folder = home_.root() + "/shared";
  // Created beforehand because the server is given this folder as its argument and should find it
  // at start.
  std::filesystem::create_directories(folder);
  const std::vector<std::string> tools =
      roundTrip({{"name", "Files"},
                 {"transport", "stdio"},
                 {"command", "node"},
                 {"args", {packageScript("server-filesystem"), folder}},
                 {"enabled", true}},
                "files", false);
  // Either name of the reading tool is accepted, so the test does not hang on which one the
  // installed package offers.
  EXPECT_TRUE(has(tools, "read_text_file") || has(tools, "read_file")) << tools.size();
  EXPECT_TRUE(has(tools, "list_directory"));
}

}  // namespace
}  // namespace orvi::server
