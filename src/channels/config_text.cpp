/*
 * Turns typed id lists into items and tokens into a form for display.
 */
#include "channels/config_text.h"

#include <algorithm>

#include "base/text.h"

namespace orvi::channels {

std::vector<std::string> ParseCSVStrings(std::string_view text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // `<=` together with `end + 1` lets the last item be read before `start` passes the end. "a,
  // b;a" gives "a" and "b"; the empty piece after the comma is dropped.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\n ,;\t", start);
    if (end == std::string_view::npos) end = text.size();
    std::string item = base::TrimSpace(text.substr(start, end - start));
    if (!item.empty() && std::find(items.begin(), items.end(), item) == items.end()) {
      items.push_back(std::move(item));
    }
    start = end + 1;
  }
  return items;
}

std::string MaskToken(std::string_view token) {
  const std::string t = base::TrimSpace(token);
  if (t.empty()) return "";
  if (t.size() > 10) return t.substr(0, 6) + "***" + t.substr(t.size() - 4);
  return "***";
}

}  // namespace orvi::channels
