// `orvi memory` and `orvi remind` run as child processes over a home folder of
// the test's own; the test reads and seeds the same database in process.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "config/paths.h"
#include "fakes/fake_notifications.h"
#include "orvi/open_store.h"
#include "store/memories.h"
#include "store/reminders.h"
#include "store/tasks.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace orvi::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ProgramResult;
using ::testing::StartsWith;

class MemoryRemindCliTest : public ::testing::Test {
 protected:
  testing::TestHome home_;

  ProgramResult Run(const std::vector<std::string>& args,
                    std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> argv = {testing::OrviBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::RunOptions options;
    options.env = std::move(env);
    ProgramResult r = testing::RunProgram(argv, options);
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  // The database the program uses, opened in this process.
  std::unique_ptr<store::Store> Open() { return openStore(config::ResolvePaths()); }

  std::size_t MemoryCount() { return store::ListMemories(*Open(), "all").size(); }

  // A board holding one task, overdue since the day before yesterday.
  void OnlyAnOverdueTask() {
    auto s = Open();
    for (const store::Task& task : store::ListTasks(*s)) store::DeleteTask(*s, task.ID);
    store::Task task;
    task.Title = "过期的事项";
    task.DueDate = base::LocalDate(base::Now() - std::chrono::hours(48));
    store::CreateTask(*s, "test", "", task);
  }
  std::size_t AlertCount() {
    std::size_t n = 0;
    for (const store::Reminder& r : store::ListReminders(*Open(), "all")) {
      if (r.Kind == "morning_brief") ++n;
    }
    return n;
  }
};

TEST_F(MemoryRemindCliTest, AddedMemoryIsListedFirst) {
  ProgramResult add = Run({"memory", "add", "-c", "rule", "-t", "标题", "内容"});
  ASSERT_EQ(add.exit_status, 0) << add.err;
  EXPECT_THAT(add.err, IsEmpty());
  const std::vector<store::Memory> stored = store::ListMemories(*Open(), "all");
  ASSERT_FALSE(stored.empty());
  const store::Memory& m = stored.front();
  EXPECT_EQ(add.out, "已写入本地长期记忆 #" + std::to_string(m.ID) + " [rule] 标题\n");
  EXPECT_EQ(m.Content, "内容");
  EXPECT_TRUE(m.Pinned);
  EXPECT_EQ(m.Source, "cli");

  const std::string listing = "本地个人记忆（共 " + std::to_string(stored.size()) + " 条）：\n" +
                              "  * #" + std::to_string(m.ID) + " [rule] 标题\n      内容\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"memory"}, {"mem", "ls"}, {"memories", "list", "ignored"}}) {
    SCOPED_TRACE(args.front());
    ProgramResult r = Run(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.out, StartsWith(listing));
    EXPECT_THAT(r.err, IsEmpty());
  }
}

TEST_F(MemoryRemindCliTest, MemoryListMarksOnlyPinnedMemories) {
  {
    auto s = Open();
    store::Memory in;
    in.Title = "未置顶";
    in.Content = "背景";
    in.Category = "context";
    store::CreateMemory(*s, in);
  }
  ProgramResult r = Run({"memory"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.out, HasSubstr("\n    #"));
  EXPECT_THAT(r.out, HasSubstr(" [context] 未置顶\n      背景\n"));
}

TEST_F(MemoryRemindCliTest, MemoryAddLeavesDefaultsToTheStore) {
  const std::string content = "周一上午九点前把上周的经营数据整理成表发给财务和销售负责人";
  ProgramResult r = Run({"memory", "add", "-c", "idea", content});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const store::Memory m = store::ListMemories(*Open(), "all").front();
  EXPECT_EQ(m.Category, "context");
  EXPECT_EQ(m.Title, "周一上午九点前把上周的经营数据整理成表发给财...");
  EXPECT_EQ(r.out, "已写入本地长期记忆 #" + std::to_string(m.ID) + " [context] " + m.Title + "\n");
}

TEST_F(MemoryRemindCliTest, MemoryAddNeedsContent) {
  const std::string usage =
      "用法: orvi memory add [-c rule|people|preference|context|decision] [-t 标题] "
      "\"记忆内容\"\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"memory", "add"}, {"memory", "add", "-t", "只有标题"}}) {
    SCOPED_TRACE(args.size());
    const std::size_t before = MemoryCount();
    ProgramResult r = Run(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, usage);
    EXPECT_THAT(r.out, IsEmpty());
    EXPECT_EQ(MemoryCount(), before);
  }
}

TEST_F(MemoryRemindCliTest, UnknownWordsAndBadFlags) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  } cases[] = {
      {{"memory", "rm"}, 0, "用法: orvi memory [ls | add [-c 分类] \"内容\"]\n"},
      {{"remind", "Add"},
       0,
       "用法: orvi remind [ls | add [-at \"YYYY-MM-DD HH:MM\"] \"内容\" | check]\n"},
      {{"memory", "add", "-nope", "x"},
       2,
       "flag provided but not defined: -nope\nUsage of memory add:\n"},
      {{"remind", "add", "-in", "5m", "x"},
       2,
       "flag provided but not defined: -in\nUsage of remind add:\n"},
      {{"remind", "add"}, 1, "用法: orvi remind add [-at \"YYYY-MM-DD HH:MM\"] \"提醒内容\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProgramResult r = Run(c.args);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_THAT(r.err, StartsWith(c.err_start));
    if (c.status != 2) {
      EXPECT_EQ(r.err, c.err_start);
    }
    EXPECT_THAT(r.out, IsEmpty());
  }
  // Each opened the store before looking at its words.
  EXPECT_TRUE(std::filesystem::is_regular_file(home_.home() + "/data/orvi.db"));
}

TEST_F(MemoryRemindCliTest, AddedReminderIsListed) {
  ProgramResult add = Run({"remind", "add", "--at", "2026-12-22 09:00", "开会"});
  ASSERT_EQ(add.exit_status, 0) << add.err;
  EXPECT_EQ(add.out, "已设定提醒 #1（2026-12-22 09:00）：开会\n");
  EXPECT_THAT(add.err, IsEmpty());

  for (const char* word : {"remind", "reminder", "reminders"}) {
    SCOPED_TRACE(word);
    ProgramResult r = Run({word});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out,
              "活跃提醒（共 1 条）：\n"
              "  #1 [pending | 2026-12-22 09:00] 开会\n"
              "      开会\n");
  }
  std::vector<store::Reminder> stored = store::ListReminders(*Open(), "all");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Kind, "custom");
  EXPECT_EQ(stored[0].Body, "开会");
}

TEST_F(MemoryRemindCliTest, NoActiveReminder) {
  {
    auto s = Open();
    store::Reminder done;
    done.Title = "已完成";
    done.Status = "done";
    store::CreateReminder(*s, done);
  }
  for (const char* word : {"ls", "list"}) {
    ProgramResult r = Run({"remind", word});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out,
              "当前无待触发或未处理的提醒。使用 `orvi remind add` 或 `orvi remind check`。\n");
  }
}

TEST_F(MemoryRemindCliTest, ListShowsFiredFirstAndCountsBeyondTheCap) {
  {
    auto s = Open();
    for (int i = 0; i < 84; ++i) {
      store::Reminder r;
      r.Title = "待办" + std::to_string(i);
      r.RemindAt = "2026-12-22 09:00";
      store::CreateReminder(*s, r);
    }
    store::Reminder fired;
    fired.Title = "已触发";
    fired.RemindAt = "2026-12-23 10:00";
    fired.Status = "fired";
    store::CreateReminder(*s, fired);
  }
  ProgramResult r = Run({"remind"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.out, StartsWith("活跃提醒（共 85 条）：\n"
                                "  #85 [fired | 2026-12-23 10:00] 已触发\n"
                                "  #84 [pending | 2026-12-22 09:00] 待办83\n"
                                "  #83 [pending | 2026-12-22 09:00] 待办82\n"));
  std::size_t entries = 0;
  for (std::size_t pos = r.out.find("\n  #"); pos != std::string::npos;
       pos = r.out.find("\n  #", pos + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 80u);
}

TEST_F(MemoryRemindCliTest, ReminderWithoutATimeIsDueInAnHourLocal) {
  const base::Zone plus8 = base::Zone::Fixed(8 * 3600);
  const std::string before = base::LocalMinute(base::Now() + std::chrono::hours(1), plus8);
  ProgramResult r = Run({"remind", "add", "喝水"}, {{"TZ", "<+08>-8"}});
  const std::string after = base::LocalMinute(base::Now() + std::chrono::hours(1), plus8);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::string at = store::ListReminders(*Open(), "all").at(0).RemindAt;
  EXPECT_TRUE(at == before || at == after) << at;
  EXPECT_EQ(r.out, "已设定提醒 #1（" + at + "）：喝水\n");
}

TEST_F(MemoryRemindCliTest, AFlagAfterTheTextIsPartOfTheText) {
  ProgramResult r = Run({"remind", "add", "开会", "--at", "2026-12-22 09:00"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("：开会 --at 2026-12-22 09:00\n"));
}

TEST_F(MemoryRemindCliTest, RemindCheckFiresShowsAndRecordsOneAlert) {
  testing::PrivateSessionBus bus;
  testing::FakeNotificationService notices(bus.address());
  OnlyAnOverdueTask();
  {
    store::Reminder due;
    due.Title = "交周报";
    due.RemindAt = base::LocalMinute(base::Now());
    store::CreateReminder(*Open(), due);
  }

  ProgramResult first = Run({"remind", "check"});

  EXPECT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(first.out, "巡检发现：已过期 1 项。\n");
  EXPECT_THAT(first.err, IsEmpty());
  const std::vector<testing::ReceivedNotice> shown = notices.Notices();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].summary, "Orvi 提醒");
  EXPECT_EQ(shown[0].body, "交周报 - 已到达设定提醒时间，点击打开 Orvi 查看处理。");
  EXPECT_EQ(shown[1].summary, "Orvi · 主动巡检");
  EXPECT_EQ(shown[1].body, "每日主动巡检 - 巡检发现：已过期 1 项。");
  EXPECT_EQ(AlertCount(), 1u);

  ProgramResult again = Run({"remind", "check"});
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_EQ(again.out, "巡检发现：已过期 1 项。\n") << "the same summary, held back";
  EXPECT_EQ(notices.Notices().size(), 2u);
  EXPECT_EQ(AlertCount(), 1u);
}

TEST_F(MemoryRemindCliTest, RemindCheckWithoutSessionBusStillScansAndRecords) {
  OnlyAnOverdueTask();

  ProgramResult r = Run({"remind", "check"},
                        {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_.root() + "/no-bus"}});

  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "巡检发现：已过期 1 项。\n");
  EXPECT_THAT(r.err, HasSubstr("desktop notice: no session bus"));
  EXPECT_EQ(AlertCount(), 1u);
}

}  // namespace
}  // namespace orvi::cli
