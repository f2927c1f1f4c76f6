/*
 * Exercises starting, feeding, reading, limiting and ending child processes, mostly with fake
 * tools whose behaviour is set through environment variables. The fakes log what they saw to a
 * record file, which the tests read back to check arguments, environment and input from the
 * child's side. RunProcess is tested as the one-call form, and Child, LineReader and WriteAll as
 * the parts for longer conversations. Several tests change state of the whole test process, such
 * as signals or the current folder, and put it back at the end.
 */
#include "base/process.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fakes.h"
#include "support/temp_home.h"

namespace orvi::base {
namespace {

using namespace std::chrono_literals;
using orvi::testing::FakeRecordsOf;
using orvi::testing::FakeTool;

// Gives each test its own folder and record file, and kills helpers that outlive their fake.
class ProcessTest : public ::testing::Test {
 protected:
  // Has to be declared before record_, whose initial value is a path inside it.
  orvi::testing::TempDir dir_;
  const std::string record_ = dir_.Sub("record.jsonl");
  std::vector<int> strays_;  // grandchildren of the fakes, killed at the end

  void TearDown() override {
    for (int pid : strays_) ::kill(pid, SIGKILL);
  }

  // Our environment plus the record file and `extra` for a fake.
  std::vector<std::string> fakeEnv(const std::vector<std::string>& extra = {}) const {
    // Added entries come after the inherited ones, so they win where a name occurs twice.
    std::vector<std::string> env = CurrentEnv();
    env.push_back("ORVI_FAKE_RECORD=" + record_);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  RunOptions fake(const std::string& tool, std::vector<std::string> args,
                  const std::vector<std::string>& extra_env = {}) const {
    RunOptions o;
    o.argv = {FakeTool(tool)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = fakeEnv(extra_env);
    // Keeps a hanging fake from blocking the test run; tests about limits set a shorter one.
    o.timeout = 30s;
    return o;
  }

  nlohmann::ordered_json startRecord() const {
    auto starts = FakeRecordsOf(record_, "start");
    // With no record this gives a null value, so a fake that never started shows up as a failed
    // comparison.
    return starts.empty() ? nlohmann::ordered_json() : starts.back();
  }

  // The grandchild a fake left behind, remembered for clean-up.
  int grandchild() {
    auto found = FakeRecordsOf(record_, "grandchild");
    // The -1 is returned without being remembered, because kill with -1 would signal every process
    // we are allowed to signal.
    if (found.empty()) return -1;
    int pid = found.back()["child"].get<int>();
    strays_.push_back(pid);
    return pid;
  }

  std::string makeFile(const std::string& name, mode_t mode) const {
    std::string path = dir_.Sub(name);
    // The temporary stream closes at the end of this statement, so the content is written before
    // the mode is changed.
    std::ofstream(path) << "#!/nonexistent\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
};

TEST_F(ProcessTest, RunGivesOutputErrorInputAndExitStatus) {
  RunOptions o = fake("claude", {"-p"}, {"ORVI_FAKE_STDERR=careful", "ORVI_FAKE_EXIT=3"});
  o.input = "the prompt";

  RunResult r = RunProcess(o);

  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_EQ(r.status.code, 3);
  EXPECT_EQ(r.status.Describe(), "exit status 3");
  EXPECT_FALSE(r.Success());
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.out.find("claude fake reply"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "careful\n");
  EXPECT_EQ(FakeRecordsOf(record_, "stdin").at(0)["text"], "the prompt");
}

TEST_F(ProcessTest, ChildGetsExactlyTheEnvironmentAndFolderGiven) {
  std::filesystem::create_directories(dir_.Sub("work"));
  RunOptions o = fake("kimi", {"-p", "hi"});
  // Replaces the inherited environment completely. The doubled name shows that the child gets one
  // entry, the last.
  o.env = std::vector<std::string>{"ORVI_FAKE_RECORD=" + record_, "ONLY_THIS=1", "ONLY_THIS=2"};
  o.dir = dir_.Sub("work");

  ASSERT_TRUE(RunProcess(o).Success());

  auto start = startRecord();
  EXPECT_EQ(start["env"], nlohmann::ordered_json({"ORVI_FAKE_RECORD=" + record_, "ONLY_THIS=2"}));
  // The child reports its folder with symbolic links resolved, so the expected path is resolved
  // too.
  EXPECT_EQ(start["cwd"], std::filesystem::canonical(dir_.Sub("work")).string());
  EXPECT_EQ(start["argv"], nlohmann::ordered_json({"-p", "hi"}));
}

TEST_F(ProcessTest, ChildKeepsNoDescriptorOfOursAboveTwo) {
  // Descriptors made without close-on-exec, as a library might.
  Fd file(::open(record_.c_str(), O_RDWR | O_CREAT, 0600));
  int raw[2];
  ASSERT_EQ(::pipe(raw), 0);
  Fd pipe_read(raw[0]), pipe_write(raw[1]);
  // Makes sure the test means something: a descriptor of 2 or less would prove nothing about those
  // above.
  ASSERT_GT(file.get(), 2);

  ASSERT_TRUE(RunProcess(fake("dsh", {"--profile", "headless", "-"})).Success());

  EXPECT_EQ(startRecord()["fds"], nlohmann::ordered_json({0, 1, 2}));
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // We ignore SIGTERM and block SIGINT; the children must not inherit either.
  struct sigaction ignore {};
  struct sigaction old_term {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &old_term);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // Ignored signals and the signal mask survive exec, and sleep does not reset them. If Spawn
    // did not, the signal would have no effect and the wait would run to its limit.
    Child child = Child::Spawn({.argv = {"sleep", "30"}});
    child.Kill(sig);
    std::optional<ExitStatus> status = child.WaitUntil(SteadyClock::now() + 20s);
    EXPECT_EQ(status.value_or(ExitStatus{}).signal, sig) << "the signal did not end it";
  }

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
}

TEST_F(ProcessTest, TimeLimitKillsTheChild) {
  RunResult r = RunProcess({.argv = {"sleep", "30"}, .timeout = 200ms});

  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.signal, SIGKILL);
  EXPECT_EQ(r.status.Describe(), "signal: killed");
  EXPECT_FALSE(r.Success());
}

// A pipe reports its end when the last writer closes it. The helper holds it for 60 seconds, so
// reading has to be given up after 2. As the fake had ended by itself, this counts as cut output
// and not as a timeout.
TEST_F(ProcessTest, ReadEndsAtTheLimitWhileAGrandchildHoldsTheOutput) {
  RunOptions o = fake("claude", {"-p"}, {"ORVI_FAKE_HOLD_OUTPUT_MS=60000"});
  o.input = "x";
  o.timeout = 2s;

  RunResult r = RunProcess(o);
  // Looked up before the checks, so that TearDown kills the helper whatever they find.
  int held_by = grandchild();

  // The fake itself ended well; only its helper kept the pipe.
  EXPECT_TRUE(r.Success()) << r.status.Describe();
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.output_cut);
  EXPECT_NE(r.out.find("\"type\":\"result\""), std::string::npos) << r.out;
  EXPECT_TRUE(orvi::testing::ProcessAlive(held_by)) << "the child's own group was not asked for";
}

TEST_F(ProcessTest, LimitEndsWhatTheChildStartedInItsOwnGroup) {
  RunOptions o = fake("claude", {"-p"}, {"ORVI_FAKE_HOLD_OUTPUT_MS=60000"});
  o.input = "x";
  o.timeout = 2s;
  // This setting is the one difference from the test above: with its own group, the kill at the
  // limit reaches the helper as well.
  o.group = ProcessGroup::New;

  RunResult r = RunProcess(o);

  EXPECT_TRUE(r.output_cut);
  EXPECT_TRUE(orvi::testing::WaitProcessGone(grandchild()));
}

TEST_F(ProcessTest, ProgramThatCannotStartIsAStartFailure) {
  const std::string plain_file = makeFile("plain", 0644);
  // Each case has the options to start with, the errno that ProcessError must carry and a piece of
  // its message.
  const struct {
    const char* label;
    SpawnOptions options;
    int code;
    const char* text;
  } cases[] = {
      {"bare name on no PATH folder",
       {.argv = {"orvi-no-such-tool"}},
       ENOENT,
       "no such program on PATH"},
      {"missing absolute path",
       {.argv = {dir_.Sub("missing")}},
       ENOENT,
       "No such file or directory"},
      {"file without execute permission", {.argv = {plain_file}}, EACCES, "Permission denied"},
      {"folder", {.argv = {dir_.path()}}, EACCES, "Permission denied"},
      {"missing working folder",
       {.argv = {FakeTool("agy")}, .dir = dir_.Sub("gone")},
       ENOENT,
       "no folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      Child::Spawn(c.options);
      ADD_FAILURE() << "started";
    } catch (const ProcessError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    // The same failure through RunProcess is reported in the result and not thrown.
    RunResult r = RunProcess({.argv = c.options.argv, .dir = c.options.dir});
    EXPECT_FALSE(r.started);
    EXPECT_NE(r.start_error.find(c.text), std::string::npos) << r.start_error;
  }
}

TEST_F(ProcessTest, BareNameIsNeverTakenFromTheCurrentFolder) {
  const std::string here = dir_.Sub("here");
  orvi::testing::LinkFake("agy", here + "/orvi-here-tool");
  const auto old_cwd = std::filesystem::current_path();
  // The current folder belongs to the whole process, so it is put back at the end for the tests
  // that follow.
  std::filesystem::current_path(here);
  {
    // Empty and relative PATH entries both mean the current folder to a shell.
    orvi::testing::ScopedEnv path("PATH", "::.:" + dir_.Sub("nowhere"));
    // The PATH splits into two empty entries, a dot and a folder that lacks the tool, so a find
    // could come just from the current folder.
    EXPECT_EQ(FindProgram("orvi-here-tool"), std::nullopt);
    EXPECT_FALSE(RunProcess({.argv = {"orvi-here-tool", "--version"}}).started);
  }
  {
    // The same file is found once its folder is an absolute entry, which shows that the entries
    // were refused above and not the file.
    orvi::testing::ScopedEnv path("PATH", here);
    EXPECT_EQ(FindProgram("orvi-here-tool"), here + "/orvi-here-tool");
    EXPECT_TRUE(RunProcess({.argv = {"orvi-here-tool", "--version"}}).Success());
  }
  std::filesystem::current_path(old_cwd);
}

TEST_F(ProcessTest, EarlyExitAfterItsErrorLineLeavesUsStanding) {
  RunOptions o = fake("claude", {"-p"}, {"ORVI_FAKE_EXIT_EARLY=1", "ORVI_FAKE_ERROR=boom"});
  // The child exits while most of this is still unwritten, so the write fails. That must neither
  // end our process by SIGPIPE nor lose the output already sent; it is noted in input_error.
  o.input = std::string(8 * 1024 * 1024, 'p');  // far more than a pipe holds

  RunResult r = RunProcess(o);

  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out,
            "{\"type\":\"result\",\"subtype\":\"error\",\"is_error\":true,\"result\":\"boom\"}\n");
  EXPECT_FALSE(r.input_error.empty());
}

TEST_F(ProcessTest, WritingToAChildThatHasGoneIsAnError) {
  Child child = Child::Spawn({.argv = {FakeTool("codex"), "exec", "-"},
                              .env = fakeEnv({"ORVI_FAKE_EXIT_EARLY=1"}),
                              .in = Stdio::Pipe});
  // Waiting first makes sure that the reading end is closed, so the write fails at once and does
  // not land in the pipe's buffer.
  EXPECT_EQ(child.Wait().code, 1);
  try {
    WriteAll(child.stdin_pipe(), "too late");
    ADD_FAILURE() << "the write went through";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.code(), EPIPE);
  }
}

TEST_F(ProcessTest, LargeInputAndOutputFlowAtOnce) {
  std::string input(8 * 1024 * 1024, '\0');
  // 26 does not divide a power of two, so a lost or doubled block shows: one of 65,536 bytes
  // shifts the letters by 16.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);

  // cat writes while it reads. Sending all input before reading any output would fill both pipes
  // and leave both sides waiting.
  RunResult all = RunProcess({.argv = {"cat"}, .input = input, .timeout = 60s});
  EXPECT_TRUE(all.Success()) << all.status.Describe();
  // Compared with == so that a failure prints the size and not 8 MiB of text.
  EXPECT_TRUE(all.out == input) << all.out.size();

  // 1 MiB of the 8 is kept. The rest must still be read, or cat would block on a full pipe until
  // the limit.
  RunResult capped =
      RunProcess({.argv = {"cat"}, .input = input, .timeout = 60s, .max_output = 1 << 20});
  EXPECT_TRUE(capped.Success()) << "a capped reader must still drain the pipe";
  EXPECT_TRUE(capped.out_capped);
  EXPECT_EQ(capped.out, input.substr(0, 1 << 20));
}

TEST_F(ProcessTest, LineReaderFollowsATurnOfTheResidentTool) {
  Child child = Child::Spawn(
      {.argv = {FakeTool("agy"), "--input-format", "stream-json", "--output-format", "stream-json"},
       .env = fakeEnv(),
       .in = Stdio::Pipe,
       .out = Stdio::Pipe});
  // The reader takes the descriptor over, so the output is read through it from here on.
  LineReader lines(std::move(child.stdout_pipe()));
  // One deadline for the whole conversation, so many slow lines cannot stretch it.
  const Deadline deadline = SteadyClock::now() + 30s;
  std::string line;

  ASSERT_EQ(lines.Next(line, deadline), LineReader::Status::Line);
  EXPECT_EQ(line, "{\"event\":\"init\"}");
  WriteAll(child.stdin_pipe(), R"({"event":"user","message":{"content":"hello"}})"
                               "\n");
  std::string last;
  // Stops at the result line because the fake then waits for another turn, and a further read
  // would run to the deadline.
  while (lines.Next(line, deadline) == LineReader::Status::Line) {
    last = line;
    if (line.find("\"result\"") != std::string::npos) break;
  }
  EXPECT_NE(last.find("agy fake reply 1"), std::string::npos) << last;
  EXPECT_EQ(FakeRecordsOf(record_, "turn").at(0)["content"], "hello");

  // Closing its input is what tells the fake to finish, so this has to come before the end of
  // output is expected.
  child.stdin_pipe().Reset();
  EXPECT_EQ(lines.Next(line, deadline), LineReader::Status::End);
  EXPECT_TRUE(child.Wait().Success());
}

TEST_F(ProcessTest, LineReaderGivesUpWhileTheOutputIsHeld) {
  Child child = Child::Spawn({.argv = {FakeTool("kimi"), "-p", "x"},
                              .env = fakeEnv({"ORVI_FAKE_HOLD_OUTPUT_MS=60000"}),
                              .out = Stdio::Pipe});
  LineReader lines(std::move(child.stdout_pipe()));
  std::string line;
  while (lines.Next(line, SteadyClock::now() + 30s) == LineReader::Status::Line) {
    if (line.find("\"role\"") != std::string::npos) break;
  }
  EXPECT_TRUE(child.Wait().Success());
  // Called just to remember the helper for TearDown.
  grandchild();

  // The fake is gone but its helper still holds the pipe, so there is neither a line nor an end.
  EXPECT_EQ(lines.Next(line, SteadyClock::now() + 100ms), LineReader::Status::TimedOut);

  std::stop_source stop;
  std::jthread stopper([&stop] { stop.request_stop(); });
  // With no deadline, the stop request is the only way out. It may come before or during the call,
  // and both must give Stopped.
  EXPECT_EQ(lines.Next(line, kNoDeadline, stop.get_token()), LineReader::Status::Stopped);
}

TEST(LineReaderTest, LastPieceWithoutLineFeedIsALine) {
  Pipe pipe = MakePipe();
  WriteAll(pipe.write, "one\n\nthree");
  // The reader sees the end only once the writing end is closed. The few bytes above fit in the
  // pipe, so no second thread is needed.
  pipe.write.Reset();
  LineReader lines(std::move(pipe.read));
  std::string line;
  for (const char* want : {"one", "", "three"}) {
    ASSERT_EQ(lines.Next(line), LineReader::Status::Line);
    EXPECT_EQ(line, want);
  }
  EXPECT_EQ(lines.Next(line), LineReader::Status::End);
}

TEST(LineReaderTest, ALineOverTheLimitIsRefusedNotBuffered) {
  Pipe pipe = MakePipe();
  WriteAll(pipe.write, "0123456789\n" + std::string(100, 'x'));
  pipe.write.Reset();
  LineReader lines(std::move(pipe.read), 10);
  std::string line;
  ASSERT_EQ(lines.Next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "0123456789") << "a line of exactly the limit is read";
  // The limit of 10 does not count the line feed, so the first line just fits. After a line that
  // is too long the reader stays in this state.
  EXPECT_EQ(lines.Next(line), LineReader::Status::TooLong);
  EXPECT_EQ(lines.Next(line), LineReader::Status::TooLong) << "and nothing more after it";
}

TEST(LineReaderTest, LinesOverTheLimitAreDroppedAndReadingGoesOn) {
  Pipe pipe = MakePipe();
  // A long line cut across writes (and across the reader's chunks), one
  // exactly at the limit, and a long last piece without a line feed.
  std::jthread writer([&pipe] {
    WriteAll(pipe.write, "first\n" + std::string(100000, 'a'));
    WriteAll(pipe.write, std::string(100000, 'b') + "\n1234567890\nlast\n");
    WriteAll(pipe.write, std::string(20, 'c'));
    pipe.write.Reset();
  });
  // The writer runs in its own thread because over 200,000 bytes do not fit in a pipe and it would
  // block with nobody reading. Moving pipe.read here does not touch pipe.write, which that thread
  // uses.
  LineReader lines(std::move(pipe.read), 10, LineReader::OverLimit::Drop);
  std::string line;
  // The long line leaves no trace, not even an empty line, and the 20 trailing bytes are dropped
  // in the same way, so the end follows "last".
  for (const char* want : {"first", "1234567890", "last"}) {
    ASSERT_EQ(lines.Next(line, SteadyClock::now() + 20s), LineReader::Status::Line);
    EXPECT_EQ(line, want);
  }
  EXPECT_EQ(lines.Next(line, SteadyClock::now() + 20s), LineReader::Status::End);
}

TEST(ChildTest, ForgottenChildIsKilledAndReaped) {
  pid_t pid = -1;
  {
    Child child = Child::Spawn({.argv = {"sleep", "30"}});
    pid = child.pid();
    ASSERT_TRUE(orvi::testing::ProcessAlive(pid));
  }
  // A killed process keeps its /proc entry until its parent collects it, so a missing entry shows
  // that the destructor did both.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "left as a zombie";
}

TEST(ChildTest, KillReachesAChildAnotherThreadWaitsFor) {
  Child child = Child::Spawn({.argv = {"sleep", "30"}});
  // A wait that runs out gives no status and leaves the child running for the later calls.
  EXPECT_EQ(child.WaitUntil(SteadyClock::now() + 50ms), std::nullopt);

  ExitStatus status;
  std::jthread waiter([&] { status = child.Wait(); });
  child.Kill(SIGTERM);
  // The status is a plain variable written by the other thread, so it may be read only after the
  // join.
  waiter.join();

  EXPECT_EQ(status.signal, SIGTERM);
  child.Kill(SIGKILL);  // reaped: nothing is sent
  // A further wait gives the stored status again, still the signal that really ended the child.
  EXPECT_EQ(child.Wait().signal, SIGTERM);
}

TEST(DedupEnvTest, LastEntryOfANameWins) {
  // The survivor keeps the place of its last entry: A=1, B=2, A=3 becomes B=2, A=3. For PATH and
  // the npm variables names match in any case, and the spelling of the last entry is kept. Entries
  // with no name or no equals sign are dropped.
  const struct {
    const char* label;
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {"exact names", {"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {"other names keep their case", {"Home=1", "HOME=2"}, {"Home=1", "HOME=2"}},
      {"PATH in any case", {"Path=/old", "X=1", "PATH=/new"}, {"X=1", "PATH=/new"}},
      {"npm variables in any case",
       {"NPM_CONFIG_CACHE=/a", "npm_config_fund=true", "npm_config_cache=/b",
        "npm_config_fund=false"},
       {"npm_config_cache=/b", "npm_config_fund=false"}},
      {"entries without a name", {"=x", "junk", "A=1"}, {"A=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DedupEnv(c.in), c.out);
  }
}

}  // namespace
}  // namespace orvi::base
