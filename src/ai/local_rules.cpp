/*
 * Answers a command by plain text matching, with a canned reply and a proposed action where a rule
 * finds one. localFallback trims the command and tries the rules in a fixed order, and the first
 * that applies returns: remember verbs, the reminder phrase, the overview words, then either
 * creation or a match with an open task. Quadrant and sector are guessed from separate keywords
 * and go into created tasks. Sector and task matching use RE2 patterns, given by the caller or
 * built from the tasks. The tasks are read and not changed, and no state outlasts a call.
 */
#include "ai/local_rules.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <set>

#include <re2/re2.h>

#include "base/text.h"
#include "base/time.h"

namespace orvi::ai {
namespace {

// Counts the tasks listed in the overview, not the tasks looked at.
constexpr int kMaxOverviewTasks = 5;
constexpr std::string_view kDefaultSector = "个人事务";
constexpr std::string_view kDefaultOwner = "Ilvo";

using Words = std::initializer_list<std::string_view>;

bool contains(std::string_view s, std::string_view word) {
  return s.find(word) != std::string_view::npos;
}

bool containsAny(std::string_view s, Words words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return contains(s, w); });
}

// Whether `later` follows `first` on one line of the text.
bool followedOnLine(std::string_view s, std::string_view first, std::string_view later) {
  std::size_t line_start = 0;
  // The bound is inclusive so that an empty last line is still visited: "a\n" gives starts 0 and
  // 2, then 3 ends the loop. substr at exactly size() is valid and empty.
  while (line_start <= s.size()) {
    std::size_t line_end = s.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = s.size();
    std::string_view line = s.substr(line_start, line_end - line_start);
    std::size_t at = line.find(first);
    // The search goes on behind the end of `first`, so order matters: "今天做什么" matches "今天" and
    // "做什么", the reverse does not. The earliest `first` is enough, since the text behind it covers
    // what follows later ones.
    if (at != std::string_view::npos && contains(line.substr(at + first.size()), later)) {
      return true;
    }
    line_start = line_end + 1;
  }
  return false;
}

// The text after the colons, commas and ASCII blanks it starts with.
std::string_view skipSeparators(std::string_view s) {
  while (!s.empty()) {
    if (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r' || s[0] == ':' || s[0] == ',') {
      s.remove_prefix(1);
    } else if (base::StartsWith(s, "：") || base::StartsWith(s, "，")) {
      // Both full-width marks take three bytes in UTF-8, so one length serves either.
      s.remove_prefix(std::string_view("：").size());
    } else {
      break;
    }
  }
  return s;
}

// The rest of a command that starts with an optional "帮我" and one of the
// verbs; std::nullopt when it does not.
std::optional<std::string_view> afterVerb(std::string_view command, Words verbs) {
  // The result is a view into `command`, which must outlive it. A bare verb gives an empty view,
  // not std::nullopt, so callers can tell "verb without text" from "no verb".
  std::string_view rest = command;
  if (base::StartsWith(rest, "帮我")) rest.remove_prefix(std::string_view("帮我").size());
  for (std::string_view verb : verbs) {
    if (base::StartsWith(rest, verb)) return rest.substr(verb.size());
  }
  return std::nullopt;
}

// The remainder of a command after its prefix, or the whole command when
// nothing is left.
std::string textOrCommand(std::string_view remainder, std::string_view command) {
  return std::string(remainder.empty() ? command : remainder);
}

// The match is unanchored, and a pattern that does not compile counts as not found, without an RE2
// log line. An empty pattern compiles and matches any text.
bool found(const std::string& pattern, std::string_view text) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(pattern, options);
  return re.ok() && RE2::PartialMatch(text, re);
}

CommandResponse reply(std::string text, std::string_view error) {
  CommandResponse r;
  r.Reply = std::move(text);
  r.Engine = "local_fallback";
  r.Fallback = true;
  r.Error = std::string(error);
  return r;
}

CommandResponse reply(std::string text, std::string_view error, store::Action action) {
  CommandResponse r = reply(std::move(text), error);
  r.Actions.push_back(std::move(action));
  return r;
}

// The tests run by priority and the first hit decides: "本周暂停" holds a q1 word and a q4 word and
// gives q1. Anything without a hit, a written "q2" included, ends as q2.
std::string quadrantOf(std::string_view command) {
  const std::string lower = base::AsciiLower(command);
  if (contains(lower, "q1") ||
      containsAny(command, {"紧急", "立刻", "马上", "本周", "今天", "急件", "催收"})) {
    return "q1";
  }
  if (contains(lower, "q3") || containsAny(command, {"授权", "交给"}) ||
      followedOnLine(command, "安排", "做")) {
    return "q3";
  }
  if (contains(lower, "q4") || containsAny(command, {"冻结", "暂停", "先不做", "止损"})) {
    return "q4";
  }
  return "q2";
}

// Row order is priority. With a longer name first, "市场部" is found before "市场" can claim the same
// command.
std::string sectorOf(std::string_view command, const KeywordTables& tables) {
  for (const SectorRow& row : tables.sectors) {
    if (found(row.keyword, command)) return row.sector;
  }
  return std::string(kDefaultSector);
}

// The pointer leads into `tasks` and holds only while that vector is unchanged; nullptr means no
// open task matched. A row whose command pattern hits but whose title fits no open task does not
// end the search, the next row is tried.
const store::Task* matchedTask(std::string_view command, const std::vector<store::Task>& tasks,
                               const KeywordTables& tables) {
  for (const TaskRow& row : tables.tasks) {
    if (!found(row.command, command)) continue;
    RE2::Options options;
    options.set_log_errors(false);
    RE2 title(row.title, options);
    if (!title.ok()) continue;
    for (const store::Task& t : tasks) {
      if (t.Status != "done" && RE2::PartialMatch(t.Title, title)) return &t;
    }
  }
  return nullptr;
}

std::string overviewReply(const std::vector<store::Task>& tasks, std::string_view error) {
  std::string text = "当前为本地规则兜底模式（AI 引擎暂不可用：" + std::string(error) + "）。";
  int n = 0;
  for (const store::Task& t : tasks) {
    if (n >= kMaxOverviewTasks) break;
    // Skipped tasks do not raise `n`, so the numbering has no gaps and the limit is spent on open
    // q1 tasks alone. With none of them, the reply is just the heading line.
    if (t.Quad != "q1" || t.Status == "done") continue;
    ++n;
    text += "\n" + std::to_string(n) + ". [" + t.Sector + "] " + t.Title + "（" + t.Owner + " / " +
            t.Due + "）";
  }
  return text;
}

// Longer texts first, so that the most specific name wins; order otherwise kept.
void longestFirst(std::vector<std::string>& names) {
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // Characters are compared, not bytes: "plan" (4 characters, 4 bytes) goes before "会议" (2
    // characters, 6 bytes), which byte length would reverse.
    return base::RuneCount(a) > base::RuneCount(b);
  });
}

// Texts seen once each, ignoring case and surrounding blanks; blank ones dropped.
void addDistinct(std::vector<std::string>& names, std::set<std::string>& seen,
                 std::string_view raw) {
  std::string name = base::TrimSpace(raw);
  // `seen` holds the lower-cased form while `names` keeps the first spelling met: "Work" and then
  // " work " leave one entry, "Work". A list and its set must be passed together on each call.
  if (!name.empty() && seen.insert(base::ToLower(name)).second) names.push_back(std::move(name));
}

}  // namespace

KeywordTables DefaultKeywordTables(const std::vector<store::Task>& tasks) {
  std::vector<std::string> sectors;
  std::vector<std::string> titles;
  std::set<std::string> seen_sectors;
  std::set<std::string> seen_titles;
  for (const store::Task& t : tasks) {
    // Sectors are taken from done tasks too, so a sector stays known after its last task is
    // finished; titles come from open tasks only.
    addDistinct(sectors, seen_sectors, t.Sector);
    if (t.Status != "done") addDistinct(titles, seen_titles, t.Title);
  }
  longestFirst(sectors);
  longestFirst(titles);

  KeywordTables tables;
  // Quoting makes signs such as "+" or "(" in a name match literally instead of acting as pattern
  // syntax.
  for (const std::string& s : sectors) tables.sectors.push_back({"(?i)" + RE2::QuoteMeta(s), s});
  for (const std::string& title : titles) {
    const std::string quoted = RE2::QuoteMeta(title);
    // The command pattern may hit anywhere in the command, but the title pattern is anchored at
    // both ends: the row for "周报" must not pick the task "周报模板". Tasks sharing a title share one
    // row, and the first open one is taken.
    tables.tasks.push_back({"(?i)" + quoted, "(?i)^\\s*" + quoted + "\\s*$"});
  }
  return tables;
}

CommandResponse localFallback(std::string_view command, const std::vector<store::Task>& tasks,
                              std::string_view error) {
  return localFallback(command, tasks, error, DefaultKeywordTables(tasks));
}

CommandResponse localFallback(std::string_view command, const std::vector<store::Task>& tasks,
                              std::string_view error, const KeywordTables& tables) {
  // The views returned by afterVerb and skipSeparators point into this string, so it has to live
  // through the whole function.
  const std::string cmd = base::TrimSpace(command);
  const std::string err(error);

  // "记住：周五开会" leaves "：周五开会" and then "周五开会". A bare "记住" is stored as it stands. Being first,
  // this rule also takes a command that goes on to say "提醒我".
  if (auto rest = afterVerb(cmd, {"记住", "记下来", "存入记忆", "以后默认"})) {
    const std::string memory = textOrCommand(skipSeparators(*rest), cmd);
    store::Action a;
    a.Type = "save_memory";
    a.Summary = "保存长期记忆：" + memory;
    a.Title = memory;
    a.MemoryCategory = "context";
    a.MemoryContent = memory;
    a.MemoryPinned = true;
    return reply("本地规则兜底（" + err + "）：已整理为一条个人长期记忆，确认后写入本地 SQLite。",
                 error, std::move(a));
  }

  if (contains(cmd, "提醒我")) {
    // A time written in the command is not read: a command given at 09:30 proposes 10:30, and its
    // full text is kept as title and body.
    const std::string at = base::LocalMinute(base::Now() + std::chrono::hours(1));
    store::Action a;
    a.Type = "create_reminder";
    a.Summary = "新建提醒 (" + at + ")：" + cmd;
    a.Title = cmd;
    a.RemindAt = at;
    a.RemindBody = cmd;
    return reply("本地规则兜底（" + err +
                     "）：已为你草拟一条主动提醒（默认 1 小时后触发，可在下方确认或修改）。",
                 error, std::move(a));
  }

  // These words win over task matching and creation, which are tried only below.
  if (containsAny(cmd, {"总结", "简报", "汇报", "重点", "卡点", "概览"}) ||
      followedOnLine(cmd, "今天", "做什么")) {
    return reply(overviewReply(tasks, error), error);
  }

  const std::string quad = quadrantOf(cmd);
  const std::string sector = sectorOf(cmd, tables);
  const std::optional<std::string_view> create_rest =
      afterVerb(cmd, {"新增", "添加", "加个", "加一个", "加一条", "新建", "创建", "记一下"});

  // A create verb switches matching off, so "新增 周报" drafts a new task even when an open "周报"
  // exists.
  if (!create_rest) {
    if (const store::Task* t = matchedTask(cmd, tasks, tables)) {
      store::Action a;
      a.TaskID = t->ID;
      a.Progress = cmd;
      // Full phrases are required, so that "完成了一半" counts as progress and does not close the task.
      if (containsAny(cmd, {"全部完成", "已经做完", "搞定了", "完结了", "标为完成", "勾掉"})) {
        a.Type = "toggle_done";
        a.Summary = "标记已完成：" + t->Title;
        a.Done = true;
        return reply("本地规则兜底（" + err + "）：已匹配到「" + t->Title + "」，准备标记完成。",
                     error, std::move(a));
      }
      a.Type = "add_progress";
      a.Summary = "更新进展：" + t->Title;
      a.Status = containsAny(cmd, {"卡住", "阻塞", "受阻", "延期"}) ? "blocked" : "in_progress";
      return reply("本地规则兜底（" + err + "）：已匹配到「" + t->Title + "」，准备追加一条进展。",
                   error, std::move(a));
    }
  } else {
    std::string_view rest = *create_rest;
    // At most one measure word is dropped, and before the separators: "新建一个：周报" leaves "一个：周报",
    // "：周报", then "周报".
    for (std::string_view measure : {"一个", "一条"}) {
      if (base::StartsWith(rest, measure)) {
        rest.remove_prefix(measure.size());
        break;
      }
    }
    const std::string title = textOrCommand(skipSeparators(rest), cmd);
    // The upper-case form is for display; the action carries the lower-case quadrant, as the tests
    // on `Quad` expect.
    const std::string quad_label = base::ToUpper(quad);
    store::Action a;
    a.Type = "create_task";
    a.Summary = "新增 " + quad_label + " [" + sector + "]：" + title;
    a.Title = title;
    a.Quad = quad;
    a.Sector = sector;
    a.Owner = std::string(kDefaultOwner);
    a.Due = quad == "q1" ? "本周" : "待排期";
    return reply("本地规则兜底（" + err + "）：已草拟一条 " + quad_label + "（" + sector +
                     "）新事项，确认后写入 SQLite。",
                 error, std::move(a));
  }

  // Reached only without a create verb and without a matched task, so the reply carries no action.
  return reply("当前 AI 引擎暂时降级（" + err +
                   "），未对你的待办做任何修改。若要强制新增事项，请以「新增：…」开头发送。",
               error);
}

}  // namespace orvi::ai
