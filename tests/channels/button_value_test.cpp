#include "channels/button_value.h"

#include <gtest/gtest.h>

namespace orvi::channels {
namespace {

using Problem = ButtonValue::Problem;

TEST(ButtonValueTest, ValuesReadAsTheirActions) {
  const struct {
    const char* value;
    Problem problem;
    std::string action;
    std::int64_t message_id;
    int index;
  } cases[] = {
      {"apply:42", Problem::None, "apply_actions", 42, 0},
      {" undo:7 ", Problem::None, "undo_actions", 7, 0},
      {"mem:42:2", Problem::None, "save_memory", 42, 2},
      {"mem:42", Problem::None, "save_memory", 42, 0},
      {"mem:42:x", Problem::None, "save_memory", 42, 0},
      {"mem:42:-1", Problem::None, "save_memory", 42, 0},
      {"apply:42:9", Problem::None, "apply_actions", 42, 0},
      {"apply", Problem::Malformed, "", 0, 0},
      {"", Problem::Malformed, "", 0, 0},
      {"undo:0", Problem::BadMessageID, "", 0, 0},
      {"apply:-3", Problem::BadMessageID, "", 0, 0},
      {"apply:12abc", Problem::BadMessageID, "", 0, 0},
      {"apply:", Problem::BadMessageID, "", 0, 0},
      {"pin:42", Problem::Unsupported, "", 0, 0},
      {"APPLY:42", Problem::Unsupported, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const ButtonValue got = ParseButtonValue(c.value);
    EXPECT_EQ(got.problem, c.problem);
    EXPECT_EQ(got.action, c.action);
    EXPECT_EQ(got.message_id, c.message_id);
    EXPECT_EQ(got.index, c.index);
  }
}

}  // namespace
}  // namespace orvi::channels
