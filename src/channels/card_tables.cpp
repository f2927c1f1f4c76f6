/*
 * Maps loose colour, icon and button words to the fixed words of card elements and lays out
 * buttons as JSON rows. Colour words go through mapCardTemplate first, since the tag colour and
 * icon defaults know only its results.
 */
#include "channels/card_tables.h"

#include <cstddef>

#include "base/text.h"

namespace orvi::channels {
namespace {

using base::Json;

constexpr std::size_t kMaxButtonLabelRunes = 26;

// The common form for comparing words: " Red " and "red" are the same.
std::string word(std::string_view s) {
  return base::ToLower(base::TrimSpace(s));
}

Json buttonElement(const CardButton& b) {
  Json button = {
      {"tag", "button"},
      {"type", mapButtonType(b.Type)},
      {"size", "small"},
      {"width", "fill"},
      {"text",
       {{"tag", "plain_text"},
        {"content", base::TruncateRunes(base::TrimSpace(b.Label), kMaxButtonLabelRunes)}}},
      {"behaviors", Json::array({{{"type", "callback"}, {"value", b.Value}}})},
  };
  // "disabled" and "icon" are added only when they apply, so a plain button carries neither key.
  if (b.Disabled) button["disabled"] = true;
  const std::string icon = base::TrimSpace(b.Icon);
  if (!icon.empty()) button["icon"] = {{"tag", "standard_icon"}, {"token", icon}};
  return button;
}

}  // namespace

// Each result maps to itself, so a word already mapped can pass through again unchanged. Unknown
// and empty words give "wathet".
std::string mapCardTemplate(std::string_view w) {
  const std::string s = word(w);
  if (s == "red" || s == "carmine") return "carmine";
  if (s == "gray" || s == "grey") return "grey";
  if (s == "amber" || s == "yellow" || s == "orange") return "orange";
  if (s == "green" || s == "turquoise") return "turquoise";
  if (s == "purple" || s == "indigo") return "indigo";
  return "wathet";
}

// Expects a mapped template: "carmine" is kept, but a raw "red" would fall through to "wathet".
// "grey" is the one template whose tag colour has another name.
std::string defaultTagColorForTemplate(std::string_view header_template) {
  const std::string t = word(header_template);
  if (t == "grey") return "neutral";
  if (t == "orange" || t == "carmine" || t == "turquoise" || t == "indigo") return t;
  return "wathet";
}

std::string resolveCardHeaderIcon(std::string_view icon, std::string_view header_template) {
  const std::string given = base::TrimSpace(icon);
  // "-" is tested before the general case, or it would be taken for the name of an icon.
  if (given == "-") return "";
  if (!given.empty()) return given;
  const std::string t = word(header_template);
  if (t == "grey") return "info_outlined";
  if (t == "orange" || t == "carmine") return "warning_outlined";
  if (t == "turquoise") return "yes_outlined";
  return "robot_outlined";
}

std::string mapButtonType(std::string_view w) {
  const std::string s = word(w);
  if (s == "danger") return "danger";
  if (s == "primary") return "primary_filled";
  return "default";
}

std::vector<Json> buildButtonRows(const std::vector<CardButton>& buttons) {
  std::vector<Json> rows;
  if (buttons.empty()) return rows;
  // Starts as a single row for one or two buttons. Four make 2 + 2, where rows of three would
  // leave one button alone; five make 3 + 2.
  std::size_t per_row = buttons.size();
  if (buttons.size() == 4) {
    per_row = 2;
  } else if (buttons.size() > 2) {
    per_row = 3;
  }
  for (std::size_t first = 0; first < buttons.size(); first += per_row) {
    Json columns = Json::array();
    // The second bound ends a full row, the first a short last row: with five buttons the second
    // row takes indexes 3 and 4.
    for (std::size_t i = first; i < buttons.size() && i < first + per_row; ++i) {
      columns.push_back({{"tag", "column"},
                         {"width", "weighted"},
                         {"weight", 1},
                         {"vertical_align", "center"},
                         {"elements", Json::array({buttonElement(buttons[i])})}});
    }
    rows.push_back({{"tag", "column_set"},
                    {"flex_mode", "stretch"},
                    {"horizontal_spacing", "8px"},
                    {"background_style", "default"},
                    {"columns", std::move(columns)}});
  }
  return rows;
}

}  // namespace orvi::channels
