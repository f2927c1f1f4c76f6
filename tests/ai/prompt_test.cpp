/*
 * Builds the system prompt from a small, fixed set of records and compares its text section by
 * section. A test fills the fixture's lists, build() hands them to buildSystemPrompt(), passing
 * tasks through a callback and the rest directly, and section() cuts out what stands under one
 * heading. Clock and zone are fixed before each PromptTest case, because the date line, the expiry
 * of memories and the times of updates depend on them. The last tests call truncateRunes() and the
 * ContextRef JSON functions on their own.
 */
#include "ai/prompt.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/time.h"

// Cases build records with designated initializers that name only the fields
// they are about; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvi::ai {
namespace {

using store::AssistantMessage;
using store::Memory;
using store::Task;

std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// Counts line breaks plus one. Empty text is a case of its own, or it would give 1.
int lineCount(const std::string& text) {
  if (text.empty()) return 0;
  int n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

// The order is that of the prompt, and tests pick a section by its index: 0 apps, 1 memories, 2
// mounts, 3 conversation, 4 projects, 5 tasks, 6 reminders, 7 updates. A heading added in between
// shifts them. Entry 1 contains the default owner name, so section() cannot find it once
// owner_name is set to another name.
const char* const kHeadings[] = {
    "=== 已连接外部应用（MCP Tools） ===",  "=== Ilvo 的本地长期个人记忆 ===",
    "=== 已挂载本地资料目录 ===",           "=== 最近对话上下文（用于连续追问） ===",
    "=== 当前活跃项目清单（可选关联） ===", "=== 当前 SQLite 全量事项清单 ===",
    "=== 当前已设定的活跃提醒 ===",         "=== 最近 12 条进展流水 ===",
};

// The owner's world as the caller passes it, at 2026-03-01 16:30 local time
// (+08:00).
class PromptTest : public ::testing::Test {
 protected:
  std::vector<Task> tasks_;
  std::vector<store::TaskUpdate> updates_;
  std::vector<store::Mount> mounts_;
  std::vector<Memory> memories_;
  std::vector<store::MCPApp> apps_;
  store::Settings settings_;
  std::vector<AssistantMessage> history_;
  std::vector<ContextRef> refs_;
  std::vector<store::Project> projects_;
  std::vector<store::Reminder> reminders_;

  void SetUp() override {
    base::SetNowForTest(*base::ParseRFC3339("2026-03-01T08:30:00Z"));
    base::SetZoneForTest(base::Zone::Fixed(8 * 3600));
  }
  // The overrides live outside the fixture, so they must be taken back here or later tests would
  // run at the fixed time.
  void TearDown() override {
    base::SetNowForTest(std::nullopt);
    base::SetZoneForTest(std::nullopt);
  }

  std::string build() const {
    const TaskWriter tasks = [this](TaskLines& lines) {
      for (const Task& t : tasks_) lines.Add(t);
    };
    return buildSystemPrompt({tasks, updates_, mounts_, memories_, apps_, settings_, history_,
                              refs_, projects_, reminders_});
  }

  // The text under a data heading, up to the blank line before the next one.
  std::string section(const std::string& heading) const {
    const std::string prompt = build();
    const std::string open = "\n\n" + heading + "\n";
    std::size_t start = prompt.find(open);
    if (start == std::string::npos) {
      // Reported as well as returning an empty string, since some tests expect an empty section
      // and would pass without noticing.
      ADD_FAILURE() << "no heading " << heading;
      return "";
    }
    start += open.size();
    // Searching from just after the heading line lets an empty section come out as an empty
    // string. Without a further heading, as for the updates, the text runs to the end of the
    // prompt. An entry may span lines, but one holding a blank line followed by === would end the
    // section early.
    std::size_t end = prompt.find("\n\n=== ", start);
    return prompt.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }

  static Task task(std::string id, std::string status) {
    Task t;
    t.ID = std::move(id);
    t.Quad = "q2";
    t.Sector = "产品研发";
    t.Title = "事项" + t.ID;
    t.Owner = "Ilvo";
    t.Status = std::move(status);
    return t;
  }

  static Memory memory(std::string category, std::string title, std::string content) {
    Memory m;
    m.Category = std::move(category);
    m.Title = std::move(title);
    m.Content = std::move(content);
    return m;
  }

  static AssistantMessage message(std::string role, std::string content,
                                  std::string input_mode = "text") {
    AssistantMessage m;
    m.Role = std::move(role);
    m.Content = std::move(content);
    m.InputMode = std::move(input_mode);
    return m;
  }
};

TEST_F(PromptTest, FixedFrameAndHeadingsInOrder) {
  updates_.push_back({.TaskTitle = "写方案",
                      .TaskSector = "产品研发",
                      .Content = "完成初稿",
                      .CreatedAt = "2026-03-01T01:05:00Z"});
  const std::string prompt = build();

  // rfind with position 0 can match at the very start alone, so this is a prefix check.
  EXPECT_EQ(prompt.rfind("你是 Orvi——Ilvo ", 0), 0u);
  EXPECT_NE(prompt.find("2026-03-01 16:30"), std::string::npos);
  EXPECT_NE(prompt.find("\n\n性格与沟通风格：\n"), std::string::npos);
  // The position moves forward with each hit, so the rules, and after them the headings, must
  // appear in this order and not merely somewhere.
  std::size_t at = prompt.find("\n\n规则：\n");
  ASSERT_NE(at, std::string::npos);
  for (const char* rule : {"\n1. ", "\n2. ", "\n2b. ", "\n3. ", "\n4. ", "\n5. ", "\n6. ", "\n7. ",
                           "\n8. ", "\n9. ", "\n10. ", "\n11. "}) {
    SCOPED_TRACE(rule);
    std::size_t next = prompt.find(rule, at);
    ASSERT_NE(next, std::string::npos);
    at = next;
  }
  EXPECT_NE(prompt.find(R"({"reply": string, "actions": [...], "usedTools": [...], )"
                        R"("memorySuggestions": [...]})"),
            std::string::npos);
  for (const char* heading : kHeadings) {
    SCOPED_TRACE(heading);
    std::size_t next = prompt.find(std::string("\n\n") + heading + "\n", at);
    ASSERT_NE(next, std::string::npos);
    at = next;
  }
  // The text ends with the last update line.
  EXPECT_TRUE(base::EndsWith(prompt, "\n- [2026-03-01 09:05] (产品研发) 写方案：完成初稿"));
}

TEST_F(PromptTest, NamesComeFromSettingsOrDefaults) {
  for (const char* blank : {"", "  \t"}) {
    settings_["bot_name"] = blank;
    settings_["owner_name"] = blank;
    const std::string prompt = build();
    EXPECT_EQ(prompt.rfind("你是 Orvi——Ilvo ", 0), 0u);
    EXPECT_NE(prompt.find("理解 Ilvo "), std::string::npos);
    EXPECT_NE(prompt.find("未指明负责人时填 Ilvo"), std::string::npos);
    EXPECT_NE(prompt.find("\n\n=== Ilvo 的本地长期个人记忆 ===\n"), std::string::npos);
  }
  settings_["bot_name"] = " 小助 ";
  settings_["owner_name"] = " 阿明 ";
  const std::string prompt = build();
  EXPECT_EQ(prompt.rfind("你是 小助——阿明 ", 0), 0u);
  EXPECT_NE(prompt.find("\n\n=== 阿明 的本地长期个人记忆 ===\n"), std::string::npos);
  // Once the setting is given, the default name may not be left in any rule or heading.
  EXPECT_EQ(prompt.find("Ilvo"), std::string::npos);
  EXPECT_EQ(OwnerName(settings_), "阿明");
}

TEST_F(PromptTest, SectorsOfRuleTwoComeFromTheSetting) {
  // Entries are trimmed and repeats dropped, so three give two. The closing bracket in the
  // searched text proves that nothing follows 销售.
  settings_["custom_sectors"] = R"(["研发", " 销售 ", "研发"])";
  EXPECT_NE(build().find("只能从以下板块中选择：研发 / 销售）"), std::string::npos);
  settings_["custom_sectors"] = "";
  EXPECT_NE(build().find("经营管理 / 产品研发 / 市场销售 / 客户成功 / 团队建设 / 财务法务 / "
                         "学习成长 / 个人事务"),
            std::string::npos);
}

TEST_F(PromptTest, StyleParagraphPersonaAndEnglishLine) {
  settings_["bot_style"] = " Custom ";
  settings_["bot_persona"] = "  说话像朋友  ";
  EXPECT_NE(build().find("\n\n性格与沟通风格：\n严格按照下方「自定义性格与回复要求」执行。\n"
                         "自定义性格与回复要求：说话像朋友\n\n规则："),
            std::string::npos);

  // Style names are matched without regard to case and surrounding spaces, and an unknown one gets
  // the chief_of_staff text.
  EXPECT_EQ(describeBotStyle("STEWARD").rfind("管家型风格", 0), 0u);
  EXPECT_EQ(describeBotStyle(" warm").rfind("陪伴型风格", 0), 0u);
  EXPECT_EQ(describeBotStyle("chief_of_staff").rfind("参谋型风格", 0), 0u);
  EXPECT_EQ(describeBotStyle("whatever"), describeBotStyle("chief_of_staff"));

  // The value en-us, in capitals or not and with a space after it, adds the language line; plain
  // en and auto do not.
  const struct {
    const char* lang;
    bool english;
  } langs[] = {{"en-us ", true}, {"EN-US", true}, {"en", false}, {"auto", false}, {"", false}};
  for (const auto& c : langs) {
    SCOPED_TRACE(c.lang);
    settings_["ui_lang"] = c.lang;
    const std::string prompt = build();
    EXPECT_EQ(prompt.find("\n语言要求：") != std::string::npos, c.english);
  }
}

// Pinned, rule and preference entries are listed first, in their input order, and the context
// entry moves behind them although it came first. The memory that expired on 2026-02-28 is counted
// in the closing note but not shown, since today is 2026-03-01.
TEST_F(PromptTest, HardRulesBeforeBackgroundMemories) {
  memories_ = {
      memory("context", "体检", "三月体检"),    memory("people", "老王", "财务对接人"),
      memory("rule", "周五", "不开会"),         memory("context", "旧事", "已过期"),
      memory("preference", "语言", "中文回复"),
  };
  memories_[0].ScopeTag = " 家庭 ";
  memories_[0].ExpiresAt = " 2026-12-31 ";
  memories_[1].Pinned = true;
  memories_[3].ExpiresAt = "2026-02-28";
  EXPECT_EQ(section(kHeadings[1]),
            "- [常驻][people] 老王：财务对接人\n"
            "- [硬约束/必守][rule] 周五：不开会\n"
            "- [硬约束/必守][preference] 语言：中文回复\n"
            "- [家庭][context] 体检：三月体检（有效至 2026-12-31）\n"
            "（另有 1 条已过期临时记忆已自动降权归档，不参与当前决策）");
}

// The limit of 18 applies to the context entries: 18 of them and 20 rules make 38 lines. The rules
// stand last in the input, where a limit on the whole list would have cut them.
TEST_F(PromptTest, EveryHardMemoryButOnlyEighteenSoftOnes) {
  for (int i = 0; i < 20; ++i)
    memories_.push_back(memory("context", "背景" + std::to_string(i), "x"));
  for (int i = 0; i < 20; ++i) memories_.push_back(memory("rule", "规则" + std::to_string(i), "x"));
  const std::string text = section(kHeadings[1]);
  EXPECT_EQ(lineCount(text), 38);
  EXPECT_NE(text.find("规则19："), std::string::npos);
  EXPECT_NE(text.find("背景17："), std::string::npos);
  EXPECT_EQ(text.find("背景18："), std::string::npos);

  memories_.clear();
  EXPECT_EQ(section(kHeadings[1]), "");
}

TEST_F(PromptTest, EnabledAppsWithToolsAndNoSecrets) {
  store::MCPApp big;
  big.ID = "pms";
  big.Name = "项目系统";
  big.Description = "交付与合同";
  // The permission is compared in exact case: written in capitals it gets the stricter read-only
  // text, while the lower-case value of the mail app allows write proposals.
  big.Permission = "READ_WRITE";
  big.Enabled = true;
  big.Instructions = "先查项目编号";
  big.APIKey = "sk-secret-key";
  big.AuthHeader = "X-Token";
  big.Headers = {{"X-Trace", "header-secret"}};
  big.Env = {{"PMS_TOKEN", "env-secret"}};
  big.Args = {"--verbose"};
  for (int i = 1; i <= 20; ++i) big.Tools.push_back({"tool" + std::to_string(i), "d"});
  store::MCPApp writer;
  writer.ID = "mail";
  writer.Name = "邮箱";
  writer.Description = "收发";
  writer.Permission = "read_write";
  writer.Enabled = true;
  store::MCPApp off = writer;
  off.ID = "off";
  off.Enabled = false;
  apps_ = {big, off, writer};

  // Sixteen of the twenty names are shown, then the total. The mail app has no tools and no
  // instructions, and both parts are left out of its line.
  std::string names;
  for (int i = 1; i <= 16; ++i) names += (i > 1 ? ", tool" : "tool") + std::to_string(i);
  EXPECT_EQ(section(kHeadings[0]),
            "- [pms] 项目系统（交付与合同 | 权限：仅只读查询（严禁在未经用户明确授权下执行写入/"
            "修改）） | 可用工具：" +
                names +
                ", ...共 20 个工具 | 服务指引：先查项目编号\n"
                "- [mail] 邮箱（收发 | 权限：允许查询与按需调用写入提案）");
  // The whole prompt is searched, not just the app section, as a key must not reach the model by
  // another way.
  const std::string prompt = build();
  for (const char* secret : {"sk-secret-key", "header-secret", "env-secret"}) {
    EXPECT_EQ(prompt.find(secret), std::string::npos) << secret;
  }

  apps_ = {off};
  EXPECT_EQ(section(kHeadings[0]), "（暂无已启用的外部 MCP 应用连接）");
}

// A mount needs both flags, and lacking either drops it. With no mounts the section stays empty,
// where apps, projects and reminders print a sentence instead.
TEST_F(PromptTest, UsableMountsOnly) {
  mounts_ = {{.Alias = "docs",
              .Path = "/data/docs",
              .Description = "资料",
              .Enabled = true,
              .Exists = true},
             {.Alias = "gone", .Path = "/data/gone", .Enabled = true, .Exists = false},
             {.Alias = "off", .Path = "/data/off", .Enabled = false, .Exists = true}};
  EXPECT_EQ(section(kHeadings[2]), "- @docs (/data/docs): 资料");
  mounts_.clear();
  EXPECT_EQ(section(kHeadings[2]), "");
}

TEST_F(PromptTest, TaskLineFormat) {
  Task t = task("t_1", "in_progress");
  t.Quad = "q1";
  t.ProjectName = "Alpha";
  t.Owner = "小李";
  t.DueDate = "2026-03-05";
  t.Due = "周四";
  t.Title = "写方案";
  // The CR LF pair becomes one newline, so the text in front is five characters: 需, 要, the
  // newline, 对 and 齐. A limit of 140 then leaves room for 135 of the 150 that follow, plus the
  // ellipsis.
  t.Note = "  需要\r\n对齐" + repeat("字", 150);
  t.DoneItems = {"大纲", "初稿"};
  t.LatestUpdate = store::TaskUpdate{.Content = "完成初稿"};
  // The second task shows what disappears when unset (project, note, done items, latest update)
  // and what stays: the time label is printed even with nothing after it.
  tasks_ = {t, task("t_2", "open")};
  EXPECT_EQ(section(kHeadings[5]),
            "[t_1] (Q1 | 产品研发 | 项目:Alpha | 状态:in_progress | 负责人:小李 | "
            "时间:2026-03-05/周四) 写方案 | 备注:需要\n对齐" +
                repeat("字", 135) +
                "… | 已落地:大纲；初稿 | 最新进展:完成初稿\n"
                "[t_2] (Q2 | 产品研发 | 状态:open | 负责人:Ilvo | 时间:) 事项t_2");
}

// Date and wording are joined by a slash if they differ, a repeat is shown once, and a missing
// half leaves no slash. The closing bracket in the expected text makes sure nothing follows.
TEST_F(PromptTest, TimeValueOfATask) {
  const struct {
    const char* due_date;
    const char* due;
    const char* want;
  } cases[] = {
      {"2026-03-05", "周四", "时间:2026-03-05/周四)"},
      {"2026-03-05", "2026-03-05", "时间:2026-03-05)"},
      {"2026-03-05", "", "时间:2026-03-05)"},
      {"", "本周", "时间:本周)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Task t = task("t_1", "open");
    t.DueDate = c.due_date;
    t.Due = c.due;
    tasks_ = {t};
    EXPECT_NE(section(kHeadings[5]).find(c.want), std::string::npos);
  }
}

// Ten done tasks are cut to six, while unfinished ones are listed even after them: open1, done1 to
// done6, open2 and the note make nine lines. The note counts the four left out.
TEST_F(PromptTest, OnlySixDoneTasksAreListed) {
  tasks_.push_back(task("open1", "open"));
  for (int i = 1; i <= 10; ++i) tasks_.push_back(task("done" + std::to_string(i), "done"));
  tasks_.push_back(task("open2", "blocked"));
  const std::string text = section(kHeadings[5]);
  EXPECT_EQ(lineCount(text), 9);
  EXPECT_NE(text.find("[done6]"), std::string::npos);
  EXPECT_EQ(text.find("[done7]"), std::string::npos);
  EXPECT_NE(text.find("[open2]"), std::string::npos);
  EXPECT_TRUE(base::EndsWith(text, "\n（另有 4 条历史已完成事项已自动精简以提速）"));

  tasks_.clear();
  EXPECT_EQ(section(kHeadings[5]), "");
}

TEST_F(PromptTest, ProjectLines) {
  store::Project full{.ID = "p_1",
                      .Name = "Alpha",
                      .Slug = "alpha",
                      .Sector = "产品研发",
                      .Status = "active",
                      .DueDate = "2026-04-01",
                      .Goal = repeat("目", 90),
                      .MountAlias = "docs",
                      .ExternalSource = "pms",
                      .ExternalID = "P-7",
                      .TotalTasks = 5,
                      .OpenTasks = 3};
  // An ExternalSource without an ExternalID prints nothing, and neither do the unset fields; the
  // task counts appear even as zeros.
  store::Project bare{.ID = "p_2", .Name = "Beta", .Status = "paused", .ExternalSource = "pms"};
  // Archived projects are skipped, so a list holding nothing else gives the same placeholder
  // sentence as having no project.
  store::Project archived{.ID = "p_3", .Name = "Old", .Status = "archived"};
  projects_ = {full, archived, bare};
  EXPECT_EQ(section(kHeadings[4]),
            "- [p_1] Alpha（状态:active | @alpha | 板块:产品研发 | 截止:2026-04-01 | 目录:@docs | "
            "pms:P-7 | 待办:3未完/5总） — " +
                repeat("目", 80) +
                "…\n"
                "- [p_2] Beta（状态:paused | 待办:0未完/0总）");
  projects_ = {archived};
  EXPECT_EQ(section(kHeadings[4]), "（当前尚未建立项目，独立待办无需强制关联项目）");
}

TEST_F(PromptTest, ReminderLines) {
  reminders_.push_back({.ID = 7,
                        .TaskID = "t_1",
                        .Title = "开会",
                        .RemindAt = "2026-03-02 09:00",
                        .Status = "pending"});
  // A blank TaskID leaves out the link to a task, and a reminder that has fired is still listed.
  reminders_.push_back({.ID = 8,
                        .TaskID = "  ",
                        .Title = "交房租",
                        .RemindAt = "2026-03-01 10:00",
                        .Status = "fired"});
  EXPECT_EQ(section(kHeadings[6]),
            "- [rem:7] (时间:2026-03-02 09:00 | 关联任务:t_1 | 状态:pending) 开会\n"
            "- [rem:8] (时间:2026-03-01 10:00 | 状态:fired) 交房租");
  // Makes 32 reminders, of which 20 are printed, with no note about the rest.
  for (int i = 0; i < 30; ++i) reminders_.push_back(reminders_[1]);
  EXPECT_EQ(lineCount(section(kHeadings[6])), 20);
  reminders_.clear();
  EXPECT_EQ(section(kHeadings[6]), "（当前无活跃提醒）");
}

// A time that parses is moved to the local zone: 23:59 UTC becomes 07:59 on the next day. The one
// with a trailing word is cut to its first 16 characters with the T turned into a space, without a
// shift, and the short one is shown as it stands. Of 23 updates 12 are printed.
TEST_F(PromptTest, UpdateTimesAreLocalMinutes) {
  updates_ = {
      {.TaskTitle = "写方案",
       .TaskSector = "产品研发",
       .Content = "完成初稿",
       .CreatedAt = "2026-02-28T23:59:00Z"},
      {.TaskTitle = "写方案",
       .TaskSector = "产品研发",
       .Content = "旧格式",
       .CreatedAt = "2026-02-01T10:20:30 legacy"},
      {.TaskTitle = "写方案", .TaskSector = "产品研发", .Content = "短", .CreatedAt = "昨天"},
  };
  EXPECT_EQ(section(kHeadings[7]),
            "- [2026-03-01 07:59] (产品研发) 写方案：完成初稿\n"
            "- [2026-02-01 10:20] (产品研发) 写方案：旧格式\n"
            "- [昨天] (产品研发) 写方案：短");
  for (int i = 0; i < 20; ++i) updates_.push_back(updates_[0]);
  EXPECT_EQ(lineCount(section(kHeadings[7])), 12);
}

TEST_F(PromptTest, RecentConversationSinceTheLastTopicBreak) {
  AssistantMessage pushed = message("assistant", "提醒：开会");
  pushed.Engine = "proactive_push";
  // Everything up to the topic break is dropped. After it, the brief, the answer marked
  // stale_topic, the pushed reminder and the blank message are left out, so two entries remain.
  history_ = {
      message("user", "第一个问题"),
      message("user", "", "topic_break"),
      message("user", "第二个问题"),
      message("assistant", "今日工作简报 · 2026-03-01", "brief"),
      message("assistant", "回答\r\n第二行  "),
      message("assistant", "迟到的回答", "stale_topic"),
      pushed,
      message("user", "   "),
  };
  EXPECT_EQ(section(kHeadings[3]), "- [用户] 第二个问题\n- [助理] 回答\n第二行");

  history_.clear();
  for (int i = 1; i <= 8; ++i) {
    history_.push_back(message(i % 2 ? "user" : "assistant", "m" + std::to_string(i)));
  }
  history_[2].Role = "tool";  // anything but "assistant" is the owner
  // Eight messages with a limit of six keep the newest, m3 to m8, still oldest first.
  EXPECT_EQ(formatRecentConversation(history_, 6),
            "- [用户] m3\n- [助理] m4\n- [用户] m5\n- [助理] m6\n- [用户] m7\n- [助理] m8");
  EXPECT_EQ(formatRecentConversation(history_, 0), "（暂无历史对话）");
  EXPECT_EQ(formatRecentConversation({message("user", "x", "brief")}, 6), "（暂无历史对话）");

  history_ = {message("user", repeat("长", 361))};
  EXPECT_EQ(section(kHeadings[3]), "- [用户] " + repeat("长", 360) + "…");
}

TEST_F(PromptTest, ContextReferencesFollowTheConversation) {
  // Kinds are matched without regard to case or surrounding spaces, and file, which has no label
  // of its own, gets the general one. A blank snippet also drops the colon after the label. Of 601
  // characters 600 are kept.
  refs_ = {
      {.Kind = "Task ", .ID = "t_1", .Label = " 写方案 ", .Snippet = repeat("片", 601)},
      {.Kind = "file", .ID = "f", .Label = "a.txt", .Snippet = "  "},
      {.Kind = "MOUNT", .Label = "@docs", .Snippet = "目录"},
      {.Kind = "memory", .Label = "m"},
      {.Kind = "mcp", .Label = "pms"},
      {.Kind = "project", .Label = "Alpha"},
  };
  // The block brings its own blank line in front, so it can follow the conversation directly; with
  // no references it is an empty string and leaves no gap.
  const std::string block =
      "\n\n=== 本轮通过 @ 显式挂载的精准上下文（优先围绕以下内容回答） ===\n"
      "- [事项] 写方案：" +
      repeat("片", 600) +
      "…\n"
      "- [上下文] a.txt\n"
      "- [挂载资料] @docs：目录\n"
      "- [个人记忆] m\n"
      "- [外部应用] pms\n"
      "- [项目] Alpha";
  EXPECT_EQ(formatContextRefs(refs_), block);
  EXPECT_NE(build().find("\n\n=== 最近对话上下文（用于连续追问） ===\n（暂无历史对话）" + block +
                         "\n\n=== 当前活跃项目清单（可选关联） ===\n"),
            std::string::npos);
  EXPECT_EQ(formatContextRefs({}), "");
}

// The limit counts characters whatever their length in bytes: three four-byte characters with n =
// 2 keep two. The ends are trimmed before counting, so ab with spaces around it fits into 2 and
// gets no ellipsis.
TEST(TruncateRunesTest, CutsCharactersNotBytes) {
  const struct {
    const char* label;
    std::string text;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"one over", repeat("字", 361), 360, repeat("字", 360) + "…"},
      {"exactly n", repeat("字", 360), 360, repeat("字", 360)},
      {"CR LF becomes LF", "a\r\nb\r\n", 10, "a\nb"},
      {"trimmed before counting", "  ab  ", 2, "ab"},
      {"four-byte characters", "😀😀😀", 2, "😀😀…"},
      {"a lone CR stays", "a\rb", 5, "a\rb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(truncateRunes(c.text, c.n), c.want);
  }
}

TEST(ContextRefTest, JsonLeavesOutAnEmptySnippet) {
  EXPECT_EQ(base::Dump(ToJson(ContextRef{.Kind = "task", .ID = "t_1", .Label = "写方案"})),
            R"({"kind":"task","id":"t_1","label":"写方案"})");
  ContextRef ref;
  // Keys are matched without regard to case, null gives an empty snippet, and an unknown key is
  // ignored. A number where text belongs throws instead of being converted.
  FromJson(base::Parse(R"({"KIND":"mount","label":"@docs","snippet":null,"extra":1})"), ref);
  EXPECT_EQ(ref, (ContextRef{.Kind = "mount", .Label = "@docs"}));
  EXPECT_THROW(FromJson(base::Parse(R"({"kind":3})"), ref), base::JsonError);
}

}  // namespace
}  // namespace orvi::ai
