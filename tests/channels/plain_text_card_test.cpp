/*
 * Checks how a plain text pushed without a stored message is turned into a FeishuCardSpec by
 * BuildCardFromPlainText: which part becomes the title, and which look and tag its words select.
 * The clock and the zone are pinned for each test, because the footer shows the local time. The
 * last test carries the result through MarshalFeishuCard to the finished JSON.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/time.h"
#include "channels/feishu_card.h"

namespace orvi::channels {
namespace {

class PlainTextCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 08:05 UTC is 16:05 at +08:00.
    base::SetNowForTest(base::ParseRFC3339("2026-03-02T08:05:30Z"));
    base::SetZoneForTest(base::Zone::Fixed(8 * 3600));
  }
  // Both overrides are process-wide, so they are taken back to keep later tests off the pinned
  // time.
  void TearDown() override {
    base::SetNowForTest(std::nullopt);
    base::SetZoneForTest(std::nullopt);
  }
};

TEST_F(PlainTextCardTest, AShortFirstParagraphBecomesTheTitleAndSetsTheLook) {
  // A blank tag gives way to the one that belongs to the look, and a given tag wins over it. The
  // turquoise look has no tag of its own.
  const struct {
    std::string text;
    std::string tag;
    std::string title;
    std::string body;
    std::string look;
    std::string shown_tag;
  } cases[] = {
      {"每日巡检\n\n3 项已过期", "", "每日巡检", "3 项已过期", "orange", "主动提醒"},
      {"每日巡检\n\n3 项已过期", "主动推送", "每日巡检", "3 项已过期", "orange", "主动推送"},
      {"晨间简报\r\n\r\n今天有 2 个会", "", "晨间简报", "今天有 2 个会", "indigo", "简报"},
      {"周五复盘\n\n本周完成 5 项", "  ", "周五复盘", "本周完成 5 项", "indigo", "简报"},
      {"你好\n\n一切正常", "", "你好", "一切正常", "turquoise", ""},
      {"你好\n\n一切正常", "主动推送", "你好", "一切正常", "turquoise", "主动推送"},
      // The words count in the body's beginning too.
      {"没有标题的一段话，请记得卡点", "", "Orvi", "没有标题的一段话，请记得卡点", "orange",
       "主动提醒"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FeishuCardSpec desc = BuildCardFromPlainText(c.text, c.tag);
    EXPECT_EQ(desc.Title, c.title);
    EXPECT_EQ(desc.Body, c.body);
    EXPECT_EQ(desc.Template, c.look);
    EXPECT_EQ(desc.Tag, c.shown_tag);
    EXPECT_EQ(desc.Footer, "Orvi 本地私密助理 · 16:05");
    // A push answers no stored message: no buttons, default icon and colour.
    EXPECT_EQ(desc.MessageID, 0);
    EXPECT_EQ(desc.Icon, "");
    EXPECT_EQ(desc.TagColor, "");
  }
}

TEST_F(PlainTextCardTest, OnlyAShortSingleLineParagraphIsATitle) {
  std::string eighty;  // 26 characters of 3 bytes and 2 blanks: 80 bytes
  for (int i = 0; i < 26; ++i) eighty += "字";
  eighty += "  ";
  std::string eighty_one;  // 27 characters of 3 bytes
  for (int i = 0; i < 27; ++i) eighty_one += "字";
  // The limit is 80 bytes counted before trimming: the first title passes with its two trailing
  // blanks and then loses them, leaving 78 bytes. 27 characters make 81 bytes and fail. A title
  // also needs text after the blank line.
  const struct {
    std::string text;
    std::string title;
  } cases[] = {
      {eighty + "\n\n正文", std::string(eighty, 0, 78)},
      {eighty_one + "\n\n正文", "Orvi"},
      {"两行\n标题\n\n正文", "Orvi"},
      {"只有标题\n\n   ", "Orvi"},
      {"一段话没有空行", "Orvi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(BuildCardFromPlainText(c.text, "").Title, c.title);
  }
}

TEST_F(PlainTextCardTest, TheLookReadsOnlyTheBeginningOfTheBody) {
  // With 59 characters before it only "提" is among the first 60.
  std::string body(59, 'x');
  EXPECT_EQ(BuildCardFromPlainText("通知\n\n" + body + "提醒", "").Template, "turquoise");
  // With 58 characters in front, both characters of the word fall within the first 60.
  body.pop_back();
  EXPECT_EQ(BuildCardFromPlainText("通知\n\n" + body + "提醒", "").Template, "orange");
}

TEST_F(PlainTextCardTest, ThePlainTextCardHasNoButtons) {
  const std::string json = MarshalFeishuCard(BuildCardFromPlainText("提醒\n\n交报告", ""));
  // The quotes are part of the search, so only a whole JSON string "button" would match.
  EXPECT_EQ(json.find("\"button\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"warning_outlined\""), std::string::npos) << json;
}

}  // namespace
}  // namespace orvi::channels
