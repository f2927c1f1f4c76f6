// ls, add and mount, run as the orvi binary over a home folder of the test's
// own.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/tasks.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace orvi::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;
using testing::OrviBinary;
using testing::ProgramResult;
using testing::RunOptions;
using testing::RunProgram;

using Env = std::map<std::string, std::optional<std::string>>;

// Fixture that works on one home folder from two sides: a test seeds tasks through the store
// library, then runs the orvi binary as a child process and judges its exit status, stdout and
// stderr.
class TasksCliTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
  testing::TempDir folders_;

  // Puts the binary's path in front of `args`. A run that hangs or dies by a signal fails the test
  // here, but only through EXPECT, so the result still comes back for the caller's own checks.
  ProgramResult Run(const std::vector<std::string>& args, Env env = {}) {
    std::vector<std::string> argv = {OrviBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.env = std::move(env);
    ProgramResult result = RunProgram(argv, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.term_signal, 0);
    return result;
  }

  // These paths have to be the ones the binary uses for the same home, or seeded tasks would not
  // show up in `ls`.
  std::unique_ptr<store::Store> OpenStore() {
    return store::Store::Open(home_.home() + "/data/orvi.db", home_.home() + "/mounts", "");
  }

  // Just these tasks, whatever starter data a new database gets. (A board
  // left empty would get the starter tasks again at the next open.)
  void Board(const std::vector<store::Task>& tasks) {
    // The store is a local, so it is closed when Board returns, before a test starts the binary on
    // the same database.
    auto store = OpenStore();
    for (const store::Task& t : store::ListTasks(*store)) store::DeleteTask(*store, t.ID);
    for (const store::Task& t : tasks) store::CreateTask(*store, "test", "", t);
  }

  // Owner and Due are fixed, so a seeded task's line in the listing ends in "(Lina | 本周)". Tasks
  // made by `add` show another owner and an empty due field.
  static store::Task MakeTask(const std::string& title, const std::string& quad,
                              const std::string& status, const std::string& sector,
                              std::vector<std::string> done_items = {}) {
    store::Task t;
    t.Title = title;
    t.Quad = quad;
    t.Status = status;
    t.Sector = sector;
    t.Owner = "Lina";
    t.Due = "本周";
    t.DoneItems = std::move(done_items);
    return t;
  }

  // Makes missing parents too, so a nested name such as "some/folder" works in one call.
  std::string Folder(const std::string& name) {
    fs::create_directories(folders_.Sub(name));
    return folders_.Sub(name);
  }
};

TEST_F(TasksCliTest, AnAddedTaskIsListedUnderItsQuadrant) {
  // The board must not be empty, or the starter tasks would return. A finished task fills it
  // without showing, since a plain `ls` hides done tasks.
  Board({MakeTask("already done", "q1", "done", "工作")});

  ProgramResult added = Run({"add", "-q", "q1", "-s", "工作", "写周报"});
  ProgramResult listed = Run({"ls"});

  EXPECT_EQ(added.exit_status, 0);
  // The task's ID differs from run to run, so only its shape is checked: "t_", hex digits, "_",
  // then eight hex digits.
  EXPECT_THAT(
      added.out,
      MatchesRegex("已保存至 SQLite: \\[t_[0-9a-f]+_[0-9a-f]{8}\\] \\(Q1 · 工作\\) 写周报\n"));
  EXPECT_EQ(added.err, "");
  EXPECT_EQ(listed.exit_status, 0);
  // Two q1 tasks exist by now, yet the heading counts 1: the number covers the tasks shown, not
  // those hidden as done.
  EXPECT_EQ(listed.out,
            "\n=== Q1 · 重要且紧急（立刻亲自抓） (1) ===\n  [ ] [工作] 写周报  (Ilvo | )\n\n");
}

TEST_F(TasksCliTest, FlagsAfterTheTitleArePartOfTheTitle) {
  ProgramResult added = Run({"add", "买牛奶", "-q", "q1"});

  EXPECT_EQ(added.exit_status, 0);
  // Option reading stops at the title, so "-q q1" is kept as text and the task lands in the
  // default quadrant and sector, Q2 and 个人事务.
  EXPECT_THAT(added.out, MatchesRegex(".*\\(Q2 · 个人事务\\) 买牛奶 -q q1\n"));
}

TEST_F(TasksCliTest, TheListingFiltersAndGroupsByQuadrant) {
  // One task for each quadrant and each with its own status, so the output of a filter tells which
  // tasks it let through. Only the first has finished items, which add a second line.
  Board({
      MakeTask("blocked one", "q1", "blocked", "工作", {"提纲", "初稿"}),
      MakeTask("open one", "q2", "open", "工作"),
      MakeTask("finished", "q3", "done", "工作"),
      MakeTask("parked", "q4", "frozen", "生活"),
  });
  const std::string q1 =
      "\n=== Q1 · 重要且紧急（立刻亲自抓） (1) ===\n"
      "  [!] [工作] blocked one  (Lina | 本周)\n"
      "      已落地: 提纲；初稿\n";
  const std::string q2 =
      "\n=== Q2 · 重要不紧急（重点排期） (1) ===\n  [ ] [工作] open one  (Lina | 本周)\n";
  const std::string q3 =
      "\n=== Q3 · 紧急不重要（坚决授权） (1) ===\n  [x] [工作] finished  (Lina | 本周)\n";
  const std::string q4 =
      "\n=== Q4 · 不重要不紧急（冻结止损） (1) ===\n  [ ] [生活] parked  (Lina | 本周)\n";

  // Without --all or --done, finished tasks stay hidden even when their quadrant is asked for, so
  // "--q3 --q1" prints Q1 alone. --done wins over --all. A plain word ends the options: in the
  // "ignored" case --q1 has no effect, and the 生活 task of Q4 is still printed.
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"ls"}, q1 + q2 + q4 + "\n"},
      {{"list", "--q3", "--q1"}, q1 + "\n"},
      {{"-l", "--done"}, q3 + "\n"},
      {{"ls", "--all", "--done"}, q3 + "\n"},
      {{"ls", "--all"}, q1 + q2 + q3 + q4 + "\n"},
      {{"ls", "-s", "生活", "ignored", "--q1"}, q4 + "\n"},
      {{"ls", "-s", "无此板块"}, "（暂无匹配事项）\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProgramResult r = Run(c.args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(TasksCliTest, AMountedFolderIsListedAndRemoved) {
  const std::string folder = Folder("some/folder");

  ProgramResult added = Run({"mount", "add", "-d", "资料", "docs", folder});
  // `mount` with no subcommand lists the mounts.
  ProgramResult listed = Run({"mount"});

  EXPECT_EQ(added.exit_status, 0);
  EXPECT_EQ(added.out, "已挂载 @docs -> " + folder + "（Web 浏览与 agy --add-dir 已自动生效）\n");
  EXPECT_EQ(listed.exit_status, 0);
  EXPECT_EQ(listed.out, "已挂载 1 个本地资料目录：\n  @docs           [正常] " + folder +
                            "\n                  资料\n");

  // The folder is empty, so a plain remove is enough. The mount outlives its folder: the listing
  // marks the path as missing instead of dropping the entry.
  fs::remove(folder);
  EXPECT_EQ(Run({"mounts", "ls"}).out,
            "已挂载 1 个本地资料目录：\n  @docs           [路径不存在] " + folder +
                "\n                  资料\n");

  ProgramResult removed = Run({"mount", "rm", "docs"});
  EXPECT_EQ(removed.exit_status, 0);
  EXPECT_EQ(removed.out, "已取消挂载 @docs（本地原文件未被修改）\n");
  // Removing an alias that is not there is no error: status 0, with the message on stdout.
  ProgramResult again = Run({"mount", "del", "docs"});
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_EQ(again.out, "未找到挂载别名 @docs\n");
  EXPECT_EQ(Run({"mount", "list"}).out,
            "尚未挂载任何本地资料目录。使用 `orvi mount add <别名> <路径>` 添加。\n");
}

TEST_F(TasksCliTest, TheDefaultMaterialFolderIsMountedOnFirstOpen) {
  const std::string folder = Folder("material");

  // Nothing has opened the store before this run, so it is the first open, the one at which the
  // default folder gets mounted.
  ProgramResult listed = Run({"mount"}, {{"ORVI_DEFAULT_MOUNT", folder}});

  // The alias is padded to 16 columns after an indent of 2, which puts the description line at
  // column 18. Its wording is left open.
  EXPECT_THAT(listed.out, MatchesRegex("已挂载 1 个本地资料目录：\n  @tormel         \\[正常\\] " +
                                       folder + "\n {18}.+\n"));
}

// Usage mistakes and refused mounts both leave stdout empty and explain themselves on stderr. The
// bad alias comes with an existing folder and the missing folder with a good alias, so each
// refusal has one possible cause.
TEST_F(TasksCliTest, MountMisuseAndRefusalsEndWithStatusOne) {
  const std::string folder = Folder("f");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"mount", "add", "docs"}, "用法: orvi mount add [-d 描述] <别名> <本地目录路径>\n"},
      {{"mount", "rm"}, "用法: orvi mount rm <别名>\n"},
      {{"mount", "remove"}, "用法: orvi mount rm <别名>\n"},
      {{"mount", "bogus"}, "用法: orvi mount [ls | add <别名> <路径> | rm <别名>]\n"},
      {{"mount", "add", "中文", folder},
       "挂载失败: 挂载别名仅支持字母、数字、短横线或下划线（1–32 字符）\n"},
      {{"mount", "add", "docs", folders_.Sub("missing")},
       "挂载失败: 目标目录不存在或不是文件夹: " + folders_.Sub("missing") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProgramResult r = Run(c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace orvi::cli
