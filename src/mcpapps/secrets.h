#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvi::mcpapps {

// Hiding the secrets the owner gave a built-in app (a mailbox password, an
// app secret) in texts we return, keep or log. Pure; any thread.

// `text` with every occurrence of each non-empty secret replaced by "***",
// the longest secret first (so that one holding another goes whole).
std::string MaskSecrets(std::string_view text, std::vector<std::string> secrets);

}  // namespace orvi::mcpapps
