/*
 * Turns the text carried by a reply button into an action, a message id and an index. The text is
 * split at colons, the id is checked before the action word, and the first failure sets `problem`.
 */
#include "channels/button_value.h"

#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "base/text.h"

namespace orvi::channels {
namespace {

// The whole text must be a number: "12x", "+5", "" and values beyond 64 bits give nullopt. A minus
// sign is accepted, so callers check the range.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The parts are views into `text`, which must outlive them. Empty parts are kept: "mem:" gives
// "mem" and "".
std::vector<std::string_view> splitAt(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t end = text.find(sep);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

ButtonValue ParseButtonValue(std::string_view value) {
  const std::string trimmed = base::TrimSpace(value);
  const std::vector<std::string_view> parts = splitAt(trimmed, ':');
  ButtonValue out;
  if (parts.size() < 2) {
    out.problem = ButtonValue::Problem::Malformed;
    return out;
  }
  const std::optional<std::int64_t> id = parseDecimal(parts[1]);
  if (!id || *id < 1) {
    out.problem = ButtonValue::Problem::BadMessageID;
    return out;
  }
  out.message_id = *id;
  if (parts[0] == "apply") {
    out.action = "apply_actions";
  } else if (parts[0] == "undo") {
    out.action = "undo_actions";
  } else if (parts[0] == "mem") {
    out.action = "save_memory";
    if (parts.size() > 2) {
      const std::optional<std::int64_t> n = parseDecimal(parts[2]);
      // A bad index is no problem: "mem:42:3" gives index 3, but "mem:42:x" and "mem:42:-1" leave
      // it 0.
      if (n && *n >= 0 && *n <= std::numeric_limits<int>::max()) out.index = static_cast<int>(*n);
    }
  } else {
    out.problem = ButtonValue::Problem::Unsupported;
    // The id was filled in before the word was known to name no action, so it is cleared again.
    out.message_id = 0;
  }
  return out;
}

}  // namespace orvi::channels
