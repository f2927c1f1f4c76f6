#include "base/json.h"

#include "base/text.h"

namespace orvi::base {
namespace {

constexpr std::size_t kExcerptRunes = 80;

// Writing or copying a Json recurses once per level, so text nested deeper
// than this is refused when read rather than crashing later.
constexpr int kMaxDepth = 512;

// Whether no list or object in the text lies deeper than kMaxDepth. Exact for
// JSON; for other text the parser reports the error.
bool NestingWithinLimit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// The input as a finished sentence can show it: valid UTF-8, at most
// kExcerptRunes characters.
std::string Excerpt(std::string_view text) {
  std::string shown = ToValidUTF8(TruncateRunes(text, kExcerptRunes));
  if (RuneCount(text) > kExcerptRunes) shown += "…";
  return shown;
}

}  // namespace

std::string Dump(const Json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    // Not reached with error_handler_t::replace; kept so that nothing foreign escapes.
    throw JsonError(std::string("The value could not be written as JSON: ") + e.what());
  }
}

Json Parse(std::string_view text) {
  if (!NestingWithinLimit(text)) {
    throw JsonError("The text \"" + Excerpt(text) + "\" is nested more than " +
                    std::to_string(kMaxDepth) + " levels deep to be read as JSON.");
  }
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw JsonError("The text \"" + Excerpt(text) + "\" is not valid JSON (error at byte " +
                    std::to_string(e.byte) + ").");
  } catch (const nlohmann::json::exception&) {
    throw JsonError("The text \"" + Excerpt(text) + "\" is not valid JSON.");
  }
}

std::optional<Json> TryParse(std::string_view text) {
  if (!NestingWithinLimit(text)) return std::nullopt;
  try {
    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

const Json* FindMember(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  // The last match wins: look from the end.
  for (auto it = object.rbegin(); it != object.rend(); ++it) {
    if (EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

Presence PresenceOf(const Json& object, std::string_view name) {
  const Json* member = FindMember(object, name);
  if (member == nullptr) return Presence::Missing;
  if (member->is_null()) return Presence::Null;
  return Presence::Present;
}

std::optional<std::vector<std::string>> StringList(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace orvi::base
