#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::server {

// One part of a multipart/form-data body. Its data points into the body it
// was parsed from, which must outlive it.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // set for a file part
  std::string content_type;             // as sent; "" when none
  std::string_view data;
};

// The parts of a multipart/form-data body whose Content-Type header is
// `content_type` (its boundary parameter, quoted or not); std::nullopt when
// the type has no boundary or the body is not a whole form (a part without
// its end, a head that does not parse, no closing boundary).
std::optional<std::vector<FormPart>> ParseMultipartForm(std::string_view body,
                                                        std::string_view content_type);

// The first part of that name, or null.
const FormPart* FindPart(const std::vector<FormPart>& parts, std::string_view name);

}  // namespace orvi::server
