/*
 * Writes a periodic review by asking the model for it, with a report built from the same records
 * when no usable answer comes back. GeneratePeriodicReview sends the instruction as an ordinary
 * command and takes the reply as the report; localReview is its substitute and needs no model.
 * Both texts take their completed tasks and updates from the same line builders, so a change to
 * those lines shows in the prompt and in the local report alike.
 */
#include "ai/review.h"

#include <array>
#include <cstddef>
#include <utility>

#include "ai/command.h"
#include "ai/prompt_text.h"
#include "base/text.h"

namespace orvi::ai {
namespace {

constexpr std::size_t kListedUpdates = 40;
constexpr std::size_t kUpdateContentRunes = 160;

std::string completedLines(const std::vector<store::Task>& completed) {
  // An empty period gets a line of its own, so the heading above it never stands over nothing. As
  // in the other line builders, the result ends with a line break, and callers add only their own
  // spacing.
  if (completed.empty()) return "- （本周期内暂无新标记完成的事项）\n";
  std::string out;
  for (const store::Task& t : completed) {
    out += "- ";
    if (!t.ProjectName.empty()) out += "[" + t.ProjectName + "] ";
    out += t.Title + "（" + base::ToUpper(t.Quad) + " / " + t.Sector + "）\n";
  }
  return out;
}

std::string updateLines(const std::vector<store::TaskUpdate>& updates) {
  if (updates.empty()) return "- （本周期内暂无进展流水记录）\n";
  std::string out;
  // The first forty in the order given are listed; nothing is sorted here, so the caller's order
  // decides which ones appear.
  for (std::size_t i = 0; i < updates.size() && i < kListedUpdates; ++i) {
    const store::TaskUpdate& u = updates[i];
    // The plain cut adds no "…", which suits a time: in an ISO style stamp, sixteen characters end
    // at the minute.
    out += "- [" + base::TruncateRunes(u.CreatedAt, 16) + "] " + u.TaskTitle + "：" +
           truncateRunes(u.Content, kUpdateContentRunes) + "\n";
  }
  return out;
}

std::string riskLines(const std::vector<store::Task>& tasks) {
  std::string out;
  for (const store::Task& t : tasks) {
    // Done is tested first, so a finished q1 task is no risk. An open q1 task is listed whatever
    // its status, and a blocked one whatever its quadrant; an open q2 task that is not blocked is
    // left out.
    if (t.Status == "done" || (t.Quad != "q1" && t.Status != "blocked")) continue;
    out += "- [" + base::ToUpper(t.Quad) + " / " + t.Status + "] " + t.Title + "（" + t.Sector +
           "）\n";
  }
  return out.empty() ? "- 当前无阻塞或未完 Q1 风险项。\n" : out;
}

// The reference stays valid after the call because the outlines are static. Matching is exact, so
// "Daily" gets the general outline.
const std::array<const char*, 4>& outlineOf(std::string_view period_type) {
  static const std::array<const char*, 4> kDaily = {
      "1) 今日核心结论（2–3 句）", "2) 今日实质推进与战果（按项目/板块归类）",
      "3) 卡点、阻塞与未闭环项", "4) 明日最高杠杆 Top 3 行动项"};
  static const std::array<const char*, 4> kWeekly = {
      "1) 本周核心结论与节奏评估", "2) 本周关键交付与各项目/板块进展", "3) 风险卡点与根因剖析",
      "4) 下周聚焦战役与硬约束（需拍板/授权项）"};
  static const std::array<const char*, 4> kMonthly = {
      "1) 本月战略达成度总评", "2) 核心项目里程碑复盘与高复利沉淀", "3) 本月卡点、偏差与止损反思",
      "4) 下月关键战役、资源聚焦与退出项"};
  static const std::array<const char*, 4> kGeneral = {"1) 核心结论", "2) 实质进展", "3) 卡点与反思",
                                                      "4) 下阶段行动项"};
  if (period_type == "daily") return kDaily;
  if (period_type == "weekly") return kWeekly;
  if (period_type == "monthly") return kMonthly;
  return kGeneral;
}

}  // namespace

std::string reviewInstruction(std::string_view period_type, std::string_view title,
                              const std::vector<store::TaskUpdate>& updates,
                              const ReviewOptions& options) {
  std::string text = "请为我撰写一份高质量的 Markdown 复盘报告，标题为《" + std::string(title) +
                     "》。要求：不使用 emoji，结构清晰，直击要点，用事实和数字说话，不写空话套话。";
  const std::string focus = base::TrimSpace(options.Focus);
  if (!focus.empty()) text += "\n用户本次特别关注的方向：" + focus;
  text += "\n\n=== 本周期已完成事项（" + std::to_string(options.Completed.size()) + " 项） ===\n";
  text += completedLines(options.Completed);
  // The heading counts every update, not just the listed ones: 55 updates show 55 here above 40
  // lines.
  text += "\n=== 本周期进展流水（" + std::to_string(updates.size()) + " 条） ===\n";
  text += updateLines(updates);
  // The report must arrive in `reply`, since GeneratePeriodicReview reads no other text of the
  // response and ignores its actions.
  text += "\n请严格按以下 Markdown 章节组织正文，把完整报告放在 reply 中，actions 返回空列表：";
  for (const char* line : outlineOf(period_type)) {
    text += "\n";
    text += line;
  }
  return text;
}

std::string localReview(std::string_view title, const std::vector<store::TaskUpdate>& updates,
                        const ReviewOptions& options) {
  std::string text = "# " + std::string(title) + "\n\n";
  text += "## 一、本周期已完成事项\n" + completedLines(options.Completed) + "\n";
  text += "## 二、本周期进展流水\n" + updateLines(updates) + "\n";
  text += "## 三、当前在途 Q1 与阻塞风险\n" + riskLines(options.Tasks) + "\n";
  text += "## 四、下阶段聚焦建议\n- 优先清理阻塞项并推进高优先级 Q1 闭环。\n";
  return text;
}

ReviewResult GeneratePeriodicReview(std::string_view period_type, std::string_view title,
                                    const std::vector<store::TaskUpdate>& updates,
                                    const store::Settings& settings, ReviewOptions options) {
  CommandOptions command_options;
  // Only members that nothing reads later are moved out. Focus, Completed and Tasks must stay in
  // `options`, as the instruction, the command and the local report still need them.
  command_options.Mounts = std::move(options.Mounts);
  command_options.Memories = std::move(options.Memories);
  command_options.MCPApps = std::move(options.MCPApps);
  command_options.Projects = std::move(options.Projects);
  // Nothing is caught here, so an exception from the command reaches the caller and no local
  // report is made.
  const CommandResponse response =
      ProcessCommandWithOptions(reviewInstruction(period_type, title, updates, options),
                                options.Tasks, updates, settings, command_options);
  std::string reply = base::TrimSpace(response.Reply);
  // A fallback response is turned down even when it carries text, and so is a blank reply. The
  // engine name returned tells the caller which way the report was made.
  if (!response.Fallback && !reply.empty()) return {std::move(reply), response.Engine};
  return {localReview(title, updates, options), "local_fallback"};
}

}  // namespace orvi::ai
