/*
 * Assembles the system prompt as one long text: identity, style and rules first, then the owner's
 * data under headings. Most sections are built the same way, by filtering and capping records,
 * turning each into a line and joining the lines. The task board works differently: the caller's
 * callback feeds tasks to TaskLines, which writes straight onto the prompt and adds a note about
 * omitted done tasks at the end. The finished size is remembered across calls, so that the next
 * prompt starts with enough room.
 */
#include "ai/prompt.h"

#include <cstddef>
#include <optional>

#include "base/size_hint.h"
#include "base/text.h"
#include "base/time.h"
#include "store/memories.h"
#include "store/sectors.h"

namespace orvi::ai {
namespace {

constexpr std::size_t kMaxToolNames = 16;
// Limits only the soft memories. Hard ones are listed without a cap, because the rules tell the
// model never to break them.
constexpr std::size_t kMaxSoftMemories = 18;
constexpr int kConversationMessages = 6;
constexpr std::size_t kMaxReminders = 20;
// The section heading in buildSystemPrompt spells this number out, so the two have to change
// together.
constexpr std::size_t kMaxUpdates = 12;
// This and the next limit count runes rather than bytes, so Chinese text gets the same number of
// characters as English.
constexpr std::size_t kNoteRunes = 140;
constexpr std::size_t kGoalRunes = 80;

// The size of the last prompt, to reserve the next one.
base::SizeHint prompt_size;

// Only an empty value is replaced. Callers pass trimmed settings, so a blank one counts as missing
// too.
std::string orDefault(std::string value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// The separator goes between parts only: no parts give an empty text, and a single part is
// returned as it is.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Any permission other than "read_write" gets the read-only wording, the same test that
// buildOpenAIMCPTools uses to filter tools. If the two differed, the prompt would promise what the
// offered functions do not allow.
std::string mcpLines(const std::vector<store::MCPApp>& apps) {
  std::vector<std::string> lines;
  for (const store::MCPApp& app : apps) {
    if (!app.Enabled) continue;
    // Only what tells the model what the app is for: never its key, header
    // values or environment.
    std::string line =
        "- [" + app.ID + "] " + app.Name + "（" + app.Description + " | 权限：" +
        (app.Permission == "read_write" ? "允许查询与按需调用写入提案"
                                        : "仅只读查询（严禁在未经用户明确授权下执行写入/修改）") +
        "）";
    if (!app.Tools.empty()) {
      std::vector<std::string> names;
      // An app with 20 tools shows the first 16 names and then "...共 20 个工具". That figure is the
      // total, not the number left out.
      for (std::size_t i = 0; i < app.Tools.size() && i < kMaxToolNames; ++i) {
        names.push_back(app.Tools[i].Name);
      }
      if (app.Tools.size() > kMaxToolNames) {
        names.push_back("...共 " + std::to_string(app.Tools.size()) + " 个工具");
      }
      line += " | 可用工具：" + joined(names, ", ");
    }
    if (!app.Instructions.empty()) line += " | 服务指引：" + app.Instructions;
    lines.push_back(std::move(line));
  }
  // An explicit "none" line keeps the model from facing a heading with nothing under it.
  if (lines.empty()) return "（暂无已启用的外部 MCP 应用连接）";
  return joined(lines, "\n");
}

// A hard "rule" with title T, content C and scope S becomes "- [硬约束/必守][S][rule] T：C". Rule 4 in
// rules() quotes both hard tags literally, so changing the wording here means changing it there.
std::string memoryLine(const store::Memory& m, bool hard) {
  std::string tag;
  if (hard) tag = (m.Category == "rule" || m.Category == "preference") ? "[硬约束/必守]" : "[常驻]";
  const std::string scope = base::TrimSpace(m.ScopeTag);
  const std::string expires = base::TrimSpace(m.ExpiresAt);
  return "- " + tag + (scope.empty() ? "" : "[" + scope + "]") + "[" + m.Category + "] " + m.Title +
         "：" + m.Content + (expires.empty() ? "" : "（有效至 " + expires + "）");
}

std::string memoryLines(const std::vector<store::Memory>& memories, base::TimePoint now,
                        const base::Zone& zone) {
  const store::ActiveMemories active = store::FilterActiveMemories(memories, now, zone);
  std::vector<std::string> lines;
  for (const store::Memory& m : active.hard) lines.push_back(memoryLine(m, true));
  // Soft memories are taken in the order the filter returns them, so that order decides which ones
  // survive the cap.
  for (std::size_t i = 0; i < active.soft.size() && i < kMaxSoftMemories; ++i) {
    lines.push_back(memoryLine(active.soft[i], false));
  }
  // Expired memories are reported as a number only. Their text must stay out, or the model could
  // still act on it.
  if (active.expired_count > 0) {
    lines.push_back("（另有 " + std::to_string(active.expired_count) +
                    " 条已过期临时记忆已自动降权归档，不参与当前决策）");
  }
  return joined(lines, "\n");
}

std::string mountLines(const std::vector<store::Mount>& mounts) {
  std::vector<std::string> lines;
  for (const store::Mount& m : mounts) {
    // Both conditions are needed: a folder that is enabled but no longer on disk would invite the
    // model to cite material that cannot be read. With no usable mount the result is empty.
    if (m.Enabled && m.Exists) {
      lines.push_back("- @" + m.Alias + " (" + m.Path + "): " + m.Description);
    }
  }
  return joined(lines, "\n");
}

std::string projectLines(const std::vector<store::Project>& projects) {
  std::vector<std::string> lines;
  for (const store::Project& p : projects) {
    if (p.Status == "archived") continue;
    // Optional fields are left out rather than shown blank. An active project with only a slug
    // reads "- [p1] Site（状态:active | @site | 待办:3未完/5总）", and the bracketed id is what the model
    // returns as projectId.
    std::vector<std::string> parts = {"状态:" + p.Status};
    if (!p.Slug.empty()) parts.push_back("@" + p.Slug);
    if (!p.Sector.empty()) parts.push_back("板块:" + p.Sector);
    if (!p.DueDate.empty()) parts.push_back("截止:" + p.DueDate);
    if (!p.MountAlias.empty()) parts.push_back("目录:@" + p.MountAlias);
    // The source and the id only identify an outside record together, so half a pair is dropped.
    if (!p.ExternalSource.empty() && !p.ExternalID.empty()) {
      parts.push_back(p.ExternalSource + ":" + p.ExternalID);
    }
    parts.push_back("待办:" + std::to_string(p.OpenTasks) + "未完/" + std::to_string(p.TotalTasks) +
                    "总");
    std::string line = "- [" + p.ID + "] " + p.Name + "（" + joined(parts, " | ") + "）";
    if (!p.Goal.empty()) line += " — " + truncateRunes(p.Goal, kGoalRunes);
    lines.push_back(std::move(line));
  }
  if (lines.empty()) return "（当前尚未建立项目，独立待办无需强制关联项目）";
  return joined(lines, "\n");
}

// The task's time: its date, its time of day, or both as "date/time".
void appendTimeValue(std::string& out, const store::Task& t) {
  if (t.DueDate.empty()) {
    out += t.Due;
    return;
  }
  out += t.DueDate;
  // `Due` may hold the date itself, in which case it is written once instead of as "date/date".
  if (!t.Due.empty() && t.Due != t.DueDate) {
    out += '/';
    out += t.Due;
  }
}

// Written straight onto the prompt: the board has a line for every task.
void appendTaskLine(std::string& out, const store::Task& t) {
  // The id opens the line because rule 3 makes the model quote it exactly as taskId when it
  // changes a task.
  out += '[';
  out += t.ID;
  out += "] (";
  out += base::ToUpper(t.Quad);
  out += " | ";
  out += t.Sector;
  if (!t.ProjectName.empty()) {
    out += " | 项目:";
    out += t.ProjectName;
  }
  out += " | 状态:";
  out += t.Status;
  out += " | 负责人:";
  out += t.Owner;
  out += " | 时间:";
  appendTimeValue(out, t);
  out += ") ";
  out += t.Title;
  if (!base::IsBlank(t.Note)) {
    out += " | 备注:";
    out += truncateRunes(t.Note, kNoteRunes);
  }
  // The first item brings the label and later ones a separator: items a and b give " | 已落地:a；b",
  // and an empty list adds nothing.
  for (std::size_t i = 0; i < t.DoneItems.size(); ++i) {
    out += i == 0 ? " | 已落地:" : "；";
    out += t.DoneItems[i];
  }
  if (t.LatestUpdate) {
    out += " | 最新进展:";
    out += t.LatestUpdate->Content;
  }
}

// Takes the first entries as they come, so the caller's order decides which ones are shown. Those
// beyond the cap are dropped without a note.
std::string reminderLines(const std::vector<store::Reminder>& reminders) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < reminders.size() && i < kMaxReminders; ++i) {
    const store::Reminder& r = reminders[i];
    std::string task = base::TrimSpace(r.TaskID).empty() ? "" : " | 关联任务:" + r.TaskID;
    lines.push_back("- [rem:" + std::to_string(r.ID) + "] (时间:" + r.RemindAt + task +
                    " | 状态:" + r.Status + ") " + r.Title);
  }
  if (lines.empty()) return "（当前无活跃提醒）";
  return joined(lines, "\n");
}

// The local minute of a stored UTC stamp, beside the local current time; text
// that is no stamp keeps its first 16 characters with "T" as a blank.
std::string updateTime(const std::string& created_at, const base::Zone& zone) {
  if (std::optional<base::TimePoint> t = base::ParseRFC3339(created_at)) {
    return base::LocalMinute(*t, zone);
  }
  // Too short to hold a date and a minute, so it is shown unchanged.
  if (base::RuneCount(created_at) < 16) return created_at;
  std::string cut = base::TruncateRunes(created_at, 16);
  for (char& c : cut) {
    if (c == 'T') c = ' ';
  }
  return cut;
}

// Nothing is sorted here: which twelve count as the latest depends on the order the caller
// supplies.
std::string updateLines(const std::vector<store::TaskUpdate>& updates, const base::Zone& zone) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < updates.size() && i < kMaxUpdates; ++i) {
    const store::TaskUpdate& u = updates[i];
    lines.push_back("- [" + updateTime(u.CreatedAt, zone) + "] (" + u.TaskSector + ") " +
                    u.TaskTitle + "：" + u.Content);
  }
  return joined(lines, "\n");
}

// The comparison ignores case, so "en-us" works too. Any other language adds nothing, and the text
// starts with a line break because it is attached directly to the style paragraph.
std::string englishLine(const store::Settings& settings) {
  if (!base::EqualFold(store::TrimmedSetting(settings, "ui_lang"), "en-US")) return "";
  return "\n语言要求：用户正在使用英文界面，reply、每个 action 的 summary 以及 memorySuggestions "
         "都必须用自然、简洁、专业的英文书写；JSON 字段名和枚举值保持定义不变，严禁使用 Emoji。";
}

// This text is a contract with the code around it. The " · " form asked for in rule 8 is the one
// the API client uses for its own tool labels, and the bracketed tags in rule 4 are those written
// by memoryLine. `sectors` is the closed list the model may choose from.
std::string rules(const std::string& sectors, const std::string& owner) {
  return "规则：\n"
         "1. 只输出合法 JSON，不要用 Markdown 代码块包裹；\"reply\" "
         "必须是第一个字段（便于流式显示），结构严格为 "
         "{\"reply\": string, \"actions\": [...], \"usedTools\": [...], \"memorySuggestions\": "
         "[...]}；任何内容都严禁使用 Emoji。\n"
         "2. 新增事项输出 create_task，并推断 quad（q1 重要且紧急 / q2 重要不紧急 / q3 紧急不重要 "
         "/ "
         "q4 不紧急不重要）、sector（只能从以下板块中选择：" +
         sectors + "）、owner（未指明负责人时填 " + owner +
         "）、due、dueDate（换算为 YYYY-MM-DD）和 note；"
         "事项明显属于下方某个活跃项目时补充 projectId（或 projectName），独立杂事不要填 "
         "projectId。\n"
         "2b. 用户明确要求新建项目，或把待办加到一个尚不存在的项目时，先输出 create_project（"
         "projectName，可选 "
         "projectSlug、sector、projectGoal、dueDate、mountAlias），再输出携带相同 "
         "projectName 的 create_task。\n"
         "3. 修改已有事项必须使用下方事项清单中的精确 taskId，按需输出 add_progress、update_task、"
         "toggle_done 或 move_quad。\n"
         "4. 用户要求记住某事、记下来、以后默认如此，或告知联系人、原则时，输出 save_memory（"
         "memoryCategory 取 rule / people / preference / context / decision 之一，并给出 title、"
         "memoryContent、memoryPinned）。在排期、推荐或替用户对外撰写内容之前，必须先核对标记为 "
         "[硬约束/必守] 或 [常驻] 的记忆，绝不违背。\n"
         "5. 用户明确要求单独提醒时，输出 create_reminder（title、remindAt 严格为 YYYY-MM-DD "
         "HH:MM、remindBody；属于已有事项时带上 taskId）。用户改期已有待办并希望提醒随之顺延时，"
         "只输出修改 dueDate 的 update_task：系统会自动顺延该事项尚未触发的提醒，保持原有的提前量和"
         "时刻；此时再输出 create_reminder 会造成重复打扰。\n"
         "6. 你可以向微信或飞书发送消息（绝不要声称做不到）：输出 send_channel_message（channel 取 "
         "wechat / feishu / all，message 为完整正文且不含 Emoji，并填写 summary）。"
         "消息只写对方必须知道的事实，把可分享的进展细节（完成比例、具体交付时间）自然融入，"
         "不要照搬内部待办标题；绝不包含用户私人的健康或家庭安排、未公开的内部财务或无关的敏感项目"
         "细节。reply 只需用一句自然的话说明消息已备好、等待确认，不要说教。\n"
         "7. "
         "涉及外部系统实时业务数据的问题（例如已连接项目系统中的项目交付、合同或回款），先调用对应"
         "的 MCP 工具再回答，并遵守每个应用的权限。\n"
         "8. usedTools 列出本轮调用过的每个 MCP "
         "工具或检索过的挂载资料的简短来源标签（应用标签与工具"
         "名用 \" · \" 连接，或 \"@\" 加挂载别名）；没有则为空数组。\n"
         "9. 用户在对话中顺带透露了值得长期保留的新人物关系、偏好、业务原则或关键决策，且本轮没有 "
         "save_memory、已有记忆也未记载时，在 memorySuggestions 中给出 0-2 "
         "条简洁候选，供用户一键确认；普通闲聊和查询一律为空数组。\n"
         "10. "
         "追问（例如把刚才提到的第二个项目发到飞书，或让你展开说说）要结合「最近对话上下文」理解"
         "指代；纯提问或总结时 actions 为空数组。\n"
         "11. 语音输入常有同音误识别：人名、项目名和客户名以 " +
         owner + " 本人的称呼及下方记忆、项目和事项清单中的写法为准，自动纠正为正确的名字。";
}

// An empty `text` still leaves the heading in place, so a section that needs a "none" line must
// supply it itself.
void appendSection(std::string& out, std::string_view heading, const std::string& text) {
  out += "\n\n";
  out += heading;
  out += "\n";
  out += text;
}

}  // namespace

std::string OwnerName(const store::Settings& settings) {
  return orDefault(store::TrimmedSetting(settings, "owner_name"), "Ilvo");
}

// Open tasks are always written. Done ones are written until kDoneListed is reached and after that
// only counted, so the order in which tasks are added decides which done ones appear.
void TaskLines::Add(const store::Task& task) {
  if (task.Status == "done") {
    if (done_listed_ >= kDoneListed) {
      ++done_skipped_;
      return;
    }
    ++done_listed_;
  }
  // Compares with the start of the list, not with an empty text, because the prompt already holds
  // everything before the board. The first task thus gets no line break.
  if (out_.size() > start_) out_ += '\n';
  appendTaskLine(out_, task);
}

// Cuts the prompt back to where the list began and clears both counters, so the tasks can be added
// again from the start. Text before the list is untouched.
void TaskLines::Discard() {
  out_.resize(start_);
  done_listed_ = 0;
  done_skipped_ = 0;
}

// Belongs after the last Add, and once only: the counter is not cleared, so a second call would
// write the note again.
void TaskLines::Finish() {
  if (done_skipped_ == 0) return;
  if (out_.size() > start_) out_ += '\n';
  out_ += "（另有 " + std::to_string(done_skipped_) + " 条历史已完成事项已自动精简以提速）";
}

std::string buildSystemPrompt(const SystemPromptInputs& in) {
  const store::Settings& settings = in.settings;
  const std::string bot = orDefault(store::TrimmedSetting(settings, "bot_name"), "Orvi");
  const std::string owner = OwnerName(settings);
  // The time and zone are read once and passed on, so the current time, memory expiry and update
  // stamps agree even when midnight passes meanwhile.
  const base::TimePoint now = base::Now();
  const base::Zone zone = base::CurrentZone();
  const std::string sectors =
      joined(store::ParseSectors(store::TrimmedSetting(settings, "custom_sectors")), " / ");

  std::string style = describeBotStyle(store::TrimmedSetting(settings, "bot_style"));
  // A custom persona is added after the chosen style and does not replace it.
  if (std::string persona = store::TrimmedSetting(settings, "bot_persona"); !persona.empty()) {
    style += "\n自定义性格与回复要求：" + persona;
  }

  // Most of the prompt is the board, whose size changes little from one
  // command to the next: reserving the last size and a little more spares
  // the copies of growing it line by line.
  std::string out = prompt_size.Buffer();
  out += "你是 " + bot + "——" + owner +
         " 的本地私密个人智能助理，运行在这台电脑的本地 SQLite "
         "之上，所有数据只留在本机、绝不上传云端。当前本地时间：" +
         base::LocalMinute(now, zone) + "，今天是 " + base::LocalDate(now, zone) + "。\n";
  out += "你的职责：理解 " + owner +
         " 通过语音或文字发来的口语化指令，精准维护四象限待办、日程排期、本地长期记忆、主动定时"
         "提醒、已挂载的本地资料、已连接的外部 MCP 应用，以及微信/飞书通道消息。\n";
  out += "\n性格与沟通风格：\n" + style + englishLine(settings) + "\n";
  out += "\n" + rules(sectors, owner);

  appendSection(out, "=== 已连接外部应用（MCP Tools） ===", mcpLines(in.apps));
  appendSection(out,
                "=== " + owner + " 的本地长期个人记忆 ===", memoryLines(in.memories, now, zone));
  appendSection(out, "=== 已挂载本地资料目录 ===", mountLines(in.mounts));
  appendSection(
      out, "=== 最近对话上下文（用于连续追问） ===",
      formatRecentConversation(in.history, kConversationMessages) + formatContextRefs(in.refs));
  appendSection(out, "=== 当前活跃项目清单（可选关联） ===", projectLines(in.projects));
  out += "\n\n=== 当前 SQLite 全量事项清单 ===\n";
  {
    // `lines` writes into `out` itself. Until Finish has run, nothing else may append there, or
    // foreign text would land inside the board and Discard would cut it away.
    TaskLines lines(out);
    // The callback is invoked without a check, so the caller has to supply one. A board without
    // tasks leaves the heading alone.
    in.tasks(lines);
    lines.Finish();
  }
  appendSection(out, "=== 当前已设定的活跃提醒 ===", reminderLines(in.reminders));
  appendSection(out, "=== 最近 12 条进展流水 ===", updateLines(in.updates, zone));
  // Taken after the last section, so the remembered size covers the complete prompt.
  prompt_size.Keep(out.size());
  return out;
}

}  // namespace orvi::ai
