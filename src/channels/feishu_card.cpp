/*
 * Turns a card spec into the JSON of a reply card and keeps its serialized size within
 * kMaxCardBytes where cutting the body can do it. card() joins header() and elements(), and
 * elements() stacks transcript, body, actions, memory line, buttons and footer in that order. The
 * body travels twice, as the text shown and inside each button's value, so the two are passed down
 * as separate arguments. BuildFeishuCardObject tries the uncut card first, then searches for the
 * longest cut of one copy and after that of the other, rebuilding and measuring the whole card at
 * each step.
 */
#include "channels/feishu_card.h"

#include <cstdint>
#include <vector>

#include "base/text.h"
#include "channels/card_markdown.h"
#include "channels/card_tables.h"

namespace orvi::channels {
namespace {

using base::Json;

constexpr std::size_t kMaxSubtitleRunes = 120;
constexpr std::size_t kMaxTagRunes = 24;
// Limits the lines listed, not the counts: with 12 pending actions the heading and the confirm
// button say 12 while 8 lines appear.
constexpr std::size_t kMaxActionLines = 8;
constexpr std::size_t kMaxMemoryTitles = 3;
// Counts positions in the suggestion list, not buttons made: a saved suggestion among the first
// two uses up its place, and the third does not move up.
constexpr std::size_t kMaxMemoryButtons = 2;
constexpr std::size_t kMaxMemoryButtonTitleRunes = 10;

Json markdown(std::string content, const char* size) {
  return {{"tag", "markdown"}, {"content", std::move(content)}, {"text_size", size}};
}

Json divider() {
  return {{"tag", "hr"}};
}

std::string headerTitle(const FeishuCardSpec& desc) {
  std::string title = base::TrimSpace(desc.Title);
  return title.empty() ? "Orvi" : title;
}

Json header(const FeishuCardSpec& desc) {
  // The mapped template, not the raw one, feeds the icon and the default tag colour, so both
  // follow the colour that the header really gets.
  const std::string tmpl = mapCardTemplate(desc.Template);
  Json h = {
      {"template", tmpl},
      {"padding", "12px 14px 12px 14px"},
      {"title", {{"tag", "plain_text"}, {"content", headerTitle(desc)}}},
  };
  const std::string subtitle = base::TrimSpace(desc.Subtitle);
  if (!subtitle.empty()) {
    h["subtitle"] = {{"tag", "plain_text"},
                     {"content", base::TruncateRunes(subtitle, kMaxSubtitleRunes)}};
  }
  const std::string icon = resolveCardHeaderIcon(desc.Icon, tmpl);
  if (!icon.empty()) h["icon"] = {{"tag", "standard_icon"}, {"token", icon}};
  const std::string tag = base::TrimSpace(desc.Tag);
  if (!tag.empty()) {
    std::string color = base::TrimSpace(desc.TagColor);
    if (color.empty()) color = defaultTagColorForTemplate(tmpl);
    // The outer braces are the array's list and the inner ones its single object.
    h["text_tag_list"] = Json::array({{
        {"tag", "text_tag"},
        {"color", color},
        {"text", {{"tag", "plain_text"}, {"content", base::TruncateRunes(tag, kMaxTagRunes)}}},
    }});
  }
  return h;
}

std::string actionsSection(const FeishuCardSpec& desc) {
  std::string text = desc.AppliedCount > 0
                         ? "**已同步执行（" + std::to_string(desc.AppliedCount) + " 项）**"
                         : "**待确认建议（" + std::to_string(desc.Actions.size()) + " 项）**";
  text += "\n";
  for (std::size_t i = 0; i < desc.Actions.size() && i < kMaxActionLines; ++i) {
    const store::Action& a = desc.Actions[i];
    // One of three texts always fills the line, which is why `i > 0` is enough to place the line
    // breaks.
    std::string line = base::TrimSpace(a.Summary);
    if (line.empty()) line = base::TrimSpace(a.Title);
    if (line.empty()) line = "更新记录";
    if (i > 0) text += "\n";
    text += "- " + neutraliseMentions(line);
  }
  text += desc.AppliedCount > 0
              ? "\n<font color='grey'>事项类变更可点击下方按钮或在本地工作台一键撤销</font>"
              : "\n<font color='grey'>点击下方按钮或打开本地工作台一键确认写入</font>";
  return text;
}

// The candidates line, or "" when none of the first three has a title.
std::string memorySection(const FeishuCardSpec& desc) {
  std::string titles;
  // An untitled suggestion among the first three is skipped without a fourth taking its place,
  // though the count in the sentence still covers the whole list.
  for (std::size_t i = 0; i < desc.MemorySuggestions.size() && i < kMaxMemoryTitles; ++i) {
    const std::string title = base::TrimSpace(desc.MemorySuggestions[i].Title);
    if (title.empty()) continue;
    // Looks at the text gathered so far instead of the index, so a skipped first title leaves no
    // leading separator.
    if (!titles.empty()) titles += "、";
    titles += neutraliseMentions(title);
  }
  if (titles.empty()) return "";
  return "<font color='grey'>已识别 " + std::to_string(desc.MemorySuggestions.size()) +
         " 条长期记忆候选（" + titles + "）</font>";
}

// The buttons, each value carrying `value_body` as the body to redraw from.
std::vector<CardButton> buttons(const FeishuCardSpec& desc, const std::string& value_body) {
  std::vector<CardButton> out;
  // Each value names the message by its id, so a card without a positive id gets no buttons, not
  // even for memories.
  if (desc.MessageID <= 0 || desc.DisableButtons) return out;
  auto value = [&](const char* action) {
    return Json{{"action", action},
                {"messageId", desc.MessageID},
                {"title", headerTitle(desc)},
                {"body", value_body},
                {"footer", desc.Footer}};
  };
  // Confirm and undo exclude each other: confirm needs AppliedCount to be exactly 0, undo needs at
  // least 1 and CanUndo. With 3 actions of which 1 is applied, confirm is not offered.
  if (!desc.Actions.empty() && desc.AppliedCount == 0) {
    out.push_back({.Label = "确认执行 (" + std::to_string(desc.Actions.size()) + ")",
                   .Type = "primary",
                   .Icon = "yes_outlined",
                   .Value = value("apply_actions")});
  } else if (desc.AppliedCount >= 1 && desc.CanUndo) {
    out.push_back({.Label = "撤销本次变更",
                   .Type = "default",
                   .Icon = "undo_outlined",
                   .Value = value("undo_actions")});
  }
  for (std::size_t i = 0; i < desc.MemorySuggestions.size() && i < kMaxMemoryButtons; ++i) {
    const store::MemorySuggestion& m = desc.MemorySuggestions[i];
    if (m.Saved) continue;
    const std::string title = base::TrimSpace(m.Title);
    Json v = value("save_memory");
    // The position in the full list, saved entries included: if the first suggestion is saved, the
    // button of the second still carries index 1.
    v["index"] = i;
    // The whole title goes along, since the label shows only a cut of it.
    v["memTitle"] = m.Title;
    out.push_back({.Label = "存记忆: " + (title.empty() ? std::string("记忆")
                                                        : base::TruncateRunes(
                                                              title, kMaxMemoryButtonTitleRunes)),
                   .Type = "default",
                   .Value = std::move(v)});
  }
  return out;
}

Json elements(const FeishuCardSpec& desc, const std::string& shown_body,
              const std::string& value_body) {
  Json list = Json::array();
  const std::string transcript = base::TrimSpace(desc.Transcript);
  if (!transcript.empty()) {
    list.push_back(markdown("<font color='grey'>语音识别：</font>" + neutraliseMentions(transcript),
                            "notation"));
    list.push_back(divider());
  }
  // The body arrives with its mentions already neutralised; the transcript and the footer are
  // neutralised here.
  if (!shown_body.empty()) list.push_back(markdown(shown_body, "normal"));
  if (!desc.Actions.empty()) {
    if (!list.empty()) list.push_back(divider());
    list.push_back(markdown(actionsSection(desc), "notation"));
  }
  if (std::string memories = memorySection(desc); !memories.empty()) {
    list.push_back(markdown(std::move(memories), "notation"));
  }
  const std::vector<Json> rows = buildButtonRows(buttons(desc, value_body));
  if (!rows.empty()) {
    if (!list.empty()) list.push_back(divider());
    for (const Json& row : rows) list.push_back(row);
  }
  const std::string footer = base::TrimSpace(desc.Footer);
  if (!footer.empty()) {
    // Button rows stand directly above the footer without a divider; otherwise one is drawn if
    // anything precedes the footer.
    if (!list.empty() && rows.empty()) list.push_back(divider());
    list.push_back(
        markdown("<font color='grey'>" + neutraliseMentions(footer) + "</font>", "notation"));
  }
  // Keeps `elements` from being an empty array when the spec has nothing to show.
  if (list.empty()) list.push_back(markdown(" ", "normal"));
  return list;
}

Json card(const FeishuCardSpec& desc, const std::string& shown_body,
          const std::string& value_body) {
  return {
      {"schema", "2.0"},
      {"config", {{"update_multi", true}}},
      {"header", header(desc)},
      {"body",
       {{"direction", "vertical"},
        {"padding", "12px 14px 12px 14px"},
        {"elements", elements(desc, shown_body, value_body)}}},
  };
}

// Counts bytes of the dumped text, so escapes and multi-byte characters weigh in fully. It is the
// same Dump that MarshalFeishuCard returns.
bool fits(const Json& c) {
  return base::Dump(c).size() <= kMaxCardBytes;
}

// The longest cut of `text` (in characters, at most `most`) for which
// `make(cut)` fits, or std::nullopt when not even the shortest one does.
template <typename Make>
std::optional<Json> longestFitting(const std::string& text, std::size_t most, const Make& make) {
  // A binary search that relies on a longer cut making a bigger card: a fit raises `lo`, a miss
  // lowers `hi`. With `most` 100 the first try is 50, and if that fits the next is 75.
  std::optional<Json> best;
  std::size_t lo = 0;
  std::size_t hi = most;
  while (lo <= hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    Json c = make(cutWithNote(text, mid));
    if (fits(c)) {
      best = std::move(c);
      lo = mid + 1;
    } else {
      // `hi` is unsigned, so going below 0 would wrap to a huge value and the loop would not end.
      if (mid == 0) break;
      hi = mid - 1;
    }
  }
  return best;
}

}  // namespace

Json BuildFeishuCardObject(const FeishuCardSpec& desc) {
  // Formatting and neutralising come before any cut, so both copies are cut from the same finished
  // text.
  const std::string body = neutraliseMentions(formatReadableMarkdown(desc.Body));
  Json whole = card(desc, body, body);
  if (fits(whole)) return whole;
  // Too big: the copies in the button values go first (a redraw after a
  // press then shows the shorter text), then the body shown.
  const std::size_t runes = base::RuneCount(body);
  // The body shown stays whole in this pass. Without buttons the carried copy is not used at all,
  // so every try is the same oversized card and the pass yields nothing.
  if (std::optional<Json> c = longestFitting(
          body, runes, [&](const std::string& cut) { return card(desc, body, cut); })) {
    return std::move(*c);
  }
  const std::string value_body = cutWithNote(body, 0);
  if (std::optional<Json> c = longestFitting(
          body, runes, [&](const std::string& cut) { return card(desc, cut, value_body); })) {
    return std::move(*c);
  }
  // Even the bare note does not fit (the other texts are that long): the
  // buttons stay all the same.
  return card(desc, value_body, value_body);
}

std::string MarshalFeishuCard(const FeishuCardSpec& desc) {
  return base::Dump(BuildFeishuCardObject(desc));
}

}  // namespace orvi::channels
