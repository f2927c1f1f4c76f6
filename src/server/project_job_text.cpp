/*
 * Builds the texts of a project job run from plain values, with no access to the store, the engine
 * or the network. Before the run, openTaskLines supplies the task list that projectJobPrompt sets
 * into the engine's prompt; afterwards summarizeReportLine picks one telling line from the report,
 * which jobNoticeBody places in the notice. jobPushFor then turns the job's channel setting and
 * the finished notice into a push, or into none.
 */
#include "server/project_job_text.h"

#include "base/text.h"

namespace orvi::server {
namespace {

constexpr std::size_t kSummaryChars = 90;
// A line must be longer than this to serve as the summary, so eight characters are the least;
// short headings are passed over.
constexpr std::size_t kShortestSummary = 7;
constexpr std::size_t kTaskLines = 12;
constexpr char32_t kBullet = U'\u2022';

std::string cutSummary(const std::string& text) {
  // Lengths count characters, not bytes, so Chinese text is not cut inside a character. The
  // ellipsis comes on top of the limit: a cut summary can have 91.
  if (base::RuneCount(text) <= kSummaryChars) return text;
  return base::TruncateRunes(text, kSummaryChars) + "…";
}

bool isLeadingMark(char32_t c) {
  return c == '#' || c == '*' || c == '-' || c == '>' || c == '.' || c == ' ' || c == '\t' ||
         c == kBullet || (c >= '0' && c <= '9');
}

void removeAll(std::string& text, std::string_view what) {
  // The search resumes where the text was erased, so four asterisks in a row go in two steps.
  // `what` must not be empty, or the loop would not end.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
}

std::string cleanLine(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t next = pos;
    // `next` moves past the decoded character, but `pos` follows it only for a mark, so the first
    // real character is kept.
    if (!isLeadingMark(base::DecodeRune(line, next))) break;
    pos = next;
  }
  std::string text = base::TrimSpace(line.substr(pos));
  removeAll(text, "**");
  return text;
}

}  // namespace

// Takes the first line that is long enough once its marks are gone. For "# 巡检", then "1.
// **风险**：三项任务已逾期", the first leaves two characters and is skipped, the second gives "风险：三项任务已逾期"
// with ten. An empty report gives an empty string, which the runner replaces with its default
// summary.
std::string summarizeReportLine(std::string_view report) {
  std::size_t start = 0;
  while (start <= report.size()) {
    std::size_t end = report.find('\n', start);
    if (end == std::string_view::npos) end = report.size();
    const std::string line = cleanLine(report.substr(start, end - start));
    if (base::RuneCount(line) > kShortestSummary) return cutSummary(line);
    start = end + 1;
  }
  // No line was long enough: the whole report is used, with its marks and line breaks.
  return cutSummary(base::TrimSpace(report));
}

std::vector<std::string> openTaskLines(const std::vector<store::Task>& tasks,
                                       std::string_view project_id) {
  std::vector<std::string> lines;
  for (const store::Task& t : tasks) {
    // Keeps the first twelve matches in the order of `tasks`; nothing is sorted here, and the
    // prompt does not say that more exist.
    if (lines.size() >= kTaskLines) break;
    if (t.ProjectID != project_id || t.Status == "done") continue;
    lines.push_back("- [" + base::ToUpper(t.Quad) + "] " + t.Title + "（状态:" + t.Status +
                    " / 截止:" + t.DueDate + "）");
  }
  return lines;
}

std::string projectJobPrompt(const store::ProjectJob& job, const JobPromptContext& context) {
  std::string prompt = "【项目定时巡检任务 · " + job.Name + "】\n";
  prompt += "所属项目：" + context.ProjectName + "（ID: " + job.ProjectID + "）\n";
  // Goal, folder and task list are left out entirely when empty, so the prompt has no headings
  // without content.
  if (!context.Goal.empty()) prompt += "项目目标：" + context.Goal + "\n";
  if (!context.MountAlias.empty()) prompt += "关联本地资料目录：@" + context.MountAlias + "\n";
  if (!context.TaskLines.empty()) {
    prompt += "当前在途待办：\n";
    for (std::size_t i = 0; i < context.TaskLines.size(); ++i) {
      if (i > 0) prompt += "\n";
      prompt += context.TaskLines[i];
    }
    prompt += "\n";
  }
  prompt += "\n请围绕以下任务目标执行一次聚焦的「数据核查 → 洞察判断 → 行动提案」闭环：\n";
  prompt += job.Prompt;
  prompt += "\n\n输出要求：\n";
  prompt +=
      "1. 如本机已连接相关 MCP 工具（如邮箱、日历、云文档、GitHub、Umami "
      "等）或挂载目录，请优先读取真实最新数据，绝不编造数字；\n";
  prompt += "2. 回复用简洁清晰的 Markdown 给出「关键发现 / 风险或机会 / 建议下一步」；\n";
  prompt +=
      "3. 如果有值得落地的具体跟进（新建待办、更新任务状态、外发通知草稿等），请直接放进结构化 "
      "actions 提案中（均会进入项目「待审批提案」由主人一键确认后执行，不要省略 projectId=\"";
  // The id is spelled out for the engine to put into its proposals; the runner fills it in for new
  // tasks that still come without one.
  prompt += job.ProjectID;
  prompt += "\"）。";
  return prompt;
}

std::string jobNoticeTitle(std::string_view bot_name, std::string_view project_name,
                           std::string_view job_name) {
  return std::string(bot_name) + " · " + std::string(project_name) + "（" + std::string(job_name) +
         "）";
}

std::string jobNoticeBody(std::string_view summary, std::size_t actions) {
  if (actions == 0) return std::string(summary);
  return std::string(summary) + "\n\n已生成 " + std::to_string(actions) +
         " 项待审批行动提案，打开项目工作台「自动运转」即可一键确认执行。";
}

std::optional<JobPush> jobPushFor(std::string_view notify_channels, const std::string& title,
                                  const std::string& body) {
  if (notify_channels == "none") return std::nullopt;
  JobPush push;
  push.title = title;
  push.body = body;
  // The push keeps its default road and needs no request, as the runner sends title and body
  // separately. Any value other than "none" and "all" is taken as the name of one channel, whose
  // request has a single text field, so title and body are joined there.
  if (notify_channels == "all") return push;
  push.road = JobPush::Road::OneChannel;
  // "ilvo" is the local owner id the channels use by default (the WeChat
  // account it binds, the Feishu owner).
  push.request = {{"channel", std::string(notify_channels)},
                  {"text", title + "\n\n" + body},
                  {"user_id", "ilvo"}};
  return push;
}

}  // namespace orvi::server
