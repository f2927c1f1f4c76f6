#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvi::bridge {

// A local channel path as a URL reference: the decoded path and the query
// as it was written.
struct LocalPath {
  std::string path;
  std::string raw_query;
};

// Splits off the query (and a fragment) and decodes the path's percent
// escapes; std::nullopt for an invalid escape or a control character
// anywhere in the text.
std::optional<LocalPath> ParseLocalPath(std::string_view text);

// The first value of `name` in a query ("a=1&b=2"), decoded as a form
// ("+" is a blank); "" when there is none. Pairs that cannot be decoded are
// passed over.
std::string FirstQueryValue(std::string_view raw_query, std::string_view name);

}  // namespace orvi::bridge
