/*
 * Exercises the assistant message log: messages are saved with their actions, tools and memory
 * suggestions, listed back, and single suggestions are turned into memories by message id and
 * index. WithSuggestions supplies the message that the suggestion tests start from. Where a test
 * needs damaged data or a failing write, it runs SQL straight on the database, since the save call
 * takes typed values. Refusals are compared by their exact text, and the row count of memories
 * taken beforehand shows whether a refused save left anything behind.
 */
#include "store/assistant_log.h"

#include <algorithm>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "apply_fixture.h"
#include "base/json.h"
#include "store/memories.h"
#include "store/store.h"

namespace orvi::store {
namespace {

class AssistantLogTest : public ApplyTest {
 protected:
  // Returns the id of a new assistant message with three suggestions, none marked as saved. The
  // tests address them by position, so their order matters: index 1 is the pinned one they read
  // back in full, and index 2 has an unknown category and no title.
  std::int64_t WithSuggestions(std::int64_t applied = 0) {
    std::vector<MemorySuggestion> suggestions(3);
    suggestions[0] = {"rule", "早会", "每天 9 点早会", false, false};
    suggestions[1] = {"people", "王总", "王总喜欢简短汇报", true, false};
    suggestions[2] = {"nonsense", "", "只有内容", true, false};
    return SaveMessageWithMeta(*store_, {.Role = "assistant",
                                         .InputMode = "text",
                                         .Content = "建议",
                                         .MemorySuggestions = suggestions,
                                         .Applied = applied,
                                         .Engine = "agy"})
        .ID;
  }
};

TEST_F(AssistantLogTest, SavedMessageReadsBackAsItWasSaved) {
  Action a;
  a.Type = "create_task";
  a.Title = "x";
  // The role, content, lists and engine are set here; the input mode and applied state keep their
  // defaults, so those have to survive the round trip too.
  const AssistantMessage saved =
      SaveMessageWithMeta(*store_, {.Role = "assistant",
                                    .Content = "  原样保留  ",
                                    .Actions = {a},
                                    .UsedTools = {"mcp:mail", "file"},
                                    .MemorySuggestions = {{"context", "t", "c", true, false}},
                                    .Engine = "claude"});

  const std::vector<AssistantMessage> listed = ListMessages(*store_, 10);

  ASSERT_EQ(listed.size(), 1u);
  EXPECT_GT(saved.ID, 0);
  // The struct returned by the save must equal the one rebuilt from the table. A field that the
  // save changes on its way in therefore has to be changed in the returned value as well.
  EXPECT_EQ(listed[0], saved);
  EXPECT_EQ(listed[0].Content, "  原样保留  ");
  EXPECT_EQ(listed[0].InputMode, "");
  EXPECT_FALSE(listed[0].CanUndo);
}

TEST_F(AssistantLogTest, RoleOutsideTheTwoIsRefusedByTheTable) {
  // The other fields hold values that are accepted elsewhere in these tests, so the role alone
  // causes the refusal.
  EXPECT_THROW(SaveMessageWithMeta(
                   *store_, {.Role = "system", .InputMode = "text", .Content = "x", .Applied = 1}),
               StoreError);
}

TEST_F(AssistantLogTest, ListShowsTheNewestOldestFirstWithinTheLimit) {
  // 45 rows lie between the fallback of 40 and the largest limit of 100, so the sizes below tell
  // the two apart.
  for (int i = 1; i <= 45; ++i) {
    SaveMessageWithMeta(
        *store_, {.Role = "user", .InputMode = "text", .Content = std::to_string(i), .Applied = 1});
  }
  // A limit outside 1 to 100 falls back to 40 and is not clamped to the nearest bound: 101 gives
  // 40 rows, not 100. Of 45 messages the newest 40 are 6 to 45.
  for (int limit : {0, -1, 101, 500}) {
    SCOPED_TRACE(limit);
    const std::vector<AssistantMessage> listed = ListMessages(*store_, limit);
    ASSERT_EQ(listed.size(), 40u);
    EXPECT_EQ(listed.front().Content, "6");
    EXPECT_EQ(listed.back().Content, "45");
  }
  // The limit picks from the newest end, but the result runs forward in time: 44 comes before 45.
  const std::vector<AssistantMessage> few = ListMessages(*store_, 2);
  ASSERT_EQ(few.size(), 2u);
  EXPECT_EQ(few[0].Content, "44");
  EXPECT_EQ(ListMessages(*store_, 100).size(), 45u);
}

TEST_F(AssistantLogTest, DamagedListsReadAsEmpty) {
  const auto id = Reply(R"([{"type": "create_task", "title": "x"}])");
  // Two kinds of damage at once: text that is not valid JSON, and NULL columns. Listing must
  // survive both, or one bad row would make the whole log unreadable.
  Exec(
      "UPDATE assistant_messages SET actions_json = '{', used_tools_json = NULL, "
      "memory_suggestions_json = NULL WHERE id = ?",
      {std::to_string(id)});
  const AssistantMessage m = ListMessages(*store_, 1).back();
  EXPECT_TRUE(m.Actions.empty());
  EXPECT_TRUE(m.UsedTools.empty());
  EXPECT_TRUE(m.MemorySuggestions.empty());
}

TEST_F(AssistantLogTest, SuggestionIsSavedOnceAsAMemory) {
  const auto id = WithSuggestions();

  const Memory m = SaveMessageMemorySuggestion(*store_, id, 1);

  EXPECT_EQ(m.Title, "王总");
  EXPECT_EQ(m.Category, "people");
  EXPECT_TRUE(m.Pinned);
  EXPECT_EQ(m.Source, "ai_distill");
  EXPECT_EQ(m.ExpiresAt, "");
  // The mark lives in the message's own stored list, so the message is read again. The neighbour
  // at index 0 must stay unmarked.
  const std::vector<MemorySuggestion> after = ListMessages(*store_, 1).back().MemorySuggestions;
  EXPECT_FALSE(after[0].Saved);
  EXPECT_TRUE(after[1].Saved);
  EXPECT_EQ(ErrorOf([&] { SaveMessageMemorySuggestion(*store_, id, 1); }), "该条建议已存入记忆库");
  // The others can still be saved, whatever the message's state.
  EXPECT_EQ(SaveMessageMemorySuggestion(*store_, id, 2).Category, "context");
}

TEST_F(AssistantLogTest, SuggestionRefusals) {
  const auto id = WithSuggestions(1);
  const long long memories = Rows("memories");
  // The indexes run from 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(ErrorOf([&] { SaveMessageMemorySuggestion(*store_, id, 3); }), "记忆建议索引无效");
  EXPECT_EQ(ErrorOf([&] { SaveMessageMemorySuggestion(*store_, id, -1); }), "记忆建议索引无效");
  // Index 0 would be valid, but no message has this id yet, so the missing message is what gets
  // reported.
  EXPECT_EQ(ErrorOf([&] { SaveMessageMemorySuggestion(*store_, id + 1, 0); }), "消息记录不存在");
  // A list that cannot be parsed counts as empty. Even index 0 is then out of range, and the
  // caller gets the index error instead of a parse error.
  Exec("UPDATE assistant_messages SET memory_suggestions_json = 'broken' WHERE id = ?",
       {std::to_string(id)});
  EXPECT_EQ(ErrorOf([&] { SaveMessageMemorySuggestion(*store_, id, 0); }), "记忆建议索引无效");
  EXPECT_EQ(Rows("memories"), memories);
}

TEST_F(AssistantLogTest, MemoryIsKeptOnlyTogetherWithTheSavedMark) {
  const auto id = WithSuggestions();
  const long long memories = Rows("memories");
  // Lets the insert into memories go through but makes the write of the saved mark fail. ABORT
  // undoes only the failing statement, so the memory disappears only if both writes share a
  // transaction that is rolled back.
  Exec(
      "CREATE TRIGGER refuse BEFORE UPDATE OF memory_suggestions_json ON assistant_messages "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");

  EXPECT_EQ(ErrorOf([&] { SaveMessageMemorySuggestion(*store_, id, 0); }), "refused");
  EXPECT_EQ(Rows("memories"), memories);

  Exec("DROP TRIGGER refuse");
  // The same index succeeds now, which shows that the failed attempt left no mark behind.
  SaveMessageMemorySuggestion(*store_, id, 0);
  EXPECT_EQ(Rows("memories"), memories + 1);
}

TEST_F(AssistantLogTest, TwoSavesOfOneSuggestionAtOnceStoreOneMemory) {
  // Repeating gives the two calls more chances to overlap. Each round needs a new message, because
  // a suggestion can be saved only once.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const auto id = WithSuggestions();
    const long long memories = Rows("memories");

    std::vector<std::string> outcomes =
        RunTwiceAtOnce([&] { SaveMessageMemorySuggestion(*store_, id, 0); });

    // Either call may win, so the outcomes are sorted before they are compared: one success and
    // one refusal, in a fixed order.
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"", "该条建议已存入记忆库"}));
    EXPECT_EQ(Rows("memories"), memories + 1);
  }
}

TEST_F(AssistantLogTest, StoredActionCountReadsTheStoredList) {
  Action a;
  a.Type = "create_task";
  a.Title = "x";
  const std::int64_t two =
      SaveMessageWithMeta(*store_, {.Role = "assistant", .Actions = {a, a}}).ID;
  const std::int64_t garbled = SaveMessageWithMeta(*store_, {.Role = "assistant"}).ID;
  store_->Lock().db().exec("UPDATE assistant_messages SET actions_json = '{oops' WHERE id = " +
                           std::to_string(garbled));

  // A damaged list counts as 0 actions, while an id without a message gives no value, so a caller
  // can tell the two apart.
  EXPECT_EQ(StoredActionCount(*store_, two), 2u);
  EXPECT_EQ(StoredActionCount(*store_, garbled), 0u);
  EXPECT_EQ(StoredActionCount(*store_, garbled + 100), std::nullopt);
}

}  // namespace
}  // namespace orvi::store
