#include "ai/distill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_fixture.h"

namespace orvi::ai {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class DistillTest : public RunFixture {
 protected:
  store::Settings settings_ = {{"ai_provider", "agy"}, {"agy_bin", orvi::testing::FakeTool("agy")}};
  std::vector<store::AssistantMessage> messages_ = {Message("user", "text", "我的搭档是王敏"),
                                                    Message("assistant", "text", "记下了")};
  std::vector<store::Memory> memories_;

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
    std::vector<std::string> argv = Argv();
    return argv.empty() ? "" : argv.back();
  }
};

TEST_F(DistillTest, OneShotAgyGetsTheConversationAndExistingMemories) {
  store::Memory m;
  m.Category = "people";
  m.Title = "李雷";
  m.Content = std::string(130, 'a');
  memories_ = {m};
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
  EXPECT_THAT(Argv(), Not(::testing::Contains("--input-format")));
  const std::string prompt = Prompt();
  EXPECT_THAT(prompt, HasSubstr("=== 已有个人记忆（严禁重复） ===\n- [people] 李雷：" +
                                std::string(120, 'a') + "…\n"));
  EXPECT_THAT(prompt,
              HasSubstr("=== 最近对话记录 ===\n- [用户] 我的搭档是王敏\n- [助理] 记下了\n\n"));
}

TEST_F(DistillTest, NoMemoriesShowThePlaceholder) {
  EXPECT_THAT(distillInstruction({}),
              EndsWith("=== 已有个人记忆（严禁重复） ===\n（暂无已有记忆）"));
}

TEST_F(DistillTest, NothingToDistillCallsNoBackEnd) {
  messages_ = {Message("assistant", "brief", "今日简报"),
               Message("assistant", "stale_topic", "话题已过期"),
               Message("assistant", "text", "提醒：开会", "proactive_push"),
               Message("user", "text", " \u3000 ")};

  DistillResult r = Distill();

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
    store::Settings settings = settings_;
    for (const auto& [k, v] : c.extra) settings[k] = v;

    DistillResult r = DistillMemories(messages_, memories_, settings);

    EXPECT_EQ(r.Engine, "agy");
    EXPECT_THAT(r.Error, HasSubstr("quota exceeded"));
    EXPECT_THAT(r.Suggestions, IsEmpty());
  }
}

TEST_F(DistillTest, MalformedOutputIsAFailure) {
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
  EXPECT_THAT(Starts(), IsEmpty());
}

}  // namespace
}  // namespace orvi::ai
