#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvi::base {

// Standard Base64 (RFC 4648 alphabet) with padding.
std::string EncodeBase64(std::string_view bytes);

// Strict: whole groups of four, padding only at the very end; std::nullopt
// for anything else (blanks and line breaks included).
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace orvi::base
