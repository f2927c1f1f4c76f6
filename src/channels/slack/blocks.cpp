/*
 * Prepares text and Block Kit JSON for Slack. Text is meant to be escaped first and cut second,
 * because CutSlackText looks for broken entities, and it then enters BuildSlackBlocks as it is.
 * Each button carries its action and the message id in one value, such as "apply:12".
 */
#include "channels/slack/blocks.h"

#include "base/text.h"

namespace orvi::channels::slack {
namespace {

base::Json button(const std::string& action_id, const std::string& label, const std::string& style,
                  const std::string& value) {
  base::Json b = {{"type", "button"}};
  // Slack knows only "primary" and "danger" as styles; the default look is asked for by leaving
  // the key out.
  if (!style.empty()) b["style"] = style;
  b["action_id"] = action_id;
  b["value"] = value;
  b["text"] = {{"type", "plain_text"}, {"text", label}};
  return b;
}

}  // namespace

std::string EscapeSlackText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Not repeatable: a second pass would turn "&lt;" into "&amp;lt;", so a text must go through
  // exactly once.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string CutSlackText(std::string_view escaped, std::size_t n) {
  std::string out = base::TruncateRunes(escaped, n);
  if (out.size() == escaped.size()) return out;
  // The longest entity is "&amp;": an "&" among the last four bytes with no
  // ";" after it began one that the cut broke.
  const std::size_t amp = out.rfind('&');
  // For example, "a &amp;" cut to 5 characters is "a &am": the "&" is 3 bytes from the end with no
  // ";" after it, so "a " remains.
  if (amp != std::string::npos && out.size() - amp < 5 && out.find(';', amp) == std::string::npos) {
    out.erase(amp);
  }
  return out;
}

base::Json BuildSlackBlocks(const std::string& mrkdwn, const std::optional<FeishuCardSpec>& desc) {
  base::Json blocks = base::Json::array();
  blocks.push_back({{"type", "section"}, {"text", {{"type", "mrkdwn"}, {"text", mrkdwn}}}});
  if (!desc || desc->MessageID <= 0 || desc->DisableButtons) return blocks;

  const std::string id = std::to_string(desc->MessageID);
  base::Json buttons = base::Json::array();
  if (!desc->Actions.empty() && desc->AppliedCount == 0) {
    buttons.push_back(button("orvi_apply_actions",
                             "Confirm (" + std::to_string(desc->Actions.size()) + ")", "primary",
                             "apply:" + id));
  }
  // Depends on CanUndo alone, so it can stand beside the confirm button.
  if (desc->CanUndo) buttons.push_back(button("orvi_undo_actions", "Undo", "danger", "undo:" + id));
  if (!desc->MemorySuggestions.empty()) {
    // The last part is a suggestion index, fixed at 0, so message 12 gives "mem:12:0" however many
    // suggestions there are.
    buttons.push_back(button("orvi_save_memory", "Save Memory", "", "mem:" + id + ":0"));
  }
  if (!buttons.empty()) blocks.push_back({{"type", "actions"}, {"elements", buttons}});
  if (!base::TrimSpace(desc->Footer).empty()) {
    blocks.push_back(
        {{"type", "context"},
         {"elements",
          base::Json::array({{{"type", "mrkdwn"}, {"text", EscapeSlackText(desc->Footer)}}})}});
  }
  return blocks;
}

}  // namespace orvi::channels::slack
