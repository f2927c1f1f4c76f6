#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvi::channels {

// What a reply button of the Slack and Telegram channels carries and hands
// back when pressed: "apply:<message id>", "undo:<message id>" or
// "mem:<message id>:<index>", the id that of the stored assistant message.
struct ButtonValue {
  enum class Problem {
    None,
    Malformed,     // fewer than two parts
    BadMessageID,  // the second part is no decimal integer of at least 1
    Unsupported,   // the first part names no action
  };
  Problem problem = Problem::None;
  std::string action;  // "apply_actions", "undo_actions" or "save_memory"
  std::int64_t message_id = 0;
  int index = 0;  // of the memory suggestion; 0 unless the third part is a number
};

// Reads a value, trimmed of blanks first.
ButtonValue ParseButtonValue(std::string_view value);

}  // namespace orvi::channels
