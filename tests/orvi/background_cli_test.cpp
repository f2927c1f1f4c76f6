// start, status, stop, restart and web against a real background service on a
// free loopback port, in a home folder of the test's own.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/version.h"
#include "daemon/daemon.h"
#include "orvi/service_helpers.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace orvi::cli {
namespace {

namespace fs = std::filesystem;
using service_testing::HealthStatus;
using service_testing::ReservedPort;
using service_testing::WaitFor;
using ::testing::HasSubstr;
using testing::ProgramResult;

// Drives the built binary through its background-service subcommands and checks that printed text,
// exit status, PID file and health endpoint agree with each other. Each test has its own home
// folder and port. A command run here is short-lived, so the service it leaves behind is found
// again through the PID file and by probing the port. Tests that start a service therefore read
// the PID first and wait for an answer before relying on it. TearDown sends a stop after each
// test, so a service recorded in the PID file does not outlive it.
class BackgroundTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the home folder with its PID file is still there for
  // stop to read. It also runs after a failed ASSERT, and after tests that already stopped the
  // service, where stop only reports that nothing is running.
  void TearDown() override { Run({"stop"}); }

  // A timeout is recorded as a non-fatal failure, so the caller still gets the result and its own
  // checks add detail.
  ProgramResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testing::OrviBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramResult r = testing::RunProgram(argv);
    EXPECT_FALSE(r.timed_out);
    return r;
  }
  std::vector<std::string> Address(const std::string& subcommand) {
    return {subcommand, "--port", std::to_string(port_)};
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string PIDFile() const { return home_.home() + "/run/orvi.pid"; }
  std::optional<pid_t> FilePID() const { return daemon::ReadPID(PIDFile()); }
  // Whether the service on the port answers (soon). Start and web stop
  // probing after a few seconds and report all the same, which a loaded
  // machine may need more than.
  bool Answers() const {
    return WaitFor([&] { return HealthStatus(port_) == 200; });
  }
  // Running, and not only waiting to be reaped.
  static bool Alive(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the pid can be signalled. A zombie still
    // passes this test, hence the look at its state below.
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The stat line reads "pid (name) state ...", and the name may itself hold spaces or brackets,
    // so the last closing bracket is the one to search for. In "42 (orvi) Z 1" it sits at index 8
    // and the state letter at index 10.
    const std::size_t close = text.rfind(')');
    // Unreadable or short text counts as alive, because kill has already found the process. The
    // npos test must come first, since adding 2 to npos would wrap to a small index.
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
  }

  testing::TestHome home_;
  ReservedPort reserved_;
  // Initialised from reserved_, so it has to stay declared after it.
  int port_ = reserved_.port();
};

TEST_F(BackgroundTest, StartStatusStopRoundTrip) {
  ProgramResult start = Run(Address("start"));
  ASSERT_EQ(start.exit_status, 0) << start.err;
  // The PID is taken from the file rather than from the output, which lets the next check compare
  // the two independently.
  const std::optional<pid_t> pid = FilePID();
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(start.out, "Orvi 已在后台运行 (PID " + std::to_string(*pid) + "): " + Url() + "\n");
  ASSERT_TRUE(Answers());
  // Opened only after the service has answered, since start can return before the service is up
  // and has written its log.
  std::ifstream log(home_.home() + "/logs/orvi.log");
  std::string first_line;
  std::getline(log, first_line);
  EXPECT_EQ(first_line, std::string("Orvi ") + kVersion +
                            " running at http://127.0.0.1:" + std::to_string(port_) +
                            " (proactive scheduler + orvi-bridge supervisor active)")
      << "the banner went to the log";

  // The whole line is compared with the first start, PID included, so a second process under a new
  // PID would fail here.
  ProgramResult again = Run(Address("start"));
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_EQ(again.out, start.out) << "an answering service is not started twice";

  ProgramResult status = Run(Address("status"));
  EXPECT_EQ(status.exit_status, 0) << status.err;
  EXPECT_THAT(status.out, ::testing::StartsWith(std::string("Orvi ") + kVersion + "\n"));
  EXPECT_THAT(status.out, HasSubstr("  Web 服务:  运行中 (PID " + std::to_string(*pid) + ") -> " +
                                    Url() + "\n"));
  EXPECT_THAT(status.out, HasSubstr("  SQLite:    " + home_.home() + "/data/orvi.db\n"));
  EXPECT_THAT(status.out, HasSubstr("  事项统计:  共 "));
  EXPECT_THAT(status.out, HasSubstr("  挂载目录:  0 个\n"));

  ProgramResult stop = Run({"stop"});
  EXPECT_EQ(stop.exit_status, 0);
  EXPECT_EQ(stop.out, "Orvi 后台服务已停止\n");
  EXPECT_FALSE(fs::exists(PIDFile()));
  // The PID file must be gone as soon as stop returns, while the end of the process is polled for.
  // Alive treats a zombie as ended, so the check does not depend on when the process is reaped.
  EXPECT_TRUE(WaitFor([&] { return !Alive(*pid); }));
  // 0 is what the helper gives when no HTTP answer comes back, in contrast to the 200 that Answers
  // waits for.
  EXPECT_EQ(HealthStatus(port_), 0);

  ProgramResult after = Run(Address("status"));
  EXPECT_THAT(after.out,
              HasSubstr("  Web 服务:  未运行（运行 `orvi start` 或 `orvi web` 启动）\n"));
  EXPECT_EQ(Run({"stop"}).out, "Orvi 当前未在后台运行\n");
}

TEST_F(BackgroundTest, RestartReplacesTheServiceOnTheSamePort) {
  ASSERT_EQ(Run(Address("start")).exit_status, 0);
  // Read before the restart, because the same file names the new process afterwards.
  const std::optional<pid_t> old_pid = FilePID();
  ASSERT_TRUE(old_pid.has_value());

  ProgramResult restart = Run(Address("restart"));

  EXPECT_EQ(restart.exit_status, 0) << restart.err;
  const std::optional<pid_t> new_pid = FilePID();
  ASSERT_TRUE(new_pid.has_value());
  EXPECT_NE(*new_pid, *old_pid);
  // One command prints both lines, stop's first and then start's, and the second must carry the
  // new PID.
  EXPECT_EQ(restart.out, "Orvi 后台服务已停止\nOrvi 已在后台运行 (PID " + std::to_string(*new_pid) +
                             "): " + Url() + "\n");
  EXPECT_TRUE(WaitFor([&] { return !Alive(*old_pid); }));
  EXPECT_TRUE(Answers());
}

TEST_F(BackgroundTest, WebStartsOnlyWhenNothingAnswers) {
  ProgramResult first = Run({"web", "--no-browser", "--port", std::to_string(port_)});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const std::optional<pid_t> pid = FilePID();
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(first.out, "Orvi 已启动 (PID " + std::to_string(*pid) + "): " + Url() + "\n");
  ASSERT_TRUE(Answers());

  ProgramResult second = Run({"web", "--no-browser", "--port", std::to_string(port_)});
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(second.out, "Orvi 运行中: " + Url() + "\n");
  // Compares the optionals themselves, so a removed PID file fails as well as a changed PID.
  EXPECT_EQ(FilePID(), pid);
}

TEST_F(BackgroundTest, StatusWithoutPIDFileShowsTheAnsweringService) {
  // A foreground service owns the address; no PID file names it.
  base::SpawnOptions options;
  options.argv = {testing::OrviBinary(), "serve", "--port", std::to_string(port_)};
  base::Child serve = base::Child::Spawn(options);
  ASSERT_TRUE(Answers());

  ProgramResult status = Run(Address("status"));

  // The line goes straight from the state to the arrow, with no PID between them, because status
  // knows this service only by its answer on the port.
  EXPECT_THAT(status.out, HasSubstr("  Web 服务:  运行中 -> " + Url() + "\n"));
  // The test ends this service itself, as stop works from the PID file and here none names it.
  // Success from Wait means that SIGTERM leads to an orderly exit with status 0.
  serve.Kill(SIGTERM);
  EXPECT_TRUE(serve.Wait().Success());
}

TEST_F(BackgroundTest, StopLeavesAProcessThatIsNotOurServiceAlone) {
  // A PID file naming another program (as after a reboot that reused the pid).
  base::SpawnOptions options;
  options.argv = {"sleep", "30"};
  base::Child other = base::Child::Spawn(options);
  fs::create_directories(home_.home() + "/run");
  // The temporary stream is closed at the end of this statement, so the PID is on disk before stop
  // runs.
  std::ofstream(PIDFile()) << other.pid() << "\n";

  ProgramResult stop = Run({"stop"});

  EXPECT_EQ(stop.out, "Orvi 后台服务已停止\n");
  EXPECT_FALSE(fs::exists(PIDFile()));
  // An empty result from TryWait means the child has not exited. This is the real check, since
  // stop prints the same line here as for a service it did end.
  EXPECT_FALSE(other.TryWait().has_value()) << "the other program still runs";
}

TEST_F(BackgroundTest, StartWithAStalePIDFileStartsAFreshService) {
  fs::create_directories(home_.home() + "/run");
  // Linux never hands out a pid this high, its ceiling being 4194304, so the file cannot name a
  // live process by chance.
  std::ofstream(PIDFile()) << "999999999\n";

  ProgramResult start = Run(Address("start"));

  ASSERT_EQ(start.exit_status, 0) << start.err;
  const std::optional<pid_t> pid = FilePID();
  ASSERT_TRUE(pid.has_value());
  EXPECT_NE(*pid, 999999999);
  EXPECT_TRUE(Answers());
}

}  // namespace
}  // namespace orvi::cli
