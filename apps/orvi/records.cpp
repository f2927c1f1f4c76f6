/*
 * Carries out the memory and remind subcommands and prints their results. runMemory and runRemind
 * own the open store, pick an action by the first word and pass the remaining words to a helper
 * that borrows the store. The list and add helpers turn an orvi::Error from the store into a
 * message and status 1, so control returns to the runner, which closes the store and passes the
 * status on. Results go to std::cout, failures and usage hints to std::cerr.
 */
#include "store/records.h"

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "command_support.h"
#include "commands.h"
#include "scheduler/scheduler.h"
#include "store/memories.h"
#include "store/reminders.h"

// memory, remind and mount open the store first and only then look at their
// words (an action word, then its own flags).

namespace orvi::cli {
namespace {

// No words at all also means listing. The empty test comes first because front() must not be
// called on an empty vector.
bool isListWord(const std::vector<std::string>& args) {
  return args.empty() || args.front() == "ls" || args.front() == "list";
}

// Needs at least one word, since begin() + 1 is invalid on an empty vector. The callers get here
// only after isListWord has taken the empty case.
std::vector<std::string> afterActionWord(const std::vector<std::string>& args) {
  return std::vector<std::string>(args.begin() + 1, args.end());
}

int listMemories(store::Store& store) {
  std::vector<store::Memory> memories;
  // The whole list is read before the heading is printed, so a failed query leaves nothing on
  // std::cout.
  try {
    memories = store::ListMemories(store, "all");
  } catch (const orvi::Error& e) {
    std::cerr << "查询失败: " << e.what() << "\n";
    return 1;
  }
  std::cout << "本地个人记忆（共 " << memories.size() << " 条）：\n";
  for (const store::Memory& m : memories) {
    std::cout << "  " << (m.Pinned ? "* " : "  ") << "#" << m.ID << " [" << m.Category << "] "
              << m.Title << "\n      " << m.Content << "\n";
  }
  return 0;
}

int addMemory(store::Store& store, const std::vector<std::string>& args) {
  std::string category, title;
  FlagSet flags("memory add");
  flags.Text("c", &category, "context", "分类 rule|people|preference|context|decision");
  flags.Text("t", &title, "", "简短标题");
  FlagParse parsed = flags.Parse(args);
  // A help request arrives here with status 0 and a bad flag with 2; either way nothing is stored.
  if (!parsed.ok()) return *parsed.exit_status;

  // Flags must come before the content: in "add text -t x" parsing stops at "text", and "-t" and
  // "x" become part of the content.
  const std::string content = joinWords(parsed.args);
  if (content.empty()) {
    std::cerr << "用法: orvi memory add [-c rule|people|preference|context|decision] [-t 标题] "
                 "\"记忆内容\"\n";
    return 1;
  }
  store::Memory in;
  in.Category = category;
  in.Title = title;
  in.Content = content;
  in.Pinned = true;
  in.Source = "cli";
  try {
    // The confirmation is printed from the returned record, because the input carries no ID.
    const store::Memory m = store::CreateMemory(store, in);
    std::cout << "已写入本地长期记忆 #" << m.ID << " [" << m.Category << "] " << m.Title << "\n";
  } catch (const orvi::Error& e) {
    std::cerr << "保存失败: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

int listReminders(store::Store& store) {
  std::vector<store::Reminder> reminders;
  std::int64_t total = 0;
  try {
    reminders = store::ListReminders(store, "active");
    // The list stops at 80; the heading counts them all.
    total = store::CountActiveReminders(store);
  } catch (const orvi::Error& e) {
    std::cerr << "查询失败: " << e.what() << "\n";
    return 1;
  }
  // The list decides whether there is anything to show; total is used for the heading alone.
  if (reminders.empty()) {
    std::cout << "当前无待触发或未处理的提醒。使用 `orvi remind add` 或 `orvi remind check`。\n";
    return 0;
  }
  std::cout << "活跃提醒（共 " << total << " 条）：\n";
  for (const store::Reminder& r : reminders) {
    std::cout << "  #" << r.ID << " [" << r.Status << " | " << r.RemindAt << "] " << r.Title
              << "\n";
    if (!r.Body.empty()) std::cout << "      " << r.Body << "\n";
  }
  return 0;
}

int addReminder(store::Store& store, const std::vector<std::string>& args) {
  std::string at;
  FlagSet flags("remind add");
  // The default is worked out when the flag is defined, one hour ahead of the current time, so the
  // usage text shows a real time that differs from run to run. A value given with -at is passed to
  // CreateReminder as typed, without a check here.
  flags.Text("at", &at, base::LocalMinute(base::Now() + std::chrono::hours(1)),
             "触发时间 YYYY-MM-DD HH:MM");
  FlagParse parsed = flags.Parse(args);
  if (!parsed.ok()) return *parsed.exit_status;

  const std::string text = joinWords(parsed.args);
  if (text.empty()) {
    std::cerr << "用法: orvi remind add [-at \"YYYY-MM-DD HH:MM\"] \"提醒内容\"\n";
    return 1;
  }
  store::Reminder in;
  in.Kind = "custom";
  in.Status = "pending";
  in.Title = text;
  in.Body = text;
  in.RemindAt = at;
  try {
    const store::Reminder r = store::CreateReminder(store, in);
    std::cout << "已设定提醒 #" << r.ID << "（" << r.RemindAt << "）：" << r.Title << "\n";
  } catch (const orvi::Error& e) {
    std::cerr << "创建失败: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

// The status tells only whether the scan ran: once it returns, the result is 0 whatever the
// summary says.
int checkNow(store::Store& store) {
  // A scheduler of this run alone, with no pusher and no hooks: the notice
  // shows on this desktop and nothing goes to the chat channels.
  auto sched = scheduler::Scheduler::New(store);
  try {
    std::cout << sched->RunProactiveScan(true, true).Summary << "\n";
  } catch (const orvi::Error& e) {
    std::cerr << "巡检失败: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int runMemory(const config::Paths& paths, const std::vector<std::string>& args) {
  auto store = openStoreOrReport(paths, "打开数据库失败: ");
  if (store == nullptr) return 1;
  int status = 0;
  if (isListWord(args)) {
    status = listMemories(*store);
  } else if (args.front() == "add") {
    // front() is valid here, since isListWord has already taken the empty list.
    status = addMemory(*store, afterActionWord(args));
  } else {
    std::cerr << "用法: orvi memory [ls | add [-c 分类] \"内容\"]\n";
  }
  store->Close();
  return status;
}

int runRemind(const config::Paths& paths, const std::vector<std::string>& args) {
  auto store = openStoreOrReport(paths, "打开数据库失败: ");
  if (store == nullptr) return 1;
  int status = 0;
  if (isListWord(args)) {
    status = listReminders(*store);
  } else if (args.front() == "add") {
    status = addReminder(*store, afterActionWord(args));
  } else if (args.front() == "check") {
    // The sched variable of checkNow goes out of scope when it returns, before the store it was
    // given is closed below.
    status = checkNow(*store);
  } else {
    std::cerr << "用法: orvi remind [ls | add [-at \"YYYY-MM-DD HH:MM\"] \"内容\" | check]\n";
  }
  store->Close();
  return status;
}

}  // namespace orvi::cli
