#pragma once

#include <string>

namespace orvi::cli {

// The usage text of `orvi help`, with the version filled in.
std::string UsageText();

}  // namespace orvi::cli
