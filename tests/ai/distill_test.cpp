/*
 * Runs DistillMemories on a short conversation with a fake agy tool or a fake chat server and
 * checks the suggestions, the engine and the error that come back. Messages and existing memories
 * go into a prompt, and the reply's suggestions are normalized and limited. A failing tool hands
 * the work to the chat API once; if that fails too, the result has no suggestions and carries the
 * tool's engine and error. The tests fill messages_, memories_ and settings_ before calling
 * Distill, which passes them on as they stand.
 */
#include "ai/distill.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_fixture.h"

namespace orvi::ai {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class DistillTest : public RunFixture {
 protected:
  store::Settings settings_ = {{"ai_provider", "agy"}, {"agy_bin", orvi::testing::FakeTool("agy")}};
  std::vector<store::AssistantMessage> messages_ = {Message("user", "text", "我的搭档是王敏"),
                                                    Message("assistant", "text", "记下了")};
  std::vector<store::Memory> memories_;

  // The engine defaults to agy because it matters in one test only, where proactive_push marks a
  // message to be left out.
  static store::AssistantMessage Message(const std::string& role, const std::string& mode,
                                         const std::string& content,
                                         const std::string& engine = "agy") {
    store::AssistantMessage m;
    m.Role = role;
    m.InputMode = mode;
    m.Content = content;
    m.Engine = engine;
    return m;
  }

  DistillResult Distill() { return DistillMemories(messages_, memories_, settings_); }

  // The prompt of the last one-shot run.
  std::string Prompt() const {
    // A one-shot run takes the prompt as its last argument. With no recorded arguments this
    // returns an empty string, since back() on an empty vector is undefined.
    std::vector<std::string> argv = Argv();
    return argv.empty() ? "" : argv.back();
  }
};

TEST_F(DistillTest, OneShotAgyGetsTheConversationAndExistingMemories) {
  store::Memory m;
  m.Category = "people";
  m.Title = "李雷";
  // At 130 characters the content is over the limit for the prompt, which must show the first 120
  // followed by an ellipsis.
  m.Content = std::string(130, 'a');
  memories_ = {m};
  // The second suggestion has an unknown category and no title, so it becomes context and takes
  // its content as title. The third has blank content and is dropped, leaving two of three.
  Fake("REPLY", R"({"reply":"提炼 2 条","actions":[],"memorySuggestions":[)"
                R"({"category":"people","title":"王敏","content":"搭档","pinned":false},)"
                R"({"category":"odd","title":"","content":"每周五复盘"},)"
                R"({"category":"rule","title":"空","content":"  "}]})");

  DistillResult r = Distill();

  EXPECT_EQ(r.Engine, "agy");
  EXPECT_EQ(r.Error, "");
  ASSERT_EQ(r.Suggestions.size(), 2u);
  EXPECT_EQ(r.Suggestions[0].Title, "王敏");
  EXPECT_EQ(r.Suggestions[1].Category, "context");
  EXPECT_EQ(r.Suggestions[1].Title, "每周五复盘");
  // Distilling uses a one-shot run even without extra folders, whereas a plain command goes to the
  // resident worker.
  EXPECT_THAT(Argv(), Not(::testing::Contains("--input-format")));
  const std::string prompt = Prompt();
  EXPECT_THAT(prompt, HasSubstr("=== 已有个人记忆（严禁重复） ===\n- [people] 李雷：" +
                                std::string(120, 'a') + "…\n"));
  EXPECT_THAT(prompt,
              HasSubstr("=== 最近对话记录 ===\n- [用户] 我的搭档是王敏\n- [助理] 记下了\n\n"));
}

TEST_F(DistillTest, NoMemoriesShowThePlaceholder) {
  // The existing memories are the last section of the instruction, so with none of them the text
  // ends in the placeholder.
  EXPECT_THAT(distillInstruction({}),
              EndsWith("=== 已有个人记忆（严禁重复） ===\n（暂无已有记忆）"));
}

TEST_F(DistillTest, NothingToDistillCallsNoBackEnd) {
  // Each message is left out for a different reason: its mode is brief, its mode is stale_topic,
  // its engine is proactive_push, or its text is blank once U+3000 is trimmed too.
  messages_ = {Message("assistant", "brief", "今日简报"),
               Message("assistant", "stale_topic", "话题已过期"),
               Message("assistant", "text", "提醒：开会", "proactive_push"),
               Message("user", "text", " \u3000 ")};

  DistillResult r = Distill();

  // Having nothing to distill is not a failure: the engine is "none", the error stays empty and no
  // tool is started.
  EXPECT_EQ(r, (DistillResult{{}, "none", ""}));
  EXPECT_THAT(Starts(), IsEmpty());
}

TEST_F(DistillTest, AFailingToolReportsItsOwnErrorEvenAfterTheAPIRetryFails) {
  const struct {
    const char* label;
    store::Settings extra;
  } cases[] = {
      {"no API configured", {}},
      // Nothing listens on port 1, so the retry fails too.
      {"the API retry fails", {{"api_base_url", "http://127.0.0.1:1/v1"}, {"api_key", "k"}}},
  };
  Fake("ERROR", "quota exceeded");
  Fake("EXIT", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case works on a copy, so the API entries added for one do not remain in settings_.
    store::Settings settings = settings_;
    for (const auto& [k, v] : c.extra) settings[k] = v;

    DistillResult r = DistillMemories(messages_, memories_, settings);

    // The engine names the tool that failed first, not the API that was tried after it.
    EXPECT_EQ(r.Engine, "agy");
    EXPECT_THAT(r.Error, HasSubstr("quota exceeded"));
    EXPECT_THAT(r.Suggestions, IsEmpty());
  }
}

TEST_F(DistillTest, AFailingToolLeavesTheDistillationToTheChatAPIOnce) {
  // Of five suggestions the second is blank and the last is one too many. Blank ones are removed
  // before the limit of three applies, giving 王敏, 周五 and 早会; limiting first would leave just two.
  const std::string suggestions =
      R"({"reply":"提炼 3 条","actions":[],"memorySuggestions":[)"
      R"({"category":"people","title":"王敏","content":"我的搭档"},)"
      R"({"category":"rule","title":"空","content":" "},)"
      R"({"category":"decision","title":"周五","content":"每周五复盘"},)"
      R"({"category":"preference","title":"早会","content":"九点开早会"},)"
      R"({"category":"context","title":"多余","content":"第四条"}]})";
  // The two counts pin down the path taken: 1 and 1 means the tool ran and the API was asked once,
  // 0 and 1 means the API was the provider, and 1 and 0 means the tool's answer was enough even
  // though the API had one ready.
  const struct {
    const char* label;
    std::string provider;
    bool tool_fails;
    const char* api_answer;  // null: the API fails with 500
    std::vector<std::string> titles;
    std::string engine;
    ::testing::Matcher<std::string> error;
    std::size_t tool_runs;
    std::size_t api_requests;
  } cases[] = {
      {"a failing tool, the API answers",
       "agy",
       true,
       suggestions.c_str(),
       {"王敏", "周五", "早会"},
       "openai_compat",
       IsEmpty(),
       1,
       1},
      {"a failing tool, the API fails too",
       "agy",
       true,
       nullptr,
       {},
       "agy",
       HasSubstr("quota exceeded"),
       1,
       1},
      {"the API as the provider is not tried twice",
       "openai_compat",
       false,
       nullptr,
       {},
       "openai_compat",
       StartsWith("API 返回 500"),
       0,
       1},
      {"a tool that answers", "agy", false, suggestions.c_str(), {}, "agy", IsEmpty(), 1, 0},
  };
  store::Memory m;
  m.Category = "people";
  m.Title = "李雷";
  m.Content = "同事";
  memories_ = {m};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env_.clear();
    // The record holds tool starts from earlier cases, so it is removed to let Starts() count this
    // case alone.
    std::filesystem::remove(record_);
    if (c.tool_fails) {
      Fake("ERROR", "quota exceeded");
      Fake("EXIT", "1");
    } else {
      // A valid but empty list is a proper answer, so it must not send the work on to the API.
      Fake("REPLY", R"({"reply":"无","actions":[],"memorySuggestions":[]})");
    }
    orvi::testing::FakeChatServer chat;
    if (c.api_answer != nullptr) {
      chat.AnswerContent(c.api_answer);
    } else {
      chat.Answer({500, "overloaded"});
      // The spare failure would answer a second attempt, which the request count below would then
      // reveal.
      chat.Answer({500, "overloaded"});
    }
    UseChatAPI(settings_, chat);
    settings_["ai_provider"] = c.provider;

    DistillResult r = Distill();

    std::vector<std::string> titles;
    for (const auto& s : r.Suggestions) titles.push_back(s.Title);
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(r.Engine, c.engine);
    EXPECT_THAT(r.Error, c.error);
    EXPECT_EQ(Starts().size(), c.tool_runs);
    const auto bodies = chat.Bodies();
    ASSERT_EQ(bodies.size(), c.api_requests);
    for (const auto& body : bodies) {
      EXPECT_EQ(body["model"], kChatModel);
      ASSERT_EQ(body["messages"].size(), 2u);
      // The system message is exactly the instruction with the existing memories, and the
      // conversation travels separately as the user message.
      EXPECT_EQ(body["messages"][0]["content"], distillInstruction(memories_));
      EXPECT_THAT(body["messages"][1]["content"].get<std::string>(),
                  StartsWith("=== 最近对话记录 ===\n- [用户] 我的搭档是王敏\n"));
    }
  }
}

TEST_F(DistillTest, MalformedOutputIsAFailure) {
  // The reply is valid JSON, but memorySuggestions is a string instead of a list. That has to
  // count as an error, because an empty result without one would look like a conversation with
  // nothing worth keeping.
  Fake("REPLY", R"({"reply":"ok","memorySuggestions":"not a list"})");

  DistillResult r = Distill();

  EXPECT_EQ(r.Engine, "agy");
  EXPECT_THAT(r.Error, Not(IsEmpty()));
  EXPECT_THAT(r.Suggestions, IsEmpty());
}

TEST_F(DistillTest, TheAPIAsProviderReportsItsOwnFailure) {
  settings_["ai_provider"] = "openai_compat";
  settings_["api_base_url"] = "http://127.0.0.1:1/v1";
  settings_["api_key"] = "k";

  DistillResult r = Distill();

  EXPECT_EQ(r.Engine, "openai_compat");
  EXPECT_THAT(r.Error, Not(IsEmpty()));
  // The fallback works in one direction: a failing tool leads to the API, but a failing API does
  // not start a tool.
  EXPECT_THAT(Starts(), IsEmpty());
}

}  // namespace
}  // namespace orvi::ai
