/*
 * Carries out the shared steps of the apply tests: saving a conversation, applying a reply,
 * reading its applied mark and undo snapshot back by SQL, fixing the clock and racing an operation
 * against itself. Reply saves the owner's message before the assistant's, because an apply takes
 * its source and raw words from the owner's message just before the reply.
 */
#include "apply_fixture.h"

#include <latch>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "store/apply.h"
#include "store/assistant_log.h"
#include "store/tasks.h"

namespace orvi::store {

std::int64_t ApplyTest::Reply(const std::string& actions_json, const std::string& input_mode,
                              const std::string& words) {
  std::vector<Action> actions;
  for (const base::Json& a : base::Parse(actions_json)) actions.push_back(Decode<Action>(a));
  SaveMessageWithMeta(*store_,
                      {.Role = "user", .InputMode = input_mode, .Content = words, .Applied = 1});
  return SaveMessageWithMeta(*store_, {.Role = "assistant",
                                       .InputMode = "text",
                                       .Content = "好的",
                                       .Actions = actions,
                                       .Engine = "agy"})
      .ID;
}

ApplyResult ApplyTest::Apply(std::int64_t message_id, const std::vector<std::int64_t>& positions) {
  return ApplyAssistantActions(*store_, message_id, positions);
}

Task ApplyTest::HandTask(const std::string& title, const std::string& project_id) {
  Task t;
  t.Title = title;
  t.ProjectID = project_id;
  return CreateTask(*store_, "manual", "", t);
}

long long ApplyTest::AppliedState(std::int64_t message_id) {
  return std::stoll(
      Scalar("SELECT applied FROM assistant_messages WHERE id = ?", {std::to_string(message_id)}));
}

std::string ApplyTest::SnapshotText(std::int64_t message_id) {
  return Scalar("SELECT undo_snapshot_json FROM assistant_messages WHERE id = ?",
                {std::to_string(message_id)});
}

FixedClock::FixedClock(const std::string& utc_stamp) {
  base::SetZoneForTest(base::Zone::Fixed(8 * 3600));
  Set(utc_stamp);
}

// Both overrides outlive the object unless dropped, and later tests would then run at the fixed
// time and zone.
FixedClock::~FixedClock() {
  base::SetNowForTest(std::nullopt);
  base::SetZoneForTest(std::nullopt);
}

void FixedClock::Set(const std::string& utc_stamp) {
  base::SetNowForTest(base::ParseRFC3339(utc_stamp).value());
}

std::string ErrorOf(const std::function<void()>& op) {
  try {
    // Other exception types pass through; on a thread of RunTwiceAtOnce one would end the program.
    op();
  } catch (const orvi::Error& e) {
    return e.what();
  }
  return "";
}

std::vector<std::string> RunTwiceAtOnce(const std::function<void()>& op) {
  std::vector<std::string> outcomes(2);
  std::latch start(2);
  {
    // Both threads join at the end of this block, so the outcomes are complete before they are
    // returned. Each thread writes its own element and needs no lock.
    std::jthread first([&] {
      start.arrive_and_wait();
      outcomes[0] = ErrorOf(op);
    });
    std::jthread second([&] {
      start.arrive_and_wait();
      outcomes[1] = ErrorOf(op);
    });
  }
  return outcomes;
}

}  // namespace orvi::store
