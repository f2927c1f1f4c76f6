// brief runs as the orvi binary over a home folder of the test's own, with
// the fake agy on the search path or no back end at all.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/assistant_log.h"
#include "store/store.h"
#include "store/tasks.h"
#include "support/fakes.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace orvi::cli {
namespace {

using ::testing::HasSubstr;
using testing::OrviBinary;
using testing::ProgramResult;
using testing::RunOptions;
using testing::RunProgram;
using ::testing::StartsWith;

using Env = std::map<std::string, std::optional<std::string>>;

// Runs the brief subcommand as a child process and then reads the database it wrote to see what
// was logged. The choice of back end is steered through the search path: a test either links the
// fake agy into an otherwise empty folder or leaves that folder empty to get the local rules.
// Brief runs the command, and OpenStore and LastMessage look at the same database from the test's
// side, before or after the run.
class BriefCliTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
  // A search path that holds only what a test puts there.
  const std::string bin_ = home_.root() + "/bin";
  const std::string db_path_ = home_.home() + "/data/orvi.db";

  void SetUp() override { std::filesystem::create_directories(bin_); }

  ProgramResult Brief(Env env = {}, const std::vector<std::string>& words = {}) {
    RunOptions options;
    // Set after the caller's values are in, so no test can bring back the machine's own search
    // path and pick up a real agy.
    env["PATH"] = bin_;
    options.env = std::move(env);
    std::vector<std::string> argv = {OrviBinary(), "brief"};
    argv.insert(argv.end(), words.begin(), words.end());
    ProgramResult result = RunProgram(argv, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.term_signal, 0);
    return result;
  }

  std::unique_ptr<store::Store> OpenStore() {
    return store::Store::Open(db_path_, home_.home() + "/mounts", "");
  }

  // The newest message of the conversation log.
  store::AssistantMessage LastMessage() {
    // The handle lives only for this call, so each call reads the database afresh.
    auto store = OpenStore();
    std::vector<store::AssistantMessage> messages = store::ListMessages(*store, 100);
    EXPECT_FALSE(messages.empty());
    // EXPECT does not end the function, so an empty log must not reach back(). The blank message
    // returned instead makes the caller's comparisons fail in the ordinary way.
    return messages.empty() ? store::AssistantMessage{} : messages.back();
  }
};

TEST_F(BriefCliTest, TheFakeAgyWritesTheBriefAndItIsLoggedAsABrief) {
  testing::LinkFake("agy", bin_ + "/agy");

  // The child gets its canned reply through the environment. Only the text under "reply" should be
  // printed and logged, not the surrounding JSON.
  ProgramResult r = Brief({{"ORVI_FAKE_REPLY", R"({"reply":"## 今日工作简报","actions":[]})"}});

  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "\n=== Orvi 今日简报 (agy) ===\n## 今日工作简报\n");
  store::AssistantMessage m = LastMessage();
  EXPECT_EQ(m.Role, "assistant");
  EXPECT_EQ(m.InputMode, "brief");
  // A brief carries no actions to confirm, so it is logged as applied at once.
  EXPECT_EQ(m.Applied, 1);
  EXPECT_EQ(m.Engine, "agy");
  EXPECT_EQ(m.Content, "## 今日工作简报");
}

TEST_F(BriefCliTest, WithoutABackEndTheLocalOverviewIsPrinted) {
  {
    // The inner block closes this handle before the binary opens the same database. The task
    // created here gives the local overview a title that can be looked for in the output.
    auto store = OpenStore();
    store::Task task;
    task.Title = "发布 2.0";
    task.Quad = "q1";
    store::CreateTask(*store, "test", "", task);
  }

  ProgramResult r = Brief();

  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out,
              StartsWith("\n=== Orvi 今日简报 (local_fallback) ===\n当前为本地规则兜底模式"));
  EXPECT_THAT(r.out, HasSubstr("发布 2.0"));
  EXPECT_EQ(LastMessage().Engine, "local_fallback");
  EXPECT_EQ(LastMessage().InputMode, "brief");
}

}  // namespace
}  // namespace orvi::cli
