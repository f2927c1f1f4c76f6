/*
 * Lists and adds tasks, and manages the mounted folders, from the command line. runList turns its
 * switches into a filter, feeds each task it reads to a Board and prints the board at the end;
 * runAdd builds one task from flags and words and stores it. Both parse their words before opening
 * the store, so a help request or a bad flag does not touch the database. runMount opens the store
 * first and lends it to listMounts, addMount or removeMount, whose status it returns after
 * closing.
 */
#include "store/tasks.h"

#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "command_support.h"
#include "commands.h"
#include "store/mounts_store.h"
#include "store/records.h"

namespace orvi::cli {
namespace {

struct QuadrantHeading {
  const char* quad;
  const char* heading;
};

// The order here is the order on the screen, and a position in this table is also the index into
// Board::quads_, whose size is taken from it. The quad texts must equal the Quad value of a task
// exactly.
constexpr QuadrantHeading kHeadings[] = {
    {"q1", "Q1 · 重要且紧急（立刻亲自抓）"},
    {"q2", "Q2 · 重要不紧急（重点排期）"},
    {"q3", "Q3 · 紧急不重要（坚决授权）"},
    {"q4", "Q4 · 不重要不紧急（冻结止损）"},
};

// Any status other than "done" and "blocked" shows as an open box.
const char* statusMark(const std::string& status) {
  if (status == "done") return "[x]";
  if (status == "blocked") return "[!]";
  return "[ ]";
}

// The separator goes before every item but the first, so one item stands alone and an empty list
// gives an empty text.
std::string joinItems(const std::vector<std::string>& items) {
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += "；";
    joined += items[i];
  }
  return joined;
}

// The board as it prints, built while the tasks are read: each quadrant's
// lines in list order (the headings need their counts first).
class Board {
 public:
  void Add(const store::Task& t) {
    // Counted before the quadrant is looked up, so Empty() answers whether any task was read at
    // all.
    ++tasks_;
    for (std::size_t q = 0; q < std::size(kHeadings); ++q) {
      if (t.Quad != kHeadings[q].quad) continue;
      Lines& lines = quads_[q];
      ++lines.count;
      lines.text += "  ";
      lines.text += statusMark(t.Status);
      lines.text += " [" + t.Sector + "] " + t.Title + "  (" + t.Owner + " | " + t.Due + ")\n";
      if (!t.DoneItems.empty()) lines.text += "      已落地: " + joinItems(t.DoneItems) + "\n";
      // A task belongs to one quadrant, so the search ends at the first match.
      return;
    }
  }

  bool Empty() const { return tasks_ == 0; }

  void Print() const {
    std::string out;
    for (std::size_t q = 0; q < std::size(kHeadings); ++q) {
      // A quadrant without tasks is left out together with its heading.
      if (quads_[q].count == 0) continue;
      out += "\n=== " + std::string(kHeadings[q].heading) + " (" + std::to_string(quads_[q].count) +
             ") ===\n";
      out += quads_[q].text;
    }
    out += "\n";
    std::cout << out;
  }

 private:
  struct Lines {
    std::size_t count = 0;
    std::string text;
  };
  std::size_t tasks_ = 0;
  Lines quads_[std::size(kHeadings)];
};

// The alias padded with blanks to 14 characters, as "%-14s" writes it.
std::string padAlias(const std::string& alias) {
  std::string padded = alias;
  // Counts characters, not bytes, so that names in Chinese line up too: two Chinese characters
  // take six bytes in UTF-8 but get 12 blanks, not 8. An alias of 14 or more characters gets none
  // and is not cut.
  for (std::size_t n = base::RuneCount(alias); n < 14; ++n) padded += ' ';
  return padded;
}

int listMounts(store::Store& store) {
  std::vector<store::Mount> mounts;
  try {
    mounts = store::ListMounts(store);
  } catch (const orvi::Error& e) {
    std::cerr << "查询失败: " << e.what() << "\n";
    return 1;
  }
  if (mounts.empty()) {
    std::cout << "尚未挂载任何本地资料目录。使用 `orvi mount add <别名> <路径>` 添加。\n";
    return 0;
  }
  std::cout << "已挂载 " << mounts.size() << " 个本地资料目录：\n";
  for (const store::Mount& m : mounts) {
    std::cout << "  @" << padAlias(m.Alias) << " [" << (m.Exists ? "正常" : "路径不存在") << "] "
              << m.Path << "\n";
    // The 18 blanks put the description under the "[" of the line above: 3 for "  @", 14 for the
    // padded alias and 1 for the blank after it. Change them together with the width in padAlias.
    if (!m.Description.empty()) std::cout << std::string(18, ' ') << m.Description << "\n";
  }
  return 0;
}

int addMount(store::Store& store, const std::vector<std::string>& args) {
  std::string description;
  FlagSet flags("mount add");
  // -d must stand before the alias, because parsing stops at the first plain word.
  flags.Text("d", &description, "", "目录描述");
  FlagParse parsed = flags.Parse(args);
  if (!parsed.ok()) return *parsed.exit_status;
  // Only the first two words are used, so a path with blanks has to be quoted in the shell to
  // arrive as one word.
  if (parsed.args.size() < 2) {
    std::cerr << "用法: orvi mount add [-d 描述] <别名> <本地目录路径>\n";
    return 1;
  }
  try {
    store::Mount m = store::AddMount(store, parsed.args[0], parsed.args[1], description);
    std::cout << "已挂载 @" << m.Alias << " -> " << m.Path
              << "（Web 浏览与 agy --add-dir 已自动生效）\n";
    return 0;
  } catch (const orvi::Error& e) {
    std::cerr << "挂载失败: " << e.what() << "\n";
    return 1;
  }
}

int removeMount(store::Store& store, const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << "用法: orvi mount rm <别名>\n";
    return 1;
  }
  try {
    // An alias that was not found is an answer, not a failure: it is told on std::cout and the
    // status stays 0.
    if (store::RemoveMount(store, args[0])) {
      std::cout << "已取消挂载 @" << args[0] << "（本地原文件未被修改）\n";
    } else {
      std::cout << "未找到挂载别名 @" << args[0] << "\n";
    }
    return 0;
  } catch (const orvi::Error& e) {
    std::cerr << "取消挂载失败: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int runList(const config::Paths& paths, const std::vector<std::string>& args) {
  bool q1 = false, q2 = false, q3 = false, q4 = false, all = false, done = false;
  std::string sector;
  FlagSet flags("ls");
  flags.Switch("q1", &q1, "仅看 Q1");
  flags.Switch("q2", &q2, "仅看 Q2");
  flags.Switch("q3", &q3, "仅看 Q3");
  flags.Switch("q4", &q4, "仅看 Q4");
  flags.Text("s", &sector, "all", "按板块筛选");
  flags.Switch("all", &all, "包含已完成事项");
  flags.Switch("done", &done, "仅看已完成事项");
  FlagParse parsed = flags.Parse(args);  // other words are ignored
  if (!parsed.ok()) return *parsed.exit_status;

  store::TaskFilter filter;
  // The first quadrant asked for, in the fixed order, wins.
  filter.Quad = q1 ? "q1" : q2 ? "q2" : q3 ? "q3" : q4 ? "q4" : "";
  filter.Sector = sector;
  // -done wins over -all when both are given; with neither, only "active" is asked for.
  filter.Status = done ? "done" : all ? "all" : "active";

  auto store = openStoreOrReport(paths, "打开数据库失败: ");
  if (store == nullptr) return 1;
  // Printed from the tasks as they are read, without holding the list or
  // reading the log, which the board does not show.
  Board board;
  // If reading fails part-way, the lines gathered so far are dropped with the board, so half a
  // board is not shown as if it were whole.
  try {
    store::ForEachTask(
        *store, filter, [&](const store::Task& t) { board.Add(t); }, store::LogSummaries::Skip);
  } catch (const orvi::Error& e) {
    std::cerr << "查询失败: " << e.what() << "\n";
    return 1;
  }
  if (board.Empty()) {
    std::cout << "（暂无匹配事项）\n";
  } else {
    board.Print();
  }
  store->Close();
  return 0;
}

int runAdd(const config::Paths& paths, const std::vector<std::string>& args) {
  std::string quadrant, sector, owner, due, note;
  FlagSet flags("add");
  // The quadrant is not checked here; whatever was typed goes to CreateTask.
  flags.Text("q", &quadrant, "q2", "象限 q1|q2|q3|q4");
  flags.Text("s", &sector, "个人事务", "板块");
  flags.Text("o", &owner, "Ilvo", "负责人");
  flags.Text("d", &due, "", "截止时间");
  flags.Text("n", &note, "", "备注");
  FlagParse parsed = flags.Parse(args);
  if (!parsed.ok()) return *parsed.exit_status;

  // A missing title is reported before the database is touched.
  std::string title = joinWords(parsed.args);
  if (title.empty()) {
    std::cerr << "用法: orvi add [-q q1] [-s 板块] [-o 负责人] [-d 截止日] \"事项标题\"\n";
    return 1;
  }

  auto store = openStoreOrReport(paths, "打开数据库失败: ");
  if (store == nullptr) return 1;
  store::Task task;
  task.Quad = quadrant;
  task.Sector = sector;
  task.Title = title;
  task.Owner = owner;
  task.Due = due;
  task.Note = note;
  try {
    store::Task created = store::CreateTask(*store, "cli", title, task);
    // Printed from the returned task: the ID is not set above, and the quadrant and sector shown
    // are those the store gave back.
    std::cout << "已保存至 SQLite: [" << created.ID << "] (" << base::ToUpper(created.Quad) << " · "
              << created.Sector << ") " << created.Title << "\n";
  } catch (const orvi::Error& e) {
    std::cerr << "创建失败: " << e.what() << "\n";
    return 1;
  }
  store->Close();
  return 0;
}

int runMount(const config::Paths& paths, const std::vector<std::string>& args) {
  auto store = openStoreOrReport(paths, "打开数据库失败: ");
  if (store == nullptr) return 1;
  const std::string action = args.empty() ? "" : args.front();
  // For an empty list both ends are args.end(), which makes rest empty; begin() + 1 would point
  // past the end.
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  int status = 0;
  // No action word and an empty one both list the mounts.
  if (action.empty() || action == "ls" || action == "list") {
    status = listMounts(*store);
  } else if (action == "add") {
    status = addMount(*store, rest);
  } else if (action == "rm" || action == "del" || action == "remove") {
    status = removeMount(*store, rest);
  } else {
    std::cerr << "用法: orvi mount [ls | add <别名> <路径> | rm <别名>]\n";
    status = 1;
  }
  // The actions above return a status instead of ending the program, so the store is closed after
  // a usage error as well.
  store->Close();
  return status;
}

}  // namespace orvi::cli
