/*
 * Has a back end turn a transcript into a Markdown minute with actions and memory suggestions, or
 * archives the text locally when that brings nothing. StructureMeetingNote settles the title and
 * time, builds the instruction and the command, and hands both to invokeOneShotWithRetry. The
 * trimmed reply then decides between the two results. Actions and suggestions from the model go
 * through the sanitizers before they enter the result.
 */
#include "ai/minutes.h"

#include <cstddef>
#include <set>
#include <utility>

#include "ai/oneshot_retry.h"
#include "ai/prompt.h"
#include "ai/prompt_text.h"
#include "ai/reply_clean.h"
#include "base/text.h"
#include "base/time.h"
#include "store/json_fields.h"
#include "store/sectors.h"

namespace orvi::ai {
namespace {

// These limits bound the prompt and the summaries; the Markdown of a local minute is not cut.
constexpr std::size_t kListedTasks = 35;
constexpr std::size_t kListedMemories = 15;
constexpr std::size_t kMemoryContentRunes = 100;
constexpr std::size_t kTranscriptRunes = 12000;
constexpr std::size_t kLocalSummaryRunes = 120;
constexpr std::size_t kSummaryRunes = 160;

std::string joinSectors(const store::SectorList& sectors) {
  std::string out;
  for (const std::string& s : sectors) {
    if (!out.empty()) out += " / ";
    out += s;
  }
  return out;
}

std::string withoutLineBreaks(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Each break becomes one blank, so the length stays the same and "\r\n" leaves two blanks.
    // Bytewise replacement cannot damage UTF-8, whose multi-byte characters contain neither value.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace

base::Json ToJson(const MeetingNoteResult& r) {
  store::JsonWriter w;
  w.Text("title", r.Title);
  w.Text("summary", r.Summary);
  w.Text("markdown", r.Markdown);
  w.List("actions", r.Actions);
  w.Optional("memorySuggestions", r.MemorySuggestions);
  w.Text("engine", r.Engine);
  w.Bool("fallback", r.Fallback);
  return w.Take();
}

std::string minutesInstruction(const std::vector<store::Task>& tasks,
                               const std::vector<store::Memory>& memories,
                               const store::Settings& settings) {
  // The three keys demanded here are the fields StructureMeetingNote takes from the response, so
  // the wording and that function must change together.
  std::string text =
      "你是用户本地的会议与语音归档参谋。请把下面的转写或原始记录整理成一份信息密度高、"
      "结构清晰的 Markdown 纪要，并拆出可执行的待办和值得长期保存的个人记忆。今天是 " +
      base::LocalDate(base::Now()) +
      "。\n"
      "只返回严格合法的 JSON，不使用 emoji：\n"
      "- reply：完整的 Markdown 纪要，必须包含「## 核心结论」「## 关键讨论与事实」"
      "「## 风险与卡点」「## 行动项清单」四个章节，语言精炼；\n"
      "- actions：从内容中提取的 create_task、add_progress 或 create_reminder 动作，字段同标准"
      "规则；sector 从板块列表中选择（" +
      joinSectors(store::ParseSectors(store::Setting(settings, "custom_sectors"))) +
      "），默认负责人为 " + OwnerName(settings) +
      "；\n"
      "- memorySuggestions：0–3 条不与已有记忆重复的新候选（人脉、决策、业务约定、偏好）。\n\n"
      "=== 已有待办（用于匹配 add_progress 或避免重复建任务） ===\n";
  for (std::size_t i = 0; i < tasks.size() && i < kListedTasks; ++i) {
    const store::Task& t = tasks[i];
    // The ID leads the line so that the model can name an existing task in an add_progress action.
    text += "[" + t.ID + "] (" + base::ToUpper(t.Quad) + " | " + t.Sector + " | " + t.Status +
            ") " + t.Title + "\n";
  }
  text += "\n=== 已有个人记忆（严禁重复） ===\n";
  for (std::size_t i = 0; i < memories.size() && i < kListedMemories; ++i) {
    const store::Memory& m = memories[i];
    text += "- [" + m.Category + "] " + m.Title + "：" +
            truncateRunes(m.Content, kMemoryContentRunes) + "\n";
  }
  return text;
}

std::string minutesCommand(std::string_view title, std::string_view transcript) {
  // Trimming comes before the cut, so outer blanks use up none of the 12000 characters. The
  // closing demand for JSON is added after the cut and survives a long transcript.
  return "标题参考：" + std::string(title) + "\n\n=== 原始转写 / 会议记录 ===\n" +
         truncateRunes(base::TrimSpace(transcript), kTranscriptRunes) +
         "\n\n请只返回上述 JSON 对象。";
}

MeetingNoteResult StructureMeetingNote(std::string_view title, std::string_view transcript,
                                       const std::vector<store::Task>& tasks,
                                       const store::Settings& settings,
                                       const std::vector<store::Memory>& memories) {
  // Read once, before the run, so a default title and the archive line show the same minute
  // however long the back end takes.
  const std::string now = base::LocalMinute(base::Now());
  MeetingNoteResult result;
  result.Title = base::TrimSpace(title);
  if (result.Title.empty()) result.Title = "语音纪要 " + now;
  const std::string text = base::TrimSpace(transcript);

  ProviderOutcome outcome = invokeOneShotWithRetry(minutesInstruction(tasks, memories, settings),
                                                   minutesCommand(result.Title, text), settings);
  // A missing response and a blank reply take the same path; actions that came with a blank reply
  // are dropped.
  const std::string reply = outcome.response ? base::TrimSpace(outcome.response->Reply) : "";
  if (reply.empty()) {
    result.Markdown = "# " + result.Title + "\n\n> 归档时间：" + now +
                      "（本地原文归档，AI 结构化暂不可用）\n\n## 原始转写记录\n\n" + text + "\n";
    result.Summary = truncateRunes(text, kLocalSummaryRunes);
    // Makes the list present but empty, which is distinct from the absent list of an answered
    // minute without suggestions.
    result.MemorySuggestions.emplace();
    result.Engine = "local_fallback";
    result.Fallback = true;
    return result;
  }

  // A reply opening with a Markdown heading is taken as the complete document; any other gets a
  // title and an archive line in front.
  if (base::StartsWith(reply, "#")) {
    result.Markdown = reply;
  } else {
    result.Markdown = "# " + result.Title + "\n\n> 归档时间：" + now + " · 引擎：" +
                      outcome.engine + "\n\n" + reply + "\n";
  }
  // Taken from the finished Markdown, so for a wrapped reply it starts with the title and archive
  // line. Breaks are replaced before the cut, making the summary a single line.
  result.Summary = truncateRunes(withoutLineBreaks(result.Markdown), kSummaryRunes);
  std::set<std::string> known_task_ids;
  // All the tasks count as known here, also those past the 35th that the instruction did not list.
  for (const store::Task& t : tasks) known_task_ids.insert(t.ID);
  result.Actions = sanitizeActions(outcome.response->Actions, known_task_ids);
  std::vector<store::MemorySuggestion> suggestions =
      sanitizeMemorySuggestions(outcome.response->MemorySuggestions);
  // A list that is empty after cleaning stays absent.
  if (!suggestions.empty()) result.MemorySuggestions = std::move(suggestions);
  result.Engine = outcome.engine;
  return result;
}

}  // namespace orvi::ai
