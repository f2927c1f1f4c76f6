#pragma once

#include <string>

namespace orvi::platform {

// Opens `url` in the user's default browser ("xdg-open", found on PATH) in a
// session of its own, without waiting for it. Failures are ignored: there is
// nothing a caller could do about a missing browser. Never throws.
void OpenURL(const std::string& url);

}  // namespace orvi::platform
