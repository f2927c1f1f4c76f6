/*
 * Pins down how the lists in a model's reply are repaired: tool names, memory suggestions and
 * actions each go through a sanitizer that drops what it can't use, normalizes the rest and keeps
 * the input order. Tool and memory tests compare what remains after trimming, case-insensitive
 * deduplication and a size cap. The action tests share a set of known task ids and mostly send one
 * action at a time through a helper that turns a drop into an empty optional.
 */
#include "ai/reply_clean.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

// Cases build records with designated initializers that name only the fields
// they are about; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvi::ai {
namespace {

using store::Action;
using store::MemorySuggestion;
using Tools = std::vector<std::string>;

// A name over 60 characters is dropped, not cut, and of names that differ just in case or outer
// blanks the first one stays, trimmed.
TEST(UsedToolsTest, TrimmedDistinctShortAndAtMostEight) {
  const std::string sixty(60, 'a');
  const std::string sixty_one(61, 'b');
  // The character takes three bytes in UTF-8, so this is 180 bytes but 60 characters. It has to
  // survive, which shows that the limit counts characters.
  const std::string sixty_cjk = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "查";
    return s;
  }();
  EXPECT_EQ(sanitizeUsedTools({" PMS · query ", "pms · QUERY", "\tPMS · query", "", "   ", sixty,
                               sixty_one, sixty_cjk, "@docs"}),
            (Tools{"PMS · query", sixty, sixty_cjk, "@docs"}));
  EXPECT_EQ(sanitizeUsedTools({"1", "2", "3", "4", "5", "6", "7", "8", "9", "1"}),
            (Tools{"1", "2", "3", "4", "5", "6", "7", "8"}));
  EXPECT_TRUE(sanitizeUsedTools({}).empty());
}

TEST(UsedToolsTest, MergeKeepsTheFirstListFirst) {
  EXPECT_EQ(mergeUsedTools({"inner", "Shared"}, {"shared ", "outer"}),
            (Tools{"inner", "Shared", "outer"}));
  EXPECT_TRUE(mergeUsedTools({}, {}).empty());
}

TEST(MemorySuggestionsTest, EachIsRepairedOrDropped) {
  const std::string long_content =
      "这是一条很长的记忆内容，用来检查标题会不会被截断到二十四个字符以内";
  // The third entry has blank content and is dropped despite its title. The fourth equals the
  // first in title and content once both are trimmed, so two remain.
  std::vector<MemorySuggestion> got = sanitizeMemorySuggestions({
      {.Category = " Rule ", .Title = " 周会 ", .Content = " 周一上午十点 ", .Pinned = true},
      {.Category = "PEOPLE", .Title = "", .Content = long_content, .Saved = true},
      {.Category = "habit", .Title = "x", .Content = "   "},
      {.Category = "", .Title = "周会", .Content = "周一上午十点"},
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0],
            (MemorySuggestion{
                .Category = "rule", .Title = "周会", .Content = "周一上午十点", .Pinned = true}));
  EXPECT_EQ(got[1].Category, "people");
  // An empty title is taken from the content: its first 24 characters, then an ellipsis because
  // more follows.
  EXPECT_EQ(got[1].Title, "这是一条很长的记忆内容，用来检查标题会不会被截断…");
  EXPECT_EQ(got[1].Content, long_content);
  // The input had Saved set to true; the sanitizer clears it, so a reply can't mark its own
  // suggestion as saved.
  EXPECT_FALSE(got[1].Saved);
}

TEST(MemorySuggestionsTest, RepeatsIgnoreCaseAndAtMostThreeAreKept) {
  // The second entry repeats the first although its category differs, so category is no part of
  // the comparison. The repeat uses up no slot: four distinct entries remain and the cap of three
  // cuts "d".
  std::vector<MemorySuggestion> got = sanitizeMemorySuggestions({
      {.Category = "context", .Title = "Alpha", .Content = "One"},
      {.Category = "habit", .Title = "ALPHA", .Content = "one"},
      {.Category = "decision", .Title = "b", .Content = "2"},
      {.Category = "people", .Title = "c", .Content = "3"},
      {.Category = "rule", .Title = "d", .Content = "4"},
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Title, "Alpha");
  EXPECT_EQ(got[1].Category, "decision");
  EXPECT_EQ(got[2].Title, "c");
  EXPECT_TRUE(sanitizeMemorySuggestions({}).empty());
}

class ActionsTest : public ::testing::Test {
 protected:
  const std::set<std::string> known_ = {"t_1", "t_2"};

  // The one action that survives, or std::nullopt when it was dropped.
  std::optional<Action> cleaned(const Action& a) const {
    std::vector<Action> out = sanitizeActions({a}, known_);
    if (out.empty()) return std::nullopt;
    // EXPECT, because gtest's ASSERT macros return without a value and so don't compile in a
    // function that returns one.
    EXPECT_EQ(out.size(), 1u);
    return out[0];
  }
};

// Kinds and task ids must match exactly, without the trimming and case folding that tool names and
// categories get. Quad is no reason to drop: "q9" passes with a known task.
TEST_F(ActionsTest, UnknownKindsAndUnknownTasksAreDropped) {
  const struct {
    const char* label;
    Action action;
    bool kept;
  } cases[] = {
      {"kind in other case", {.Type = "Create_Task", .Title = "x"}, false},
      {"kind with a blank", {.Type = "create_task ", .Title = "x"}, false},
      {"kind outside the nine", {.Type = "delete_task", .TaskID = "t_1"}, false},
      {"update of an unknown task", {.Type = "update_task", .TaskID = "t_9"}, false},
      {"progress without a task", {.Type = "add_progress", .Progress = "p"}, false},
      {"task id with a blank", {.Type = "toggle_done", .TaskID = "t_1 "}, false},
      {"move of a known task", {.Type = "move_quad", .TaskID = "t_2", .Quad = "q9"}, true},
      {"create task needs no task", {.Type = "create_task", .Title = "x"}, true},
      {"save memory needs no task", {.Type = "save_memory", .MemoryContent = "m"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(cleaned(c.action).has_value(), c.kept);
  }
}

TEST_F(ActionsTest, FieldsAreRepairedByKind) {
  std::optional<Action> project = cleaned({.Type = "create_project", .Title = "  Alpha  "});
  ASSERT_TRUE(project);
  EXPECT_EQ(project->ProjectName, "Alpha");
  EXPECT_EQ(project->Summary, "新建项目：Alpha");
  EXPECT_FALSE(cleaned({.Type = "create_project", .Title = " ", .ProjectName = "  "}));

  // An unknown id costs a reminder just its TaskID, whereas update_task is dropped for the same
  // "t_9".
  std::optional<Action> reminder =
      cleaned({.Type = "create_reminder", .TaskID = "t_9", .Title = "开会"});
  ASSERT_TRUE(reminder);
  EXPECT_EQ(reminder->TaskID, "");
  EXPECT_EQ(cleaned({.Type = "create_reminder", .TaskID = "t_1", .Title = "开会"})->TaskID, "t_1");

  const struct {
    std::string channel;
    std::string want;
  } channels[] = {{" WeChat ", "wechat"}, {"feishu", "feishu"}, {"slack", "all"}, {"", "all"}};
  // The channel is matched after trimming and lower-casing; an unrecognized or empty one becomes
  // "all" and the message is still kept.
  for (const auto& c : channels) {
    SCOPED_TRACE(c.channel);
    std::optional<Action> m =
        cleaned({.Type = "send_channel_message", .Channel = c.channel, .Message = "周五交付"});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Channel, c.want);
    EXPECT_EQ(m->Summary, "发送通道消息：周五交付");
  }
  EXPECT_FALSE(cleaned({.Type = "send_channel_message", .Channel = "wechat", .Message = " \n"}));
}

// A blank summary counts as empty, but one with text keeps its outer blanks, and so does a title
// copied into it. When no field offers a text, a fixed one is used.
TEST_F(ActionsTest, EmptySummaryIsFilledFromTheFieldsAsTheyStand) {
  const struct {
    const char* label;
    Action action;
    std::string want;
  } cases[] = {
      {"title first", {.Type = "create_task", .Summary = "  ", .Title = "写周报"}, "写周报"},
      {"progress", {.Type = "add_progress", .TaskID = "t_1", .Progress = "完成一半"}, "完成一半"},
      {"memory content", {.Type = "save_memory", .MemoryContent = "偏好中文"}, "偏好中文"},
      {"nothing to go by", {.Type = "toggle_done", .TaskID = "t_1"}, "更新记录"},
      {"untrimmed title", {.Type = "create_task", .Title = " x "}, " x "},
      {"given summary kept as is",
       {.Type = "create_task", .Summary = " 新增 ", .Title = "x"},
       " 新增 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<Action> a = cleaned(c.action);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Summary, c.want);
  }
}

TEST_F(ActionsTest, OrderAndUntouchedFieldsAreKept) {
  std::vector<Action> out = sanitizeActions(
      {
          {.Type = "create_task", .Summary = "a", .Quad = "q7", .Status = "weird"},
          {.Type = "bogus", .Summary = "b"},
          {.Type = "update_task", .Summary = "c", .TaskID = "t_2", .DueDate = "not a date"},
          {.Type = "toggle_done", .Summary = "d", .TaskID = "t_1", .Done = false},
      },
      known_);
  ASSERT_EQ(out.size(), 3u);
  // Values such as "q7", "weird" and "not a date" pass through unchecked, so callers can't rely on
  // this step to validate them.
  EXPECT_EQ(out[0].Quad, "q7");
  EXPECT_EQ(out[0].Status, "weird");
  EXPECT_EQ(out[1].DueDate, "not a date");
  EXPECT_EQ(out[2].Summary, "d");
  EXPECT_EQ(out[2].Done, false);
}

}  // namespace
}  // namespace orvi::ai
