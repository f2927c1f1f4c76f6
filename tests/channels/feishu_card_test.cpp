/*
 * Checks the card JSON built from a FeishuCardSpec: its elements, header, buttons, text cuts and
 * size limit. Most tests start from pendingReply(), change the fields under test, build the card
 * and read it back through small helpers that walk the JSON. Elements are addressed by position,
 * so an added divider or section shifts the indexes used in the expectations.
 * BuildFeishuCardObject gives the card as an object, while MarshalFeishuCard gives the serialised
 * text, on which the size limit is checked. The last tests call buildButtonRows directly for the
 * row layout and the look of a single button.
 */
#include "channels/feishu_card.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "channels/card_markdown.h"
#include "channels/card_tables.h"

namespace orvi::channels {
namespace {

using base::Json;

store::Action action(const std::string& summary, const std::string& title = "") {
  store::Action a;
  a.Type = "create_task";
  a.Summary = summary;
  a.Title = title;
  return a;
}

// The content is derived from the title, so a test needs to choose only the title and whether the
// suggestion is already saved.
store::MemorySuggestion memory(const std::string& title, bool saved = false) {
  store::MemorySuggestion m;
  m.Category = "preference";
  m.Title = title;
  m.Content = title + "的内容";
  m.Saved = saved;
  return m;
}

// A chat answer as the local service fills it: two proposed tasks waiting for
// confirmation and two memory candidates.
FeishuCardSpec pendingReply() {
  // The body mixes CRLF, surplus blank lines and two bullet signs, and the second action has no
  // summary, so the plain case already passes through the tidying and the title fallback.
  FeishuCardSpec desc;
  desc.MessageID = 42;
  desc.Title = "Orvi";
  desc.Template = "wathet";
  desc.Tag = "待确认 2 项";
  desc.Icon = "robot_outlined";
  desc.Body = "好的，我整理了两件事：\r\n\r\n\r\n• 周五前提交预算\n● 约王总下周开会";
  desc.Actions = {action("新建事项：提交预算"), action("", "约王总开会")};
  desc.MemorySuggestions = {memory("王总偏好上午开会"), memory("预算每季度提交")};
  desc.Footer = "来源：日程 · 引擎：agy · Orvi 本地私密节点";
  return desc;
}

// Returns a reference into `card`, so the card must outlive the result; a temporary card is fine
// only within the same full expression.
const Json& elementsOf(const Json& card) {
  return card.at("body").at("elements");
}

std::vector<std::string> tagsOf(const Json& card) {
  std::vector<std::string> tags;
  for (const Json& e : elementsOf(card)) tags.push_back(e.at("tag").get<std::string>());
  return tags;
}

// Flattens the rows in reading order: each column of a column_set holds one button as its first
// element. Index 0 is therefore the leftmost button of the top row.
std::vector<Json> buttonsOf(const Json& card) {
  std::vector<Json> out;
  for (const Json& e : elementsOf(card)) {
    if (e.at("tag") != "column_set") continue;
    for (const Json& column : e.at("columns")) out.push_back(column.at("elements").at(0));
  }
  return out;
}

// The value is what a press sends back, so it must hold everything the press handler needs. The
// reference points into `button`.
const Json& valueOf(const Json& button) {
  return button.at("behaviors").at(0).at("value");
}

std::vector<std::string> labelsOf(const Json& card) {
  std::vector<std::string> labels;
  for (const Json& b : buttonsOf(card)) {
    labels.push_back(b.at("text").at("content").get<std::string>());
  }
  return labels;
}

// Returns a copy, which lets callers pass a card built in the same expression. `at` throws when
// element `i` has no content, as with a divider.
std::string contentAt(const Json& card, std::size_t i) {
  return elementsOf(card).at(i).at("content").get<std::string>();
}

TEST(FeishuCardTest, APendingReplyListsItsActionsAndOffersToConfirmThem) {
  const Json card = BuildFeishuCardObject(pendingReply());

  EXPECT_EQ(card.at("schema"), "2.0");
  EXPECT_EQ(card.at("config"), Json({{"update_multi", true}}));
  // In order: body, divider, action section, memory line, divider, button row, footer. Three
  // buttons fit one row, so there is a single column_set and the footer has index 6.
  EXPECT_EQ(tagsOf(card), (std::vector<std::string>{"markdown", "hr", "markdown", "markdown", "hr",
                                                    "column_set", "markdown"}))
      << card.dump(2);
  // The CRLFs become LFs, the run of three line breaks shrinks to two, and both bullet signs turn
  // into "- ".
  const std::string body = "好的，我整理了两件事：\n\n- 周五前提交预算\n- 约王总下周开会";
  EXPECT_EQ(contentAt(card, 0), body);
  EXPECT_EQ(elementsOf(card).at(0).at("text_size"), "normal");
  // The second action has an empty summary, so its title is listed in its place.
  EXPECT_EQ(contentAt(card, 2),
            "**待确认建议（2 项）**\n- 新建事项：提交预算\n- 约王总开会\n"
            "<font color='grey'>点击下方按钮或打开本地工作台一键确认写入</font>");
  EXPECT_EQ(elementsOf(card).at(2).at("text_size"), "notation");
  EXPECT_EQ(
      contentAt(card, 3),
      "<font color='grey'>已识别 2 条长期记忆候选（王总偏好上午开会、预算每季度提交）</font>");
  EXPECT_EQ(contentAt(card, 6),
            "<font color='grey'>来源：日程 · 引擎：agy · Orvi 本地私密节点</font>");

  const std::vector<Json> buttons = buttonsOf(card);
  ASSERT_EQ(buttons.size(), 3u);
  EXPECT_EQ(labelsOf(card), (std::vector<std::string>{"确认执行 (2)", "存记忆: 王总偏好上午开会",
                                                      "存记忆: 预算每季度提交"}));
  EXPECT_EQ(buttons[0].at("type"), "primary_filled");
  EXPECT_EQ(buttons[0].at("icon"), Json({{"tag", "standard_icon"}, {"token", "yes_outlined"}}));
  EXPECT_EQ(buttons[1].at("type"), "default");
  EXPECT_FALSE(buttons[1].contains("icon"));
  // The value carries the title, the tidied body and the footer along with the action, because a
  // press redraws the card from them.
  EXPECT_EQ(valueOf(buttons[0]), Json({{"action", "apply_actions"},
                                       {"messageId", 42},
                                       {"title", "Orvi"},
                                       {"body", body},
                                       {"footer", "来源：日程 · 引擎：agy · Orvi 本地私密节点"}}));
  // A memory button adds the zero-based position of its suggestion, so the second suggestion has
  // index 1.
  EXPECT_EQ(valueOf(buttons[2]), Json({{"action", "save_memory"},
                                       {"messageId", 42},
                                       {"title", "Orvi"},
                                       {"body", body},
                                       {"footer", "来源：日程 · 引擎：agy · Orvi 本地私密节点"},
                                       {"index", 1},
                                       {"memTitle", "预算每季度提交"}}));
}

TEST(FeishuCardTest, AnAppliedReplyOffersToUndo) {
  FeishuCardSpec desc = pendingReply();
  // A non-zero AppliedCount turns the section from proposed to done; CanUndo then decides whether
  // the undo button is offered.
  desc.AppliedCount = 2;
  desc.CanUndo = true;
  // Without suggestions there are no memory buttons, which leaves the undo button alone in its
  // row.
  desc.MemorySuggestions.clear();

  const Json card = BuildFeishuCardObject(desc);

  EXPECT_EQ(contentAt(card, 2),
            "**已同步执行（2 项）**\n- 新建事项：提交预算\n- 约王总开会\n"
            "<font color='grey'>事项类变更可点击下方按钮或在本地工作台一键撤销</font>");
  const std::vector<Json> buttons = buttonsOf(card);
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_EQ(buttons[0].at("text").at("content"), "撤销本次变更");
  EXPECT_EQ(buttons[0].at("type"), "default");
  EXPECT_EQ(buttons[0].at("icon").at("token"), "undo_outlined");
  EXPECT_EQ(valueOf(buttons[0]).at("action"), "undo_actions");
}

TEST(FeishuCardTest, AnAppliedReplyThatCannotBeUndoneHasNoButtons) {
  FeishuCardSpec desc = pendingReply();
  desc.AppliedCount = 2;
  desc.CanUndo = false;
  // A saved suggestion gets no button but still has its line, the second of the two adjacent
  // markdown elements expected below.
  desc.MemorySuggestions = {memory("已保存的", true)};

  const Json card = BuildFeishuCardObject(desc);

  EXPECT_TRUE(buttonsOf(card).empty());
  // Without buttons a divider stands before the footer.
  EXPECT_EQ(tagsOf(card),
            (std::vector<std::string>{"markdown", "hr", "markdown", "markdown", "hr", "markdown"}));
}

TEST(FeishuCardTest, ButtonsNeedAMessageAndMayBeSwitchedOff) {
  FeishuCardSpec without_message = pendingReply();
  // An ID of 0 stands for no stored message, so a press would have nothing to refer to.
  without_message.MessageID = 0;
  FeishuCardSpec switched_off = pendingReply();
  switched_off.DisableButtons = true;

  for (const FeishuCardSpec& desc : {without_message, switched_off}) {
    const Json card = BuildFeishuCardObject(desc);
    EXPECT_TRUE(buttonsOf(card).empty());
    // Only the buttons go; the action section stays. Searching backwards from position 0 can match
    // only at the start, so this is a prefix check.
    EXPECT_EQ(contentAt(card, 2).rfind("**待确认建议（2 项）**", 0), 0u);
  }
}

TEST(FeishuCardTest, TenActionsAreCountedButOnlyEightListed) {
  FeishuCardSpec desc = pendingReply();
  desc.Actions.clear();
  // Ten actions pass the list limit of eight by two, while the heading and the button label must
  // still say 10.
  for (int i = 1; i <= 10; ++i) desc.Actions.push_back(action("事项 " + std::to_string(i)));

  const Json card = BuildFeishuCardObject(desc);

  const std::string section = contentAt(card, 2);
  EXPECT_EQ(section.rfind("**待确认建议（10 项）**\n", 0), 0u);
  EXPECT_NE(section.find("- 事项 8\n"), std::string::npos);
  EXPECT_EQ(section.find("事项 9"), std::string::npos);
  EXPECT_EQ(labelsOf(card).at(0), "确认执行 (10)");
}

TEST(FeishuCardTest, ABlankActionLineFallsBackToItsTitleThenToAWord) {
  FeishuCardSpec desc;
  // The first summary is only blanks, so the trimmed title is used. The second action has neither,
  // so a fixed word fills its line. With no body above it, the section is element 0 and has no
  // divider before it.
  desc.Actions = {action("  ", "  标题  "), action("", "")};
  EXPECT_EQ(contentAt(BuildFeishuCardObject(desc), 0),
            "**待确认建议（2 项）**\n- 标题\n- 更新记录\n"
            "<font color='grey'>点击下方按钮或打开本地工作台一键确认写入</font>");
}

TEST(FeishuCardTest, MemoryButtonsOfferOnlyTheFirstTwoUnsavedSuggestions) {
  FeishuCardSpec desc = pendingReply();
  desc.Actions.clear();
  // The first two suggestions are picked before the saved ones are dropped. Here the second is
  // already saved and the third is not considered, which leaves one button. The text line still
  // counts and names all three.
  desc.MemorySuggestions = {memory("早上写周报"), memory("已存过", true), memory("第三条")};

  const Json card = BuildFeishuCardObject(desc);

  const std::vector<Json> buttons = buttonsOf(card);
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_EQ(valueOf(buttons[0]).at("index"), 0);
  EXPECT_EQ(valueOf(buttons[0]).at("memTitle"), "早上写周报");
  EXPECT_NE(base::Dump(card).find("已识别 3 条长期记忆候选（早上写周报、已存过、第三条）"),
            std::string::npos);
}

TEST(FeishuCardTest, MemoryButtonLabelsAreCutByCharacters) {
  FeishuCardSpec desc;
  desc.MessageID = 7;
  // The first title has 14 characters and its label keeps 10, not counting the prefix. The second
  // is blank, so the label shows a stock word instead.
  desc.MemorySuggestions = {memory("一二三四五六七八九十十一十二"), memory("  ")};

  const Json card = BuildFeishuCardObject(desc);

  EXPECT_EQ(labelsOf(card),
            (std::vector<std::string>{"存记忆: 一二三四五六七八九十", "存记忆: 记忆"}));
  // The value keeps the title as stored.
  EXPECT_EQ(valueOf(buttonsOf(card)[1]).at("memTitle"), "  ");
}

TEST(FeishuCardTest, ATitleAloneGivesOneBlankElement) {
  FeishuCardSpec desc;
  desc.Title = "只有标题";
  const Json card = BuildFeishuCardObject(desc);
  // The title goes to the header and gives no element, so a markdown element with a single blank
  // keeps the element list from being empty.
  EXPECT_EQ(elementsOf(card),
            Json::array({{{"tag", "markdown"}, {"content", " "}, {"text_size", "normal"}}}));
  EXPECT_EQ(card.at("header").at("title").at("content"), "只有标题");
}

TEST(FeishuCardTest, AVoiceTranscriptStandsAboveTheBody) {
  FeishuCardSpec desc;
  desc.Transcript = "  明天提醒我交报告 ";
  desc.Body = "已记下。";
  const Json card = BuildFeishuCardObject(desc);
  EXPECT_EQ(tagsOf(card), (std::vector<std::string>{"markdown", "hr", "markdown"}));
  // The transcript is trimmed, and only its label is grey. A divider then sets it off from the
  // body.
  EXPECT_EQ(contentAt(card, 0), "<font color='grey'>语音识别：</font>明天提醒我交报告");
  EXPECT_EQ(elementsOf(card).at(0).at("text_size"), "notation");
}

TEST(FeishuCardTest, HeaderColoursFollowTheTemplateWord) {
  // The word is matched without regard to case or surrounding blanks, as "Carmine" and " GRAY "
  // show. An empty word and one without a mapping, such as "blue", fall back to wathet. Grey is
  // the one look whose tag colour has another name than its header.
  const struct {
    const char* word;
    const char* header_template;
    const char* tag_color;
    const char* icon;
  } cases[] = {
      {"red", "carmine", "carmine", "warning_outlined"},
      {"Carmine", "carmine", "carmine", "warning_outlined"},
      {" GRAY ", "grey", "neutral", "info_outlined"},
      {"grey", "grey", "neutral", "info_outlined"},
      {"amber", "orange", "orange", "warning_outlined"},
      {"yellow", "orange", "orange", "warning_outlined"},
      {"orange", "orange", "orange", "warning_outlined"},
      {"Green", "turquoise", "turquoise", "yes_outlined"},
      {"turquoise", "turquoise", "turquoise", "yes_outlined"},
      {"purple", "indigo", "indigo", "robot_outlined"},
      {"indigo", "indigo", "indigo", "robot_outlined"},
      {"", "wathet", "wathet", "robot_outlined"},
      {"blue", "wathet", "wathet", "robot_outlined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    FeishuCardSpec desc;
    desc.Template = c.word;
    // The tag list exists only when there is a tag, so one is set to make the colour readable.
    desc.Tag = "标签";
    const Json header = BuildFeishuCardObject(desc).at("header");
    EXPECT_EQ(header.at("template"), c.header_template);
    EXPECT_EQ(header.at("text_tag_list").at(0).at("color"), c.tag_color);
    EXPECT_EQ(header.at("icon").at("token"), c.icon);
  }
}

TEST(FeishuCardTest, HeaderIconTagAndSubtitleAreTakenAsGivenOrLeftOut) {
  FeishuCardSpec desc;
  desc.Title = "  ";
  desc.Template = "green";
  // A dash asks for no icon at all, unlike an empty icon, which takes the default of the template.
  // The blank title falls back to "Orvi".
  desc.Icon = "-";
  const Json bare = BuildFeishuCardObject(desc).at("header");
  EXPECT_EQ(bare, Json({{"template", "turquoise"},
                        {"padding", "12px 14px 12px 14px"},
                        {"title", {{"tag", "plain_text"}, {"content", "Orvi"}}}}));

  desc.Icon = " chat_outlined ";
  desc.Tag = std::string(30, 'x');
  // A given colour is trimmed and used as it is; without it the green template would make the tag
  // turquoise.
  desc.TagColor = " red ";
  // 60 + 70 + 1 = 131 characters, of which the first 120 are kept: all of the y and 60 of the z.
  desc.Subtitle = std::string(60, 'y') + std::string(70, 'z') + "中";
  const Json full = BuildFeishuCardObject(desc).at("header");
  EXPECT_EQ(full.at("icon").at("token"), "chat_outlined");
  EXPECT_EQ(full.at("text_tag_list").at(0),
            Json({{"tag", "text_tag"},
                  {"color", "red"},
                  {"text", {{"tag", "plain_text"}, {"content", std::string(24, 'x')}}}}));
  EXPECT_EQ(full.at("subtitle").at("content"), std::string(60, 'y') + std::string(60, 'z'));
}

TEST(FeishuCardTest, CutsCountCharactersAndNeverSplitUTF8) {
  FeishuCardSpec desc;
  // 119 letters leave room for one more character within 120. A cut at 120 bytes would split the
  // first three-byte character. The tag works the same way: 23 letters and one character make its
  // 24.
  desc.Subtitle = std::string(119, 'a') + "中文";
  desc.Tag = std::string(23, 'b') + "标签";
  const Json header = BuildFeishuCardObject(desc).at("header");
  EXPECT_EQ(header.at("subtitle").at("content"), std::string(119, 'a') + "中");
  EXPECT_EQ(header.at("text_tag_list").at(0).at("text").at("content"), std::string(23, 'b') + "标");
}

TEST(FeishuCardTest, ALongBodyIsCutToItsLimitWithANote) {
  FeishuCardSpec desc;
  desc.Body = std::string(5000, 'x');
  const std::string shown = contentAt(BuildFeishuCardObject(desc), 0);
  // The note is added after the 3600 characters kept, so the result is longer than the limit
  // itself.
  EXPECT_EQ(shown, std::string(3600, 'x') + "\n\n...(内容较长，完整记录请查看本地工作台)");
}

TEST(FeishuCardTest, MarkdownIsTidied) {
  // Bullets change only at the start of a line, where blanks and tabs before them are removed too.
  // Three or more line breaks in a row shrink to two, and exactly two stay as they are.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  \r\n  ", ""},
      {"a\r\nb", "a\nb"},
      {"• one\n  ● two\n\t▪ three", "- one\n- two\n- three"},
      {"mid • dot stays", "mid • dot stays"},
      {"a\n\n\n\n\nb", "a\n\nb"},
      {"a\n\nb", "a\n\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(formatReadableMarkdown(c.in), c.out);
  }
  std::string body;
  // 3601 characters of three bytes each: one over the limit. The limit counts characters, since by
  // bytes the cut would come after 1200 of them.
  for (int i = 0; i < 3601; ++i) body += "字";
  std::string cut;
  for (int i = 0; i < 3600; ++i) cut += "字";
  EXPECT_EQ(formatReadableMarkdown(body), cut + "\n\n...(内容较长，完整记录请查看本地工作台)");
}

TEST(FeishuCardTest, OutsideTextCannotMentionAnyoneFromTheCard) {
  // The marker goes into each field that ends up in the card, and the transcript has it in
  // capitals, so a check for lower case alone would miss it.
  const std::string at_all = "<at id=all></at>";
  FeishuCardSpec desc = pendingReply();
  desc.Transcript = "喊一下 <AT user_id=\"ou_1\">某人</at>";
  desc.Body = "回声：" + at_all + " 大家好";
  desc.Actions = {action("通知 " + at_all)};
  desc.MemorySuggestions = {memory("记住 " + at_all)};
  desc.Footer = "页脚 " + at_all;

  const Json card = BuildFeishuCardObject(desc);

  // Every Markdown text, and the body a press redraws the card from; the
  // plain texts (button labels) and the footer as given are not Markdown.
  std::vector<std::string> markdown;
  for (const Json& e : elementsOf(card)) {
    if (e.at("tag") == "markdown") markdown.push_back(e.at("content"));
  }
  for (const Json& b : buttonsOf(card)) markdown.push_back(valueOf(b).at("body"));
  // Five markdown elements (transcript, body, actions, memory line, footer) and the body copies of
  // two buttons. The exact count keeps the loop below from passing on an empty list.
  ASSERT_EQ(markdown.size(), 7u);
  for (const std::string& text : markdown) {
    EXPECT_EQ(base::ToLower(text).find("<at"), std::string::npos) << text;
  }
  // The text itself is still there, only broken by a zero-width space.
  EXPECT_EQ(contentAt(card, 2), "回声：<\u200bat id=all></at> 大家好");
}

TEST(FeishuCardTest, ALongChineseReplyStaysUnderTheSizeLimitWithItsButtons) {
  FeishuCardSpec desc = pendingReply();
  desc.Body.clear();
  // 3600 characters are just within the body limit but take 10800 bytes. With a copy in each of
  // the three button values the body alone would come to 43200 bytes.
  for (int i = 0; i < 3600; ++i) desc.Body += "汉";

  const std::string json = MarshalFeishuCard(desc);
  const Json card = base::Parse(json);

  // The limit is on the bytes of the serialised text, which is why this test goes through
  // MarshalFeishuCard.
  EXPECT_LE(json.size(), kMaxCardBytes);
  EXPECT_EQ(labelsOf(card).size(), 3u);
  // The body shown is whole; the copies in the button values were cut.
  EXPECT_EQ(contentAt(card, 0), desc.Body);
  for (const Json& b : buttonsOf(card)) {
    const std::string copy = valueOf(b).at("body").get<std::string>();
    EXPECT_LT(copy.size(), desc.Body.size());
    // A shortened copy ends with the note, so a card redrawn from it shows that text was left out.
    EXPECT_TRUE(base::EndsWith(copy, kLongBodyNote)) << copy.substr(0, 40);
    EXPECT_EQ(copy.rfind("汉汉汉", 0), 0u);
  }
}

TEST(FeishuCardTest, WhenTheCopiesAreNotEnoughTheBodyShownIsCutButTheButtonsStay) {
  FeishuCardSpec desc = pendingReply();
  desc.Body.clear();
  for (int i = 0; i < 3600; ++i) desc.Body += "汉";
  desc.Transcript.clear();
  // Another 7500 bytes for the transcript and 9600 for eight long actions, on top of the 10800 of
  // the body, so that dropping the copies alone does not make the card fit.
  for (int i = 0; i < 2500; ++i) desc.Transcript += "语";
  desc.Actions.clear();
  for (int i = 0; i < 8; ++i) desc.Actions.push_back(action(std::string(400 * 3, 'a')));

  const std::string json = MarshalFeishuCard(desc);
  const Json card = base::Parse(json);

  EXPECT_LE(json.size(), kMaxCardBytes);
  EXPECT_EQ(labelsOf(card).size(), 3u);
  const std::string shown = contentAt(card, 2);
  EXPECT_LT(shown.size(), desc.Body.size());
  EXPECT_TRUE(base::EndsWith(shown, kLongBodyNote));
  // Unchanged by the UTF-8 repair, so the cut fell between characters and not inside one.
  EXPECT_EQ(base::ToValidUTF8(shown), shown);
  // The copies are given up first: nothing of the body is left in them but the note, and only then
  // is the body shown shortened.
  EXPECT_EQ(valueOf(buttonsOf(card)[0]).at("body"), kLongBodyNote);
}

// Four buttons are split two and two, where filling rows of three would leave one alone. That
// holds for exactly four: seven still end with a single button, as 3 + 3 + 1.
TEST(CardButtonRowsTest, RowsHoldTwoForFourButtonsAndThreeFromThreeOn) {
  const struct {
    std::size_t buttons;
    std::vector<std::size_t> rows;
  } cases[] = {
      {0, {}}, {1, {1}}, {2, {2}}, {3, {3}}, {4, {2, 2}}, {5, {3, 2}}, {7, {3, 3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buttons);
    std::vector<CardButton> buttons(c.buttons, CardButton{.Label = "b"});
    std::vector<std::size_t> shape;
    for (const Json& row : buildButtonRows(buttons)) {
      EXPECT_EQ(row.at("tag"), "column_set");
      EXPECT_EQ(row.at("flex_mode"), "stretch");
      EXPECT_EQ(row.at("horizontal_spacing"), "8px");
      EXPECT_EQ(row.at("background_style"), "default");
      for (const Json& column : row.at("columns")) {
        EXPECT_EQ(column.at("width"), "weighted");
        EXPECT_EQ(column.at("weight"), 1);
        EXPECT_EQ(column.at("vertical_align"), "center");
        EXPECT_EQ(column.at("elements").size(), 1u);
      }
      // The shape is the number of columns in each row, so no buttons at all must give no rows
      // rather than one empty row.
      shape.push_back(row.at("columns").size());
    }
    EXPECT_EQ(shape, c.rows);
  }
}

TEST(CardButtonRowsTest, AButtonCarriesItsLookAndItsValue) {
  // The label is trimmed before it is cut, so the 26 characters kept are all letters. The type is
  // matched in any case: "Danger" stays danger, "primary" becomes primary_filled, and "secondary"
  // becomes default.
  const std::vector<Json> rows = buildButtonRows({
      CardButton{.Label = "  " + std::string(30, 'L') + "  ",
                 .Type = "Danger",
                 .Icon = "delete_outlined",
                 .Disabled = true,
                 .Value = {{"action", "x"}}},
      CardButton{.Label = "plain", .Type = "primary"},
      CardButton{.Label = "other", .Type = "secondary"},
  });
  ASSERT_EQ(rows.size(), 1u);
  const Json& columns = rows[0].at("columns");
  EXPECT_EQ(
      columns.at(0).at("elements").at(0),
      Json({{"tag", "button"},
            {"type", "danger"},
            {"size", "small"},
            {"width", "fill"},
            {"text", {{"tag", "plain_text"}, {"content", std::string(26, 'L')}}},
            {"behaviors", Json::array({{{"type", "callback"}, {"value", {{"action", "x"}}}}})},
            {"disabled", true},
            {"icon", {{"tag", "standard_icon"}, {"token", "delete_outlined"}}}}));
  const Json& plain = columns.at(1).at("elements").at(0);
  EXPECT_EQ(plain.at("type"), "primary_filled");
  // The keys for a disabled state and an icon are left out when unset, not written as false or
  // empty.
  EXPECT_FALSE(plain.contains("disabled"));
  EXPECT_FALSE(plain.contains("icon"));
  EXPECT_EQ(columns.at(2).at("elements").at(0).at("type"), "default");
}

}  // namespace
}  // namespace orvi::channels
