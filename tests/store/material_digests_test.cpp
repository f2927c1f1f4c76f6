/*
 * Checks the text helpers that boil a Markdown reply down to a digest, then the table that stores
 * those digests. The first group calls plain functions, ending with the builder, whose expected
 * result combines the cleaning, summary, bullet and dedupe rules tested before it. The second
 * group writes through UpsertMaterialDigest into the fixture's store and reads back through the
 * API or raw SQL. A built digest has no CreatedAt; the upsert sets it. The merge test therefore
 * sets the clock before each write, and the fixture clears it afterwards.
 */
#include "store/material_digests.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "store_fixture.h"

namespace orvi::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Action action(const std::string& summary) {
  Action a;
  a.Type = "create_task";
  a.Summary = summary;
  return a;
}

MemorySuggestion suggestion(const std::string& title, const std::string& content) {
  MemorySuggestion m;
  m.Title = title;
  m.Content = content;
  return m;
}

TEST(MaterialDigestTextTest, CleanMarkdownLine) {
  // A list or heading mark counts when a blank follows it, so "1.5 million" and "3、顿号编号" stay
  // whole while "3、 顿号编号" loses its number. Quote marks need no blank and go however many there
  // are, but one list mark is removed per line. Seven hashes are one too many for a heading.
  const struct {
    const char* line;
    const char* want;
  } cases[] = {
      {"  ## 标题  ", "标题"},
      {"####### 七个井号", "####### 七个井号"},
      {"#没有空格", "#没有空格"},
      {"- 条目", "条目"},
      {"• 条目", "条目"},
      {"· 条目", "条目"},
      {"-没有空格", "-没有空格"},
      {"12. 编号", "编号"},
      {"3、顿号编号", "3、顿号编号"},
      {"3、 顿号编号", "顿号编号"},
      {"4) 括号", "括号"},
      {"1.5 million", "1.5 million"},
      {">> 引用", "引用"},
      {">紧贴的引用", "紧贴的引用"},
      {"- - 只去掉一层", "- 只去掉一层"},
      {"**加粗** 与 `代码` 和 __下划线__", "加粗 与 代码 和 下划线"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CleanMarkdownLine(c.line), c.want);
  }
}

TEST(MaterialDigestTextTest, ConciseSummary) {
  const std::string long_line(200, 'a');
  // Headings are passed over until a line has been taken, so "引言\n## 小节" yields both parts while
  // an opening heading is dropped. At most two short lines are joined. The 200-character line is
  // cut to 150 plus an ellipsis, and then the second line is not added.
  const struct {
    const char* label;
    std::string text;
    std::string want;
  } cases[] = {
      {"a heading, then two short lines joined by a blank", "# 会议纪要\n第一行\n第二行\n第三行",
       "第一行 第二行"},
      {"only a heading: its text without the mark", "## 只有标题", "只有标题"},
      {"a leading rule and fence are skipped", "---\n```\n正文第一行", "正文第一行"},
      {"a later heading is taken once a line is", "引言\n## 小节", "引言 小节"},
      {"a long first line is enough on its own", long_line + "\n第二行",
       std::string(150, 'a') + "…"},
      {"blank text", " \n ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ExtractConciseSummary(c.text), c.want);
  }
}

// Length is judged after the marks are gone: "ab" is dropped, while "`代码`很长" has four characters
// left without its backticks and stays. Lines with no list mark are ignored.
TEST(MaterialDigestTextTest, BulletsNeedMoreThanThreeCharacters) {
  EXPECT_THAT(ExtractBulletKeyPoints("- ab\n1. 四个字符\n2、 五六七八\n正文不是要点\n* `代码`很长"),
              ElementsAre("四个字符", "五六七八", "代码很长"));
  // Eight valid bullets go in and six come out, which shows the cap of this function, lower than
  // the eight of NormalizeKeyPoints.
  std::string many;
  for (int i = 0; i < 8; ++i) many += "- 要点编号" + std::to_string(i) + "\n";
  EXPECT_EQ(ExtractBulletKeyPoints(many).size(), 6u);
}

TEST(MaterialDigestTextTest, KeyPointsAreCutDedupedAndCapped) {
  // The second entry equals the first once its mark is removed and case is ignored, so the first
  // spelling wins. The lone bullet cleans to nothing and is dropped.
  std::vector<std::string> points = {"- Alpha point", "alpha POINT", " • ", std::string(200, 'x')};
  for (int i = 0; i < 8; ++i) points.push_back("distinct " + std::to_string(i));
  const std::vector<std::string> got = NormalizeKeyPoints(points);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0], "Alpha point");
  EXPECT_EQ(got[1], std::string(120, 'x') + "…");
  // Twelve inputs lose one duplicate and one blank, leaving ten for eight places. Two are taken by
  // the points above, so index 7 holds "distinct 5" and the last two are cut off.
  EXPECT_EQ(got[7], "distinct 5");
}

TEST(MaterialDigestTextTest, BuildFromAReply) {
  const std::string reply =
      "# 合同分析\n合同整体风险可控\n\n- 付款节点需要调整\n- 违约条款偏严\n- 付款节点需要调整";
  // The blank action and the blank suggestion title are deliberate: the first yields no key point,
  // the second makes the suggestion's content stand in for its title. The repeated bullet in the
  // reply must come out once.
  const MaterialDigest d = BuildMaterialDigestFromAI(
      {.RelPath = " inbox/2026-03-01/合同.pdf ",
       .Title = " 合同 ",
       .Reply = reply,
       .Actions = {action("跟进付款节点"), action("  "), action("复核违约条款")},
       .Suggestions = {suggestion("甲方偏好", "x"), suggestion(" ", "合同需法务先审")},
       .Engine = " claude ",
       .MessageID = 42});

  EXPECT_EQ(d.RelPath, "inbox/2026-03-01/合同.pdf");
  EXPECT_EQ(d.Title, "合同");
  // Order matters because of the cap: actions come first, then suggestions, then the reply's own
  // bullets.
  EXPECT_THAT(d.KeyPoints, ElementsAre("待办：跟进付款节点", "待办：复核违约条款", "记忆：甲方偏好",
                                       "记忆：合同需法务先审", "付款节点需要调整", "违约条款偏严"));
  EXPECT_EQ(d.Summary, "合同整体风险可控 付款节点需要调整");
  // The count covers all three actions given, including the blank one that produced no key point.
  EXPECT_EQ(d.ActionCount, 3);
  EXPECT_EQ(d.MemoryCount, 2);
  EXPECT_EQ(d.Engine, "claude");
  EXPECT_EQ(d.MessageID, 42);
  EXPECT_EQ(d.CreatedAt, "");

  // Six points from the reply's proposals leave no room for its bullets.
  const MaterialDigest full =
      BuildMaterialDigestFromAI({.RelPath = "a",
                                 .Reply = "- 不会出现的要点",
                                 .Actions = {action("一号"), action("二号"), action("三号"),
                                             action("四号"), action("五号"), action("六号")}});
  EXPECT_EQ(full.KeyPoints.size(), 6u);
  // The summary is drawn from the reply itself, so a bullet crowded out of the key points can
  // still appear here.
  EXPECT_EQ(full.Summary, "不会出现的要点");
}

class MaterialDigestsTest : public StoreTest {
 protected:
  // The test clock is global state, so leaving it set would freeze the time for tests that run
  // later in the same process.
  void TearDown() override { base::SetNowForTest(std::nullopt); }
  static void SetClock(const std::string& stamp) {
    base::SetNowForTest(base::ParseRFC3339(stamp).value());
  }
};

TEST_F(MaterialDigestsTest, MergeKeepsWhatTheNewDigestLeavesEmpty) {
  SetClock("2026-03-01T08:00:00Z");
  MaterialDigest d;
  d.RelPath = "notes/周会.md";
  d.Title = "周会纪要";
  d.Details = "旧的分析";
  d.KeyPoints = {"旧要点"};
  d.ActionCount = 2;
  d.Source = "channel";
  d.Engine = "claude";
  d.MessageID = 7;
  const MaterialDigest first = UpsertMaterialDigest(*store_, d);
  // With no summary given, the upsert fills it from the details.
  EXPECT_EQ(first.Summary, "旧的分析");

  SetClock("2026-03-01T09:00:00Z");
  MaterialDigest again;
  // The padded path must reach the same row as the first write, or there would be nothing to merge
  // with.
  again.RelPath = " notes/周会.md ";
  again.Summary = "新的摘要";
  again.Details = "新的分析";
  again.KeyPoints = {"新要点"};
  again.MemoryCount = 1;
  const MaterialDigest merged = UpsertMaterialDigest(*store_, again);

  EXPECT_EQ(merged.Title, "周会纪要");
  EXPECT_EQ(merged.Engine, "claude");
  EXPECT_EQ(merged.MessageID, 7);
  EXPECT_EQ(merged.Summary, "新的摘要");
  EXPECT_EQ(merged.Details, "新的分析");
  EXPECT_THAT(merged.KeyPoints, ElementsAre("新要点"));
  // Counts and source are not merged: the 2 stored before gives way to the new 0, and an unset
  // source becomes "web" instead of keeping "channel".
  EXPECT_EQ(merged.ActionCount, 0);
  EXPECT_EQ(merged.MemoryCount, 1);
  EXPECT_EQ(merged.Source, "web");
  EXPECT_EQ(merged.CreatedAt, "2026-03-01T08:00:00Z");
  EXPECT_EQ(merged.UpdatedAt, "2026-03-01T09:00:00Z");
  // Comparing the whole digest proves that the value returned by the upsert is what a later read
  // gives.
  EXPECT_EQ(ListMaterialDigests(*store_).at("notes/周会.md"), merged);
}

TEST_F(MaterialDigestsTest, NoKeyPointsReadBackAsAnEmptyList) {
  MaterialDigest d;
  d.RelPath = "inbox/a.txt";
  const MaterialDigest stored = UpsertMaterialDigest(*store_, d);
  EXPECT_THAT(stored.KeyPoints, IsEmpty());
  // An empty list is stored as a JSON array, not as null or empty text, and the JSON output keeps
  // the array too. An unset message id is left out of that output instead.
  EXPECT_EQ(Scalar("SELECT key_points_json FROM material_digests"), "[]");
  EXPECT_EQ(ToJson(stored)["keyPoints"], base::Json::array());
  EXPECT_FALSE(ToJson(stored).contains("messageId"));
}

TEST_F(MaterialDigestsTest, PathIsRequiredAndTrimmed) {
  MaterialDigest d;
  // Trimming has to know the ideographic space, or this path would pass as non-blank.
  d.RelPath = " \u3000 ";
  try {
    UpsertMaterialDigest(*store_, d);
    ADD_FAILURE() << "stored";
  } catch (const orvi::Error& e) {
    EXPECT_STREQ(e.what(), "relPath 不能为空");
  }
  // The refusal must come before the write, leaving no row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM material_digests"), 0);

  d.RelPath = "  inbox/b.md  ";
  UpsertMaterialDigest(*store_, d);
  EXPECT_EQ(Scalar("SELECT rel_path FROM material_digests"), "inbox/b.md");
  // Lookups trim the path as well, so padded input finds the trimmed row; an unknown path gives an
  // empty optional, not an error.
  EXPECT_TRUE(GetMaterialDigest(*store_, " inbox/b.md ").has_value());
  EXPECT_FALSE(GetMaterialDigest(*store_, "inbox/other.md").has_value());
}

}  // namespace
}  // namespace orvi::store
