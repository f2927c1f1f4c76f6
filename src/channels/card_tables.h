#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orvi::channels {

// The colour, icon and button words of reply cards, and the button rows.

// The header template of a colour word (trimmed, lower-cased): "carmine",
// "grey", "orange", "turquoise", "indigo", else "wathet".
std::string mapCardTemplate(std::string_view word);

// The tag colour a header template gives a tag that names none.
std::string defaultTagColorForTemplate(std::string_view header_template);

// The header icon: none ("") for "-", the trimmed icon when given, else the
// template's default icon.
std::string resolveCardHeaderIcon(std::string_view icon, std::string_view header_template);

// The card button type of a button type word: "danger", "primary_filled" for
// "primary", else "default".
std::string mapButtonType(std::string_view word);

// One card button as the builder lays it out.
struct CardButton {
  std::string Label;
  std::string Type;  // "primary", "danger", anything else for the default look
  std::string Icon;  // optional icon token
  bool Disabled = false;
  base::Json Value = base::Json::object();  // returned when the button is pressed
};

// The rows of buttons: 2 per row for exactly 4 buttons, 3 per row for more
// than 2, otherwise one row; each button in a column of its own, its label
// trimmed and cut to 26 characters. No buttons give no rows.
std::vector<base::Json> buildButtonRows(const std::vector<CardButton>& buttons);

}  // namespace orvi::channels
