#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvi::store {

// The secret-bearing command-line arguments of stdio MCP apps. A sensitive
// flag is one of "-s", "--app-secret", "--secret", "--password", "--token",
// "--api-key" (compared trimmed and lower-cased); its value is the next
// argument, or the text after the first "=" of "flag=value".

// The text that stands in for a hidden value.
inline constexpr std::string_view kMaskedValue = "***";

bool IsSensitiveFlag(std::string_view arg);

// The arguments with every non-blank value of a sensitive flag replaced by
// "***" ("--token=***" for the joined form). A flag that is the last
// argument has no value and stays.
std::vector<std::string> MaskSensitiveArgs(const std::vector<std::string>& args);

// The arguments sent back by the browser, with each "***" that stands for the
// value of a sensitive flag replaced by the value stored for that flag
// (either form; the last one stored counts). A "***" with no stored value
// stays as it is.
std::vector<std::string> RestoreMaskedArgs(const std::vector<std::string>& given,
                                           const std::vector<std::string>& stored);

}  // namespace orvi::store
