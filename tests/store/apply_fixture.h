#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/records.h"
#include "store_fixture.h"

namespace orvi::store {

// A store with the vocabulary of applying replies: the owner's words and the
// assistant's reply are saved as the service saves them.
class ApplyTest : public StoreTest {
 protected:
  // Saves the owner's message (`input_mode`, `words`) and then the reply
  // proposing `actions_json`, a JSON list written as the model writes it.
  // Returns the reply's id.
  std::int64_t Reply(const std::string& actions_json, const std::string& input_mode = "text",
                     const std::string& words = "帮我安排一下");

  ApplyResult Apply(std::int64_t message_id, const std::vector<std::int64_t>& positions = {});

  // A task made by hand.
  Task HandTask(const std::string& title, const std::string& project_id = "");

  long long AppliedState(std::int64_t message_id);
  std::string SnapshotText(std::int64_t message_id);
  // The number of rows of a table (a name the test writes, never input).
  long long Rows(const std::string& table) {
    return Count("SELECT COUNT(*) FROM " + table);  // lint: allow
  }
};

// Sets the clock to a UTC stamp and the local zone to +08:00 for its life.
class FixedClock {
 public:
  explicit FixedClock(const std::string& utc_stamp);
  ~FixedClock();
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;
  // Moves the clock to another stamp.
  void Set(const std::string& utc_stamp);
};

// The message of the orvi::Error `op` throws, or "" when it throws nothing.
std::string ErrorOf(const std::function<void()>& op);

// Runs `op` on two threads released at the same moment; the outcome of each,
// as ErrorOf gives it.
std::vector<std::string> RunTwiceAtOnce(const std::function<void()>& op);

}  // namespace orvi::store
