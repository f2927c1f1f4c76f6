#pragma once

#include <string>
#include <string_view>

namespace orvi::mounts {

// The text with its HTML character references decoded the way HTML5 reads
// them in text: named references from the full table (those the standard
// allows without ";" also without it, and the longest match of such a name
// at the start of a longer word), decimal and hexadecimal references (the
// C1 range mapped as Windows-1252, zero, surrogates and values beyond
// U+10FFFF as U+FFFD). Anything else stays as written.
std::string UnescapeHTML(std::string_view s);

}  // namespace orvi::mounts
