// The orvi binary run as a child process in a home folder of the test's own.

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/version.h"
#include "orvi/open_store.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace orvi::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::OrviBinary;
using testing::ProgramResult;
using testing::RunOptions;
using testing::RunProgram;
using ::testing::StartsWith;

using Env = std::map<std::string, std::optional<std::string>>;

// Checks the command line from outside: which words are accepted, which stream and exit status
// each outcome uses, and how early a command gives up. Run starts the binary with optional
// environment changes, and most cases are table rows fed through it. HomeCreated serves as the
// witness for order, because a missing home folder after a run shows that the command ended before
// the store was opened. Tests that do need a store, or a failing one, point ORVI_HOME somewhere
// else. The last test calls a function directly instead of starting a child.
class OrviCliTest : public ::testing::Test {
 protected:
  testing::TestHome home_;

  ProgramResult Run(const std::vector<std::string>& args, Env env = {}) {
    std::vector<std::string> argv = {OrviBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.env = std::move(env);
    ProgramResult result = RunProgram(argv, options);
    EXPECT_FALSE(result.timed_out);
    // A crash would show up as a signal and not as an exit status, so it is ruled out here for
    // every run.
    EXPECT_EQ(result.term_signal, 0);
    return result;
  }

  bool HomeCreated() const { return fs::exists(home_.home()); }

  // A fresh Orvi home folder under the test's root, for one case of a table.
  std::string CaseHome(const std::string& name) const { return home_.root() + "/" + name; }
};

TEST_F(OrviCliTest, VersionPrintsTheVersionLine) {
  for (const char* word : {"version", "-v", "--version"}) {
    SCOPED_TRACE(word);
    ProgramResult r = Run({word});

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, std::string("orvi ") + kVersion + "\n");
    EXPECT_THAT(r.err, IsEmpty());
  }
  // Checked once after the loop, as no spelling may create the folder and it would still be there
  // from an earlier pass.
  EXPECT_FALSE(HomeCreated());
}

TEST_F(OrviCliTest, HelpPrintsTheUsageOnStandardOutput) {
  for (const char* word : {"help", "-h", "--help"}) {
    SCOPED_TRACE(word);
    ProgramResult r = Run({word});

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.out, StartsWith(std::string("Orvi (") + kVersion + ")"));
    EXPECT_THAT(r.out, HasSubstr("\n用法：\n"));
    for (const char* form :
         {"orvi web", "orvi ls", "orvi add", "orvi do", "orvi brief", "orvi memory add",
          "orvi remind add", "orvi remind check", "orvi mount add", "orvi mount rm", "orvi start",
          "orvi stop", "orvi restart", "orvi status", "--version"}) {
      EXPECT_THAT(r.out, HasSubstr(form));
    }
    EXPECT_THAT(r.out, HasSubstr("~/.orvi/"));
    EXPECT_THAT(r.out, HasSubstr("ORVI_HOME"));
    EXPECT_THAT(r.out, HasSubstr("~/.orvi/data/orvi.db"));
    EXPECT_THAT(r.err, IsEmpty());
  }
  EXPECT_FALSE(HomeCreated());
}

TEST_F(OrviCliTest, UnknownDashedWordPrintsTheLineAndTheUsage) {
  // Taken from a real help run, so the comparison covers the full text without a copy of it here.
  const std::string usage = Run({"help"}).out;

  ProgramResult r = Run({"-x"});

  EXPECT_EQ(r.exit_status, 1);
  // The complaint goes to standard error and the usage to standard output, unlike the flag errors
  // of subcommands, which put both on standard error.
  EXPECT_EQ(r.err, "未知子命令: -x\n\n");
  EXPECT_EQ(r.out, usage);
  EXPECT_FALSE(HomeCreated());
}

TEST_F(OrviCliTest, BadFlagGivesTheParserMessageAndStatusTwoWithoutOpening) {
  // Only the start of the message is listed, since the flag descriptions follow it. The rows also
  // fix some finer points: list reports itself as ls, one dash or two are reported alike as one,
  // and -q5 is a flag named q5, not -q with the value 5.
  const struct {
    std::vector<std::string> args;
    std::string err_start;
  } cases[] = {
      {{"serve", "--port", "abc"},
       "invalid value \"abc\" for flag -port: parse error\nUsage of serve:\n"},
      {{"ls", "--nope"}, "flag provided but not defined: -nope\nUsage of ls:\n"},
      {{"list", "-q5"}, "flag provided but not defined: -q5\nUsage of ls:\n"},
      {{"web", "-host"}, "flag needs an argument: -host\nUsage of web:\n"},
      {{"add", "-q"}, "flag needs an argument: -q\nUsage of add:\n"},
      {{"do", "--yes=maybe", "整理"}, "invalid boolean value \"maybe\" for -yes: parse error\n"},
      {{"status", "-port=1x"}, "invalid value \"1x\" for flag -port: parse error\n"},
      {{"start", "-nope"}, "flag provided but not defined: -nope\nUsage of start:\n"},
  };
  for (const auto& c : cases) {
    // Reading the second word is valid because each row has at least two.
    SCOPED_TRACE(c.args.front() + " " + c.args.at(1));
    ProgramResult r = Run(c.args);

    EXPECT_EQ(r.exit_status, 2);
    EXPECT_THAT(r.err, StartsWith(c.err_start));
    EXPECT_THAT(r.out, IsEmpty());
  }
  EXPECT_FALSE(HomeCreated());
}

TEST_F(OrviCliTest, SubcommandHelpPrintsItsFlagsWithStatusZero) {
  ProgramResult web = Run({"web", "-h"});

  EXPECT_EQ(web.exit_status, 0);
  // The usage is compared in full for one subcommand, which fixes the layout: flags in
  // alphabetical order, the description on its own line after four spaces and a tab, and the
  // default quoted for strings but not for numbers.
  EXPECT_EQ(web.err,
            "Usage of web:\n"
            "  -host string\n    \t监听地址 (default \"127.0.0.1\")\n"
            "  -no-browser\n    \t仅启动不自动打开浏览器\n"
            "  -port int\n    \t监听端口 (default 3789)\n");
  EXPECT_THAT(web.out, IsEmpty());

  // One line per subcommand is enough here. The add row shows that help is still honoured after
  // another flag and its value have been read, and the ask row that it has the flags of do.
  const struct {
    std::vector<std::string> args;
    std::string flag_line;
  } cases[] = {
      {{"serve", "--help"}, "  -port int\n"},
      {{"ls", "-help"}, "  -s string\n    \t按板块筛选 (default \"all\")\n"},
      {{"add", "-q", "q1", "-h"}, "  -o string\n    \t负责人 (default \"Ilvo\")\n"},
      {{"ask", "-h"}, "  -yes\n    \t解析后直接写入 SQLite（不需交互确认）\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    ProgramResult r = Run(c.args);

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.err, HasSubstr(c.flag_line));
  }
  EXPECT_FALSE(HomeCreated());
}

TEST_F(OrviCliTest, MissingTextPrintsTheUsageLineBeforeAnyDatabaseIsMade) {
  const std::string add_usage =
      "用法: orvi add [-q q1] [-s 板块] [-o 负责人] [-d 截止日] \"事项标题\"\n";
  const std::string do_usage = "用法: orvi do [--yes] \"自然语言指令（新增或更新进展）\"\n";
  // Blank text counts as missing text, and that includes the ideographic space U+3000 and the
  // no-break space U+00A0. An empty or blank first word is no subcommand, so it is taken as free
  // text and gets the usage line of do.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"add"}, add_usage},
      {{"add", "-q", "q1", "-s", "工作"}, add_usage},
      {{"add", " ", "\u3000\u00a0"}, add_usage},
      {{"do"}, do_usage},
      {{"ask", "--yes", "--"}, do_usage},
      {{""}, do_usage},
      {{" \t"}, do_usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProgramResult r = Run(c.args);

    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_THAT(r.out, IsEmpty());
  }
  EXPECT_FALSE(HomeCreated());
}

TEST_F(OrviCliTest, SubcommandsOpenTheStoreFirst) {
  const struct {
    std::vector<std::string> args;
  } cases[] = {
      {{"reminder", "check"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A folder per row, so each run starts without a database even if rows are added.
    const std::string home = CaseHome("case-" + std::to_string(n++));

    ProgramResult r = Run(c.args, {{"ORVI_HOME", home}});

    // The scan ran over the new database (its starter tasks): one summary line.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("巡检发现："));
    // The first line break must be the last character, which means exactly one line. Empty output
    // would pass this alone, since npos equals size() - 1 for size 0, so the prefix check above is
    // needed too.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    // The empty entry stands for the home folder itself.
    for (const char* dir : {"", "/data", "/logs", "/run", "/mounts", "/notes", "/inbox"}) {
      EXPECT_TRUE(fs::is_directory(home + dir)) << home + dir;
    }
    EXPECT_TRUE(fs::is_regular_file(home + "/data/orvi.db"));
  }
}

TEST_F(OrviCliTest, StopDoesNotOpenTheStore) {
  // The unknown flag does not lead to status 2, so stop does not parse its further words.
  ProgramResult r = Run({"stop", "--ignored"});

  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "Orvi 当前未在后台运行\n");
  EXPECT_FALSE(HomeCreated());
}

TEST_F(OrviCliTest, RestartIsStopThenStartWithTheFurtherWords) {
  ProgramResult bad_flag = Run({"restart", "--port", "x"});
  EXPECT_EQ(bad_flag.exit_status, 2);
  // The stop half has already run and printed by the time the start half rejects the port, so a
  // bad flag does not keep a running service from being stopped first.
  EXPECT_EQ(bad_flag.out, "Orvi 当前未在后台运行\n");
  EXPECT_THAT(bad_flag.err, StartsWith("invalid value \"x\""));
}

TEST_F(OrviCliTest, StoreThatCannotBeOpenedGivesTheSubcommandsOwnLine) {
  const std::string blocker = home_.root() + "/blocker";
  // A regular file in the middle of the path makes creating the home folder fail for any user,
  // root included, which a folder without write permission would not.
  std::ofstream(blocker) << "a regular file, not a folder";
  const Env env = {{"ORVI_HOME", blocker + "/home"}};
  // The wording differs by subcommand, so each has its own row. The row with no words at all
  // expects the same line as web, and the bare text row the same as do-style commands.
  const struct {
    std::vector<std::string> args;
    std::string prefix;
  } cases[] = {
      {{"ls"}, "打开数据库失败: "},
      {{"add", "买牛奶"}, "打开数据库失败: "},
      {{"买牛奶"}, "打开数据库失败: "},
      {{"brief"}, "打开数据库失败: "},
      {{"memory"}, "打开数据库失败: "},
      {{"remind"}, "打开数据库失败: "},
      {{"mount"}, "打开数据库失败: "},
      {{"serve"}, "初始化 SQLite 失败: "},
      {{"start"}, "初始化失败: "},
      {{"web"}, "初始化失败: "},
      {{}, "初始化失败: "},
      {{"status"}, "无法读取数据库: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProgramResult r = Run(c.args, env);

    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.err, StartsWith(c.prefix));
    // The 1 stands for the closing line break, so at least one character of detail must follow the
    // prefix.
    EXPECT_GT(r.err.size(), c.prefix.size() + 1) << "the line names the failure";
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
    EXPECT_THAT(r.out, IsEmpty());
  }
}

TEST_F(OrviCliTest, UnresolvableHomeIsReported) {
  // Clearing HOME is not enough to make the home folder unknown when the password database has an
  // entry for the user. The case can only be produced where that entry is absent or blank, and the
  // test is skipped elsewhere.
  passwd* entry = ::getpwuid(::getuid());
  if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] != '\0') {
    GTEST_SKIP() << "the password database names a home folder for this user";
  }

  // An empty optional removes the variable from the child's environment, which is different from
  // setting it to an empty string.
  ProgramResult r = Run({"ls"}, {{"ORVI_HOME", std::nullopt}, {"HOME", std::nullopt}});

  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, StartsWith("无法解析主目录: "));
}

TEST(DefaultMountTest, EnvironmentValueIsOfferedUncheckedAndEmptyMeansNone) {
  {
    // The folder does not exist, yet the value must come back unchanged, so checking the path is
    // left to the caller.
    testing::ScopedEnv env("ORVI_DEFAULT_MOUNT", "/no/such/folder");
    EXPECT_EQ(defaultTormelMountPath(), "/no/such/folder");
  }
  // A variable set to nothing and one not set at all must give the same result.
  for (const std::optional<std::string>& unset :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    testing::ScopedEnv env("ORVI_DEFAULT_MOUNT", unset);
    EXPECT_EQ(defaultTormelMountPath(), "");
  }
}

}  // namespace
}  // namespace orvi::cli
