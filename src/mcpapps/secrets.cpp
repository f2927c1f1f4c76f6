/*
 * Replaces known secrets in a text by a fixed mask, one secret after the other.
 */
#include "mcpapps/secrets.h"

#include <algorithm>

#include "store/mcp_args.h"

namespace orvi::mcpapps {

std::string MaskSecrets(std::string_view text, std::vector<std::string> secrets) {
  // An empty string is found at every position and would fill the text with masks.
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  // The search goes on behind the inserted mask, so a secret such as "*" is not found again inside
  // it without end.
  for (const std::string& secret : secrets) {
    for (std::size_t pos = 0; (pos = out.find(secret, pos)) != std::string::npos;
         pos += store::kMaskedValue.size()) {
      out.replace(pos, secret.size(), store::kMaskedValue);
    }
  }
  return out;
}

}  // namespace orvi::mcpapps
