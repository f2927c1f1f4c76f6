/*
 * Checks how a transcript becomes a meeting minute. StructureMeetingNote() sends the instruction
 * and the transcript to the provider; if a tool fails, the chat API gets one try, and if that
 * gives nothing either, the transcript is archived as it is. The tests set the fakes' answers
 * before the call, then compare the minute and look at what the tool or the chat server received.
 * The clock is fixed because titles and archive lines contain the local time.
 */
#include "ai/minutes.h"

#include <cstddef>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "run_fixture.h"

namespace orvi::ai {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class MinutesTest : public RunFixture {
 protected:
  void SetUp() override {
    // 01:05 UTC is 09:05 in the zone set below, the time expected in the titles and archive lines.
    base::SetNowForTest(*base::ParseRFC3339("2026-03-01T01:05:00Z"));
    base::SetZoneForTest(base::Zone::Fixed(8 * 3600));
  }
  void TearDown() override {
    base::SetNowForTest(std::nullopt);
    base::SetZoneForTest(std::nullopt);
  }

  // agy_bin points straight at the fake, so the tests do not depend on a tool being installed.
  // custom_sectors is a JSON array held as text.
  store::Settings settings_ = {{"ai_provider", "agy"},
                               {"agy_bin", orvi::testing::FakeTool("agy")},
                               {"owner_name", "Lina"},
                               {"custom_sectors", R"(["研发","市场"])"}};
  // t_1 is the one task the minutes may refer to; an action for another id has to be dropped.
  std::vector<store::Task> tasks_ = {MakeTask("t_1", "发布 2.0")};

  static store::Task MakeTask(const std::string& id, const std::string& title) {
    store::Task t;
    t.ID = id;
    t.Title = title;
    t.Quad = "q1";
    t.Sector = "研发";
    t.Status = "open";
    return t;
  }

  MeetingNoteResult Minutes(const std::string& title, const std::string& transcript) {
    return StructureMeetingNote(title, transcript, tasks_, settings_, {});
  }

  // The prompt is the tool's last argument. With no arguments recorded this gives an empty text,
  // so a matcher fails instead of back() being called on an empty list.
  std::string Prompt() const {
    std::vector<std::string> argv = Argv();
    return argv.empty() ? "" : argv.back();
  }
};

TEST_F(MinutesTest, InstructionListsSectorsOwnerTasksAndMemories) {
  store::Memory m;
  m.Category = "decision";
  m.Title = "定价";
  // One character more than the instruction keeps of a memory: the text expected below has 100 and
  // an ellipsis.
  m.Content = std::string(101, 'p');

  const std::string text = minutesInstruction(tasks_, {m}, settings_);

  EXPECT_THAT(text, HasSubstr("2026-03-01"));
  EXPECT_THAT(text, HasSubstr("研发 / 市场"));
  EXPECT_THAT(text, HasSubstr("Lina"));
  for (const char* section :
       {"## 核心结论", "## 关键讨论与事实", "## 风险与卡点", "## 行动项清单"}) {
    EXPECT_THAT(text, HasSubstr(section));
  }
  EXPECT_THAT(text, HasSubstr("\n\n=== 已有待办（用于匹配 add_progress 或避免重复建任务） ===\n"
                              "[t_1] (Q1 | 研发 | open) 发布 2.0\n"
                              "\n=== 已有个人记忆（严禁重复） ===\n- [decision] 定价：" +
                              std::string(100, 'p') + "…\n"));
}

TEST_F(MinutesTest, AMarkdownAnswerIsKeptWithItsCleanedActions) {
  // Of the two actions the second names t_other, which is not among the tasks, so one is left.
  Fake("REPLY",
       R"({"reply":"## 核心结论\n上线推迟","actions":[)"
       R"({"type":"add_progress","summary":"进展","taskId":"t_1","progress":"推迟"},)"
       R"({"type":"add_progress","summary":"别的","taskId":"t_other","progress":"x"}],)"
       R"("memorySuggestions":[{"category":"decision","title":"推迟","content":"上线推迟一周"}]})");

  MeetingNoteResult r = Minutes("  周会  ", "今天讨论了上线");

  EXPECT_EQ(r.Title, "周会");
  // A reply that starts with a heading is taken as a finished document and gets neither title nor
  // archive line. The summary is the same text with the line break turned into a blank.
  EXPECT_EQ(r.Markdown, "## 核心结论\n上线推迟");
  EXPECT_EQ(r.Summary, "## 核心结论 上线推迟");
  ASSERT_EQ(r.Actions.size(), 1u);
  EXPECT_EQ(r.Actions[0].TaskID, "t_1");
  ASSERT_TRUE(r.MemorySuggestions.has_value());
  EXPECT_EQ(r.MemorySuggestions->size(), 1u);
  EXPECT_EQ(r.Engine, "agy");
  EXPECT_FALSE(r.Fallback);
  EXPECT_THAT(Prompt(),
              HasSubstr("标题参考：周会\n\n=== 原始转写 / 会议记录 ===\n今天讨论了上线\n\n"));
}

TEST_F(MinutesTest, APlainAnswerGetsTheTitleAndTheArchiveLine) {
  Fake("REPLY", R"({"reply":"上线推迟一周。","actions":[]})");

  MeetingNoteResult r = Minutes("", "今天讨论了上线");

  // An empty title is replaced by a general one with the local time. It also becomes the heading,
  // because this reply has none of its own.
  EXPECT_EQ(r.Title, "语音纪要 2026-03-01 09:05");
  EXPECT_EQ(r.Markdown,
            "# 语音纪要 2026-03-01 09:05\n\n> 归档时间：2026-03-01 09:05 · 引擎：agy\n\n"
            "上线推迟一周。\n");
  // No suggestions in the answer means no value, written as null. The local archive differs: it
  // sets an empty list.
  EXPECT_FALSE(r.MemorySuggestions.has_value());
  EXPECT_EQ(ToJson(r)["memorySuggestions"], nullptr);
  EXPECT_EQ(ToJson(r)["actions"], base::Json::array());
}

TEST_F(MinutesTest, WithoutAnAnswerTheWholeTranscriptIsKeptLocally) {
  const struct {
    // The three ways to get no usable answer are an exit code of 1, JSON whose actions is not a
    // list, and a reply of blanks. They must all end in the same archive.
    const char* label;
    std::vector<std::pair<std::string, std::string>> fake;
  } cases[] = {
      {"a failing tool", {{"ERROR", "quota"}, {"EXIT", "1"}}},
      {"malformed output", {{"REPLY", R"({"reply":"ok","actions":"none"})"}}},
      {"a blank reply", {{"REPLY", R"({"reply":"  ","actions":[]})"}}},
  };
  const std::string transcript = std::string(20000, 'w');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Drops the variables of the case before; otherwise its ERROR and EXIT would still make the
    // tool fail.
    env_.clear();
    for (const auto& [name, value] : c.fake) Fake(name, value);

    MeetingNoteResult r = Minutes("周会", "  " + transcript + "\n");

    EXPECT_EQ(r.Markdown,
              "# 周会\n\n> 归档时间：2026-03-01 09:05（本地原文归档，AI 结构化暂不可用）\n\n"
              "## 原始转写记录\n\n" +
                  transcript + "\n");
    // The summary is cut to 120 characters, while the archive above keeps all 20000 without the
    // blanks and line break around them.
    EXPECT_EQ(r.Summary, std::string(120, 'w') + "…");
    EXPECT_THAT(r.Actions, IsEmpty());
    ASSERT_TRUE(r.MemorySuggestions.has_value());
    EXPECT_THAT(*r.MemorySuggestions, IsEmpty());
    EXPECT_EQ(r.Engine, "local_fallback");
    EXPECT_TRUE(r.Fallback);
    // The model saw only the first 12000 characters.
    EXPECT_THAT(Prompt(), HasSubstr("\n" + std::string(12000, 'w') + "…\n\n"));
    // One more w in the prompt would mean that the limit is not kept.
    EXPECT_THAT(Prompt(), Not(HasSubstr(std::string(12001, 'w'))));
  }
}

TEST_F(MinutesTest, AFailingToolLeavesTheMinuteToTheChatAPIOnce) {
  const std::string local =
      "# 周会\n\n> 归档时间：2026-03-01 09:05（本地原文归档，AI 结构化暂不可用）\n\n"
      "## 原始转写记录\n\n今天讨论了上线\n";
  // A failed tool is followed by one request to the API. When the API is itself the provider, its
  // failure goes straight to the local archive, with no tool run and no second request. A tool
  // that answers keeps the API out, and its text, not the API's, is in the minute.
  const struct {
    const char* label;
    std::string provider;
    bool tool_fails;
    const char* api_answer;  // null: the API fails with 500
    std::string markdown;
    std::size_t actions;
    std::string engine;
    std::size_t tool_runs;
    std::size_t api_requests;
  } cases[] = {
      {"a failing tool, the API answers", "agy", true,
       R"({"reply":"上线推迟一周。","actions":[)"
       R"({"type":"add_progress","summary":"进展","taskId":"t_1","progress":"推迟"},)"
       R"({"type":"add_progress","summary":"别的","taskId":"t_other","progress":"x"}]})",
       "# 周会\n\n> 归档时间：2026-03-01 09:05 · 引擎：openai_compat\n\n上线推迟一周。\n", 1,
       "openai_compat", 1, 1},
      {"a failing tool, the API fails too", "agy", true, nullptr, local, 0, "local_fallback", 1, 1},
      {"the API as the provider is not tried twice", "openai_compat", false, nullptr, local, 0,
       "local_fallback", 0, 1},
      {"a tool that answers", "agy", false, R"({"reply":"## 核心结论\nAPI","actions":[]})",
       "## 核心结论\n工具", 0, "agy", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env_.clear();
    // Without this, Starts() would add up the tool runs of the cases before.
    std::filesystem::remove(record_);
    if (c.tool_fails) {
      Fake("ERROR", "quota");
      Fake("EXIT", "1");
    } else {
      Fake("REPLY", R"({"reply":"## 核心结论\n工具","actions":[]})");
    }
    orvi::testing::FakeChatServer chat;
    if (c.api_answer != nullptr) {
      chat.AnswerContent(c.api_answer);
    } else {
      // Two failures are queued though one request is expected, so a second try would be answered
      // as well and show up in the count of bodies.
      chat.Answer({500, "overloaded"});
      chat.Answer({500, "overloaded"});
    }
    UseChatAPI(settings_, chat);
    // Set after UseChatAPI(), so the provider of the case is the one that holds whatever that call
    // puts into the settings.
    settings_["ai_provider"] = c.provider;

    MeetingNoteResult r = Minutes("周会", "今天讨论了上线");

    EXPECT_EQ(r.Markdown, c.markdown);
    EXPECT_EQ(r.Actions.size(), c.actions);
    EXPECT_EQ(r.Engine, c.engine);
    EXPECT_EQ(r.Fallback, c.engine == "local_fallback");
    EXPECT_EQ(Starts().size(), c.tool_runs);
    const auto bodies = chat.Bodies();
    ASSERT_EQ(bodies.size(), c.api_requests);
    for (const auto& body : bodies) {
      EXPECT_EQ(body["model"], kChatModel);
      ASSERT_EQ(body["messages"].size(), 2u);
      // The API must get the same instruction and command text as built for these settings, the
      // instruction first. The size check before it keeps the indexes within the list.
      EXPECT_EQ(body["messages"][0]["content"], minutesInstruction(tasks_, {}, settings_));
      EXPECT_EQ(body["messages"][1]["content"], minutesCommand("周会", "今天讨论了上线"));
    }
  }
}

TEST_F(MinutesTest, JsonListsEveryFieldInOrder) {
  MeetingNoteResult r;
  r.Title = "t";
  // Creates an empty list, which is written as [] and not as null.
  r.MemorySuggestions.emplace();
  const base::Json j = ToJson(r);
  std::vector<std::string> names;
  for (const auto& [name, value] : j.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"title", "summary", "markdown", "actions",
                                             "memorySuggestions", "engine", "fallback"}));
  EXPECT_EQ(j["memorySuggestions"], base::Json::array());
}

}  // namespace
}  // namespace orvi::ai
