#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvi::channels {

// Small text forms of the channels' configuration.

// The items of an id list typed by the owner: split at line feeds, blanks,
// commas, semicolons and tabs, each trimmed, empty items and repeats dropped,
// in the order of first appearance.
std::vector<std::string> ParseCSVStrings(std::string_view text);

// How a token is shown: trimmed; empty stays empty; longer than 10 bytes its
// first 6 bytes, "***" and its last 4 bytes; otherwise "***".
std::string MaskToken(std::string_view token);

}  // namespace orvi::channels
