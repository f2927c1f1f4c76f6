/*
 * Runs the daily brief as an ordinary command: a fixed Chinese instruction dated with the local
 * day goes through ProcessCommandWithOptions with the caller's records.
 */
#include "ai/brief.h"

#include "ai/command.h"
#include "base/time.h"

namespace orvi::ai {

std::string briefInstruction() {
  return "请基于我的长期记忆、当前全部事项和最近的进展流水，生成一份精炼的每日工作简报，标题为"
         "「今日工作简报 · " +
         base::LocalDate(base::Now()) +
         "」。不要预设我是总裁或管理者，请贴合我的真实角色和正在推进的事项。简报包含：\n"
         "（1）今日最该推进的 Top 3 事项及其真实进展；\n"
         "（2）风险预警：阻塞、临近截止或已逾期、长期停滞的事项；\n"
         "（3）结合记忆中的习惯与原则，给出今天要推进或确认的 1–2 个具体动作。\n"
         "请在 reply 中用清晰的 Markdown 要点输出，actions 返回空列表。";
}

CommandResponse GenerateDailyBrief(const BriefSources& sources) {
  CommandOptions options;
  options.Mounts = sources.Mounts;
  options.Memories = sources.Memories;
  options.MCPApps = sources.MCPApps;
  // The instruction asks for an empty actions list, so the brief is meant to arrive as reply text
  // alone.
  return ProcessCommandWithOptions(briefInstruction(), sources.Tasks, sources.Updates,
                                   sources.Settings, options);
}

}  // namespace orvi::ai
