// The child-process runner the command-line tests stand on.

#include "support/run_program.h"

#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvi::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(RunProgramTest, LargeInputAndOutputFlowWithoutDeadlock) {
  // More than a pipe buffer in each direction at once.
  const std::string input(1 << 20, 'x');
  RunOptions options;
  options.stdin_text = input;

  ProgramResult r = RunProgram({"cat"}, options);

  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_EQ(r.out, input);
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProgramTest, StandardErrorAndExitStatusAreKeptApart) {
  ProgramResult r = RunProgram({"ls", "/no/such/path"});

  EXPECT_EQ(r.exit_status, 2);
  EXPECT_THAT(r.out, IsEmpty());
  EXPECT_THAT(r.err, HasSubstr("/no/such/path"));
}

TEST(RunProgramTest, EnvironmentChangesApplyToTheChildOnly) {
  ::setenv("ORVI_RUNNER_KEEP", "kept", 1);
  ::setenv("ORVI_RUNNER_DROP", "dropped", 1);
  RunOptions options;
  options.env = {{"ORVI_RUNNER_SET", "set"}, {"ORVI_RUNNER_DROP", std::nullopt}};

  ProgramResult r = RunProgram({"env"}, options);

  EXPECT_THAT(r.out, HasSubstr("ORVI_RUNNER_KEEP=kept\n"));
  EXPECT_THAT(r.out, HasSubstr("ORVI_RUNNER_SET=set\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("ORVI_RUNNER_DROP")));
  EXPECT_STREQ(::getenv("ORVI_RUNNER_DROP"), "dropped");
  ::unsetenv("ORVI_RUNNER_KEEP");
  ::unsetenv("ORVI_RUNNER_DROP");
}

TEST(RunProgramTest, ChildPastTheDeadlineIsKilled) {
  RunOptions options;
  options.timeout = std::chrono::milliseconds(200);

  ProgramResult r = RunProgram({"sleep", "600"}, options);

  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.exit_status, -1);
}

TEST(RunProgramTest, ChildThatLeavesItsInputUnreadDoesNotHurtTheRunner) {
  RunOptions options;
  options.stdin_text = std::string(1 << 20, 'y');

  ProgramResult r = RunProgram({"true"}, options);

  EXPECT_EQ(r.exit_status, 0);
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProgramTest, MissingProgramThrows) {
  EXPECT_THROW(RunProgram({"/no/such/program"}), std::runtime_error);
}

}  // namespace
}  // namespace orvi::testing
