// The command line as whole processes, each beside a yardstick run in turn
// with it: `orvi ls` at 1,000, 10,000 and 100,000 tasks beside the sqlite3
// shell running the statement `ls` runs on the same file; the fixed
// start cost, `orvi version`, beside `sqlite3 :memory: 'select 1'`; and the
// cold start of the service, from `orvi serve` to its first 200 on
// /api/health, at the same sizes.

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "store/store.h"
#include "support/board.h"
#include "support/load.h"
#include "support/process.h"
#include "support/table.h"

namespace {

namespace bench = orvi::bench;
using Clock = std::chrono::steady_clock;

constexpr char kOrvi[] = ORVI_BENCH_ORVI;

// The statement of `orvi ls` (the open tasks, as the store reads a board;
// the board it prints shows nothing of the log), as the store runs it.
constexpr char kListStatements[] =
    "SELECT t.*, COALESCE(p.name, '') AS project_name, COALESCE(p.color, '') AS project_color "
    "FROM tasks t LEFT JOIN projects p ON p.id = t.project_id WHERE t.status <> 'done' "
    "ORDER BY CASE t.status WHEN 'blocked' THEN 0 WHEN 'in_progress' THEN 1 "
    "WHEN 'open' THEN 2 WHEN 'frozen' THEN 3 WHEN 'done' THEN 4 ELSE 5 END, "
    "t.priority ASC, t.updated_at DESC;";

// A home folder whose database holds `tasks` tasks.
struct Home {
  std::string root;
  std::string db;
  std::vector<std::string> env;

  Home(const std::string& dir, int tasks) : root(dir), db(dir + "/data/orvi.db") {
    {
      auto store = orvi::store::Store::Open(db, dir + "/mounts", "");
      bench::FillBoard(*store, tasks);
    }
    env = bench::EnvironmentWith(
        {"ORVI_HOME=" + dir, "HOME=" + dir, "XDG_CONFIG_HOME=" + dir + "/config",
         "ORVI_DB=", "ORVI_DEFAULT_MOUNT=", "ORVI_DISABLE_TELEMETRY=1", "ORVI_UPDATE_URL="});
  }
};

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Starts `orvi serve` on a free port and returns the milliseconds until
// GET /api/health first answers 200; the service is then ended.
double coldStart(const Home& home) {
  const std::string port = std::to_string(freePort());
  std::vector<std::string> words = {kOrvi, "serve", "--port", port};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = home.env;
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, kOrvi, &actions, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("cannot start orvi serve");
  }
  posix_spawn_file_actions_destroy(&actions);
  double ms = -1;
  const auto deadline = start + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    try {
      bench::Client client(std::stoi(port), "/api/health");
      if (client.Get() == 200) {
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        break;
      }
    } catch (const std::exception&) {
      // Not listening yet.
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (ms < 0) throw std::runtime_error("orvi serve never answered");
  return ms;
}

}  // namespace

int main() {
  bench::ScratchDir root;
  bench::UsePrivateHome(root.path());
  const std::string sqlite3 = bench::FindOnPath("sqlite3");
  if (sqlite3.empty()) {
    std::cout << "cli_bench: the sqlite3 shell is not installed (scripts/setup installs it)\n";
    return 0;
  }
  const std::vector<int> sizes = {1000, 10000, 100000};

  bench::Table start("Fixed start cost (medians of 30, in turn)",
                     {"command", "orvi_ms", "sqlite3_ms", "x_sqlite3"});
  const bench::Paired version =
      bench::TimePair({{kOrvi, "version"}, {}}, {{sqlite3, ":memory:", "select 1"}, {}}, 30);
  start.Row({"orvi version", bench::Fixed(version.a_ms), bench::Fixed(version.b_ms),
             bench::Fixed(version.ratio)});

  bench::Table list("orvi ls beside the sqlite3 shell on its statement (medians, in turn)",
                    {"tasks", "ls_ms", "sqlite3_ms", "x_sqlite3"});
  bench::Table cold("Cold start: orvi serve to its first 200 on /api/health (median of 5)",
                    {"tasks", "first_200_ms"});
  for (int tasks : sizes) {
    const Home home(root.path() + "/h" + std::to_string(tasks), tasks);
    const int runs = tasks >= 100000 ? 9 : 21;
    const bench::Paired ls =
        bench::TimePair({{kOrvi, "ls"}, home.env}, {{sqlite3, home.db, kListStatements}, {}}, runs);
    list.Row({std::to_string(tasks), bench::Fixed(ls.a_ms), bench::Fixed(ls.b_ms),
              bench::Fixed(ls.ratio)});
    std::vector<double> firsts;
    for (int r = 0; r < 5; ++r) firsts.push_back(coldStart(home));
    cold.Row({std::to_string(tasks), bench::Fixed(bench::Median(firsts), 1)});
  }
  start.Print();
  list.Print();
  cold.Print();
  return 0;
}
