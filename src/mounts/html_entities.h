#pragma once

#include <cstddef>
#include <string_view>

namespace orvi::mounts {

// One named character reference of HTML5: its name (with or without the
// ending ";", as the standard lists it) and its text in UTF-8.
struct HtmlEntity {
  std::string_view name;
  std::string_view value;
};

// Every reference, sorted by name in byte order (html_entities_table.cpp,
// written by gen_html_entities.py).
extern const HtmlEntity kHtmlEntities[];
extern const std::size_t kHtmlEntityCount;
// The longest name that is also valid without its ";".
extern const std::size_t kLongestEntityWithoutSemicolon;

}  // namespace orvi::mounts
