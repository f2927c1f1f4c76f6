/*
 * Runs a fake tool that writes to both output streams and checks where each text ends up. With
 * merge_stderr both arrive in out in the order written; without it they stay in out and err. The
 * last test checks that Spawn refuses to let any other stream follow standard output.
 */
#include <gtest/gtest.h>

#include "base/process.h"
#include "support/fakes.h"

namespace orvi::base {
namespace {

using namespace std::chrono_literals;

// The fake agy writes ORVI_FAKE_STDERR to standard error first, then its
// answer (or complaint) to standard output.
RunOptions fakeAgyMcp(std::vector<std::string> env_extra) {
  RunOptions options;
  options.argv = {orvi::testing::FakeTool("agy"), "mcp", "add", "x"};
  std::vector<std::string> env = CurrentEnv();
  // The extra entries go last because the last entry of a name wins over an inherited one.
  env.insert(env.end(), env_extra.begin(), env_extra.end());
  options.env = env;
  options.timeout = 20s;
  return options;
}

TEST(ProcessMergeTest, MergedStandardErrorComesInTheOrderWritten) {
  RunOptions options = fakeAgyMcp(
      {"ORVI_FAKE_STDERR=warning first", "ORVI_FAKE_EXIT=3", "ORVI_FAKE_ERROR=then the complaint"});
  options.merge_stderr = true;

  RunResult result = RunProcess(options);

  EXPECT_TRUE(result.started) << result.start_error;
  EXPECT_EQ(result.status.code, 3);
  // The order can be relied on when both streams share one pipe. Two pipes read separately would
  // not show which text came first.
  EXPECT_EQ(result.out, "warning first\nthen the complaint\n");
  EXPECT_EQ(result.err, "");
}

TEST(ProcessMergeTest, WithoutMergingTheStreamsStayApart) {
  RunResult result = RunProcess(fakeAgyMcp({"ORVI_FAKE_STDERR=warning first"}));

  EXPECT_EQ(result.out, "ok: mcp add\n");
  EXPECT_EQ(result.err, "warning first\n");
}

TEST(ProcessMergeTest, OnlyStandardErrorCanFollowStandardOutput) {
  SpawnOptions in_follows;
  in_follows.argv = {orvi::testing::FakeTool("agy"), "--version"};
  in_follows.in = Stdio::Stdout;
  SpawnOptions out_follows = in_follows;
  // Standard input is made valid again, so that the refusal can come from the output setting
  // alone.
  out_follows.in = Stdio::Null;
  out_follows.out = Stdio::Stdout;

  EXPECT_THROW(Child::Spawn(in_follows), ProcessError);
  EXPECT_THROW(Child::Spawn(out_follows), ProcessError);
}

}  // namespace
}  // namespace orvi::base
