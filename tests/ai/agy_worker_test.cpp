/*
 * Runs AgyWorker against a fake agy program and checks how its child is started, reused, replaced
 * and stopped, and what callers are told meanwhile. ORVI_FAKE_ variables script the fake, so they
 * must be set before the child that should obey them starts. The fake writes its starts and turns
 * to a record file, from which the tests read process ids, arguments and prompts. Its answers
 * carry a number that begins again at 1 in each new child: a rising number proves that the
 * conversation went on, and a 1 proves a fresh one.
 */
#include "ai/agy_worker.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <time.h>

#include <gtest/gtest.h>

#include "ai/agy_protocol.h"
#include "support/fakes.h"
#include "support/temp_home.h"

namespace orvi::ai {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Steps = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kQueued = "当前有另一条对话正在处理，排队等待常驻 agy 引擎…";
constexpr std::string_view kWarming = "正在预热常驻 agy 引擎（仅首次需要约 5-6s）…";
constexpr std::string_view kStarted = "常驻 agy 引擎已就绪，正在发送指令…";
constexpr std::string_view kReused = "复用常驻 agy 引擎（免冷启动），模型正在思考…";
constexpr std::string_view kContextLoaded = "上下文已载入，模型正在思考…";

// Limits long enough that a loaded machine never reaches them by accident;
// the reaper does not look unless a test asks for it.
AgyWorkerOptions patient() {
  AgyWorkerOptions o;
  o.turn_deadline = 30s;
  o.handshake = 30s;
  o.slot_wait = 30s;
  o.reap_period = 1h;
  o.idle_limit = 1h;
  o.stderr_drain = 5s;
  return o;
}

store::Mount mount(const std::string& path, bool exists) {
  store::Mount m;
  m.Alias = "m";
  m.Path = path;
  m.Enabled = true;
  m.Exists = exists;
  return m;
}

// The whole expected status for one comparison; without turns it describes a worker that is in
// use.
AgyWarmStatus warmStatus(bool ready, bool busy, std::optional<int> turns) {
  AgyWarmStatus s;
  s.Ready = ready;
  s.Busy = busy;
  s.Turns = turns;
  return s;
}

// Ready, and not in the middle of a start (which also shows as ready).
bool warmNow(const AgyWorker& w) {
  AgyWarmStatus s = w.Status();
  return s.Ready && s.Turns.has_value();
}

// The turn is counted by the child, not by the test, so after a restart the next answer is
// reply(1) again.
std::string reply(int turn) {
  return "agy fake reply " + std::to_string(turn);
}

std::vector<std::string> thinking(const Steps& steps) {
  std::vector<std::string> out;
  for (const auto& [kind, text] : steps) {
    if (kind == "thinking") out.push_back(text);
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void shortPause() {
  timespec ts{0, 5 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

// Waits until `pred` holds; false when it still does not after `timeout`.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it gets at least one look even with a timeout of
  // zero.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    shortPause();
  }
  return true;
}

// Runs `f` on a thread of its own and tells whether it ended within 20 s. A
// stop that blocks would block the test's end as well, so it ends the test
// program instead of hanging it.
bool endsInTime(const std::function<void()>& f) {
  // The future of std::async waits for its thread when it is destroyed, so returning false here
  // would hang on the very call that did not end.
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(20s) == std::future_status::ready) return true;
  std::fprintf(stderr, "the stop did not end within 20 s\n");
  std::abort();
}

// A worker of the test's own over the fake agy, which records what it was
// started with and every turn it got.
class AgyWorkerTest : public ::testing::Test {
 protected:
  orvi::testing::TestHome home_;
  orvi::testing::ScopedEnv tmpdir_{"TMPDIR", home_.root()};
  const std::string record_ = home_.root() + "/record.jsonl";
  orvi::testing::ScopedEnv record_env_{"ORVI_FAKE_RECORD", record_};
  // Before the worker, so that its threads have ended before these are undone.
  std::list<orvi::testing::ScopedEnv> envs_;
  store::Settings settings_ = {{"ai_provider", "agy"}, {"agy_bin", orvi::testing::FakeTool("agy")}};
  std::vector<store::Mount> mounts_;
  // With fake("GATE", gate_), every answer waits halfway until openGate().
  const std::string gate_ = home_.root() + "/gate";
  std::unique_ptr<AgyWorker> worker_;

  ~AgyWorkerTest() override {
    // The members would only be destroyed after this body, so the worker is ended by hand first;
    // otherwise the variables would change while its threads may still run.
    worker_.reset();
    // Newest first, so that a variable set twice gets its first old value back.
    while (!envs_.empty()) envs_.pop_back();
  }

  // Tells the fake how to behave (ORVI_FAKE_<name>); call before the worker
  // starts a child that should see it.
  void fake(const std::string& name, const std::optional<std::string>& value) {
    envs_.emplace_back("ORVI_FAKE_" + name, value);
  }

  // The options count only in the call that creates the worker. A test with limits of its own must
  // therefore call worker(options) before warm() or turn(), which would create it with patient().
  AgyWorker& worker(const AgyWorkerOptions& options = patient()) {
    if (!worker_) worker_ = std::make_unique<AgyWorker>(options);
    return *worker_;
  }

  CommandResponse turn(const std::string& prompt, Steps* steps = nullptr) {
    StepCallback on_step;
    // Left empty when nobody collects steps, which also covers turns without a callback.
    if (steps != nullptr) {
      on_step = [steps](const std::string& kind, const std::string& text) {
        steps->emplace_back(kind, text);
      };
    }
    return worker().RunTurn(prompt, settings_, mounts_, false, on_step);
  }

  // The message of the AgyError the turn ends with ("" when it answers).
  std::string turnError(const std::string& prompt) {
    // Only AgyError is turned into text; an exception of another type leaves the helper and fails
    // the test.
    try {
      turn(prompt);
    } catch (const AgyError& e) {
      return e.what();
    }
    return "";
  }

  void warm() {
    worker().Warmup(settings_, mounts_, {});
    // Warmup returns after the start is over, so the status can be checked at once. A failing
    // ASSERT ends only this helper, not the test that called it.
    ASSERT_TRUE(worker().Status().Ready);
  }

  void openGate() const { std::ofstream(gate_).put('\n'); }

  std::vector<Json> starts() const { return orvi::testing::FakeRecordsOf(record_, "start"); }
  std::vector<Json> turns() const { return orvi::testing::FakeRecordsOf(record_, "turn"); }
  // Needs at least one recorded start, since back() of an empty list is undefined; call it after
  // the child is known to run.
  int lastPid() const { return starts().back()["pid"].get<int>(); }
};

TEST_F(AgyWorkerTest, WarmChildServesTurnsOfOneConversation) {
  warm();
  Steps steps;

  EXPECT_EQ(turn("first", &steps).Reply, reply(1));
  EXPECT_EQ(turn("second").Reply, reply(2));

  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0]["argv"], Json({"--input-format", "stream-json", "--output-format",
                                       "stream-json", "--disable-slash-commands"}));
  ASSERT_EQ(turns().size(), 2u);
  EXPECT_EQ(turns()[0]["content"], "first");
  EXPECT_EQ(turns()[1]["content"], "second");
  // A turn after a warm-up reports reuse and never the warming line, which is how the caller can
  // see that no start was needed.
  EXPECT_EQ(thinking(steps),
            (std::vector<std::string>{std::string(kReused), std::string(kContextLoaded)}));
  EXPECT_EQ(worker().Status(), warmStatus(true, false, 2));
  EXPECT_EQ(base::Dump(ToJson(worker().Status())),
            R"({"busy":false,"maxTurns":12,"ready":true,"turns":2})");
}

TEST_F(AgyWorkerTest, ColdTurnStartsTheChildAndReportsOnlyOnTheCallersThread) {
  const std::thread::id caller = std::this_thread::get_id();
  Steps steps;
  bool returned = false;
  int foreign_calls = 0;
  int late_calls = 0;
  // Counts calls from a foreign thread and calls after RunTurn returned. It captures locals by
  // reference, so a worker that kept the callback would otherwise touch them later unnoticed.
  StepCallback on_step = [&](const std::string& kind, const std::string& text) {
    if (std::this_thread::get_id() != caller) ++foreign_calls;
    if (returned) ++late_calls;
    steps.emplace_back(kind, text);
  };
  fake("TOOL_CALL", "read_file");

  CommandResponse r = worker().RunTurn("hello", settings_, mounts_, false, on_step);
  returned = true;
  // What runs after the call (the child's readers, a stop) reports nothing.
  turn("again");
  worker().Shutdown();

  EXPECT_EQ(r.Reply, reply(1));
  EXPECT_TRUE(r.Engine.empty());
  EXPECT_EQ(thinking(steps),
            (std::vector<std::string>{std::string(kWarming), std::string(kStarted),
                                      std::string(kContextLoaded), "正在检索本地挂载资料…"}));
  ASSERT_FALSE(steps.empty());
  // A delta carries the whole reply so far, not just the new piece, so the last one equals the
  // final answer.
  EXPECT_EQ(steps.back(), (std::pair<std::string, std::string>{"delta", reply(1)}));
  EXPECT_EQ(foreign_calls, 0);
  EXPECT_EQ(late_calls, 0);
}

TEST_F(AgyWorkerTest, DeltasAreThrottledButTheLastPieceIsNeverHeld) {
  // {"reply":"agy fake reply 1","actions":[]} in pieces of seven bytes.
  fake("PIECES", "6");
  // The text has 41 bytes and the reply starts after 10. Two pieces (14 bytes) show "agy ", three
  // (21) show "agy fake re", and four (28) cover the complete reply; the rest adds nothing to it.
  // With an interval of an hour the first delta still goes out at once, the middle one is held
  // back and the full reply comes all the same.
  const struct {
    const char* label;
    std::chrono::milliseconds interval;
    std::vector<std::string> want;
  } cases[] = {
      {"every change", 0ms, {"agy ", "agy fake re", reply(1)}},
      {"throttled", 1h, {"agy ", reply(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AgyWorkerOptions options = patient();
    options.delta_interval = c.interval;
    // Each case needs its own worker, because the interval is fixed when a worker is created.
    AgyWorker w(options);
    Steps steps;
    w.RunTurn("go", settings_, mounts_, false, [&](const std::string& kind, const std::string& t) {
      if (kind == "delta") steps.emplace_back(kind, t);
    });
    std::vector<std::string> deltas;
    for (const auto& s : steps) deltas.push_back(s.second);
    EXPECT_EQ(deltas, c.want);
  }
}

TEST_F(AgyWorkerTest, TurnPastItsDeadlineStopsTheChild) {
  fake("HANG_ON_TURN", "2");
  AgyWorkerOptions options = patient();
  options.turn_deadline = 1500ms;
  worker(options);
  warm();
  ASSERT_EQ(turn("one").Reply, reply(1));
  const int pid = lastPid();

  // The text is compared in full; the 120s in it does not follow the 1500 ms set above.
  EXPECT_EQ(turnError("two"), "agy 推理超时（>120s），可在设置中切换 DeepSeek/百炼 API 提速");

  EXPECT_FALSE(worker().Status().Ready);
  EXPECT_TRUE(orvi::testing::WaitProcessGone(pid));
  // The new child would hang on its second turn as well, but "three" is its first, so it is
  // answered.
  warm();
  EXPECT_EQ(turn("three").Reply, reply(1));  // a new conversation
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(AgyWorkerTest, WriteThatTheChildDoesNotTakeEndsAtTheDeadline) {
  // The child is busy printing for minutes and reads none of its input.
  fake("FLOOD_LINES", "1000");
  fake("LINE_DELAY_MS", "200");
  AgyWorkerOptions options = patient();
  options.turn_deadline = 1500ms;
  worker(options);
  warm();

  // 4 << 20 is 4 MiB, far beyond what a pipe buffers by default (64 KiB on Linux), so the write
  // cannot finish while the child does not read.
  EXPECT_EQ(turnError(std::string(4 << 20, 'x')), "写入常驻 agy 引擎超时");
  EXPECT_FALSE(worker().Status().Ready);
}

TEST_F(AgyWorkerTest, TurnThatGetsNoSlotBeforeItsDeadlineGivesUp) {
  fake("SLEEP_MS", "60000");  // a warm-up that holds the slot, waiting for init
  AgyWorkerOptions options = patient();
  options.turn_deadline = 500ms;
  worker(options);
  // Must be the asynchronous form: Warmup would block here until its handshake ended.
  worker().WarmupAsync(settings_, mounts_, {});
  // Without this wait the turn could take the slot before the warm-up does, and would then not
  // queue.
  ASSERT_TRUE(waitFor([&] { return worker().Status().Busy; }));
  Steps steps;

  try {
    turn("waits", &steps);
    ADD_FAILURE() << "the turn answered";
  } catch (const AgyError& e) {
    EXPECT_EQ(std::string(e.what()), "等待常驻 agy 引擎排队超时，请稍后重试");
  }
  EXPECT_EQ(thinking(steps), std::vector<std::string>{std::string(kQueued)});
  // The child sleeps for 60 s, so ending within 20 s shows that the stop does not wait for it.
  EXPECT_TRUE(endsInTime([&] { worker().Shutdown(); }));
}

TEST_F(AgyWorkerTest, CrashMidTurnIsAnsweredByAFreshChildAndTheNextTurnIsClean) {
  fake("DIE_ON_TURN", "2");
  fake("DIE_AFTER_LINES", "2");  // user_input and the first piece, then the end
  // Limits the crash to one child. Without it the replacement would die too, on its own second
  // turn, which is "three".
  fake("DIE_ONCE", home_.root() + "/died");
  warm();
  ASSERT_EQ(turn("one").Reply, reply(1));

  EXPECT_EQ(turn("two").Reply, reply(1));  // the fresh child's first turn
  EXPECT_EQ(turn("three").Reply, reply(2));

  ASSERT_EQ(starts().size(), 2u);
  std::vector<std::string> contents;
  for (const Json& t : turns()) contents.push_back(t["content"]);
  // The prompt "two" was sent twice, once to each child. Callers must expect that a prompt may
  // reach agy again after a crash.
  EXPECT_EQ(contents, (std::vector<std::string>{"one", "two", "two", "three"}));
}

TEST_F(AgyWorkerTest, ChildThatDiesBetweenTurnsIsReplacedWithinTheTurn) {
  warm();
  ASSERT_EQ(turn("one").Reply, reply(1));
  const int pid = lastPid();
  ::kill(pid, SIGKILL);
  // The death must be complete before the turn starts, or this would test a crash in the middle of
  // a turn instead.
  ASSERT_TRUE(orvi::testing::WaitProcessGone(pid));

  EXPECT_EQ(turn("two").Reply, reply(1));
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(AgyWorkerTest, OutputThatEndsTwiceFailsWithTheStandardError) {
  const struct {
    const char* label;
    std::optional<std::string> stderr_line;
    std::string want;
  } cases[] = {
      {"with a complaint", "backend crashed", "agy 连接中断: backend crashed"},
      {"silent", std::nullopt, "agy 连接中断: 常驻 agy 进程意外断开"},
  };
  // No DIE_ONCE here: the replacement dies on its first turn too, so the retry is used up and the
  // failure reaches the caller.
  fake("DIE_ON_TURN", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The second case passes std::nullopt to clear the complaint left by the first. The variable
    // is then set twice, which is why the fixture undoes its list from the newest back.
    fake("STDERR", c.stderr_line);
    AgyWorker w(patient());
    // The record file is shared by all the cases, so starts are counted as a difference.
    const std::size_t before = starts().size();
    try {
      w.RunTurn("go", settings_, mounts_, false);
      ADD_FAILURE() << "the turn answered";
    } catch (const AgyError& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
    EXPECT_EQ(starts().size() - before, 2u);  // the second attempt ran on a fresh child
    EXPECT_FALSE(w.Status().Ready);
  }
}

TEST_F(AgyWorkerTest, TwelfthTurnRestartsTheChildInTheBackground) {
  warm();
  for (int i = 1; i <= kAgyMaxTurns; ++i) {
    // Rising numbers up to the limit show that one child served all these turns and was not
    // replaced early.
    ASSERT_EQ(turn("turn " + std::to_string(i)).Reply, reply(i));
  }
  const int first = starts()[0]["pid"].get<int>();

  // Looks at the turns as well as at ready, because a worker in the middle of a start already
  // shows as ready.
  ASSERT_TRUE(waitFor([&] { return warmNow(worker()); }));
  EXPECT_TRUE(orvi::testing::WaitProcessGone(first));
  Steps steps;
  EXPECT_EQ(turn("thirteen", &steps).Reply, reply(1));
  // The restart happened between the turns, so the caller of the thirteenth does not pay for a
  // cold start.
  EXPECT_TRUE(contains(thinking(steps), kReused));
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(AgyWorkerTest, IdleReaperStopsAnUnusedChild) {
  AgyWorkerOptions options = patient();
  options.reap_period = 20ms;
  options.idle_limit = 100ms;
  // Not warm(): the reaper may stop the child before a look at the status.
  worker(options).Warmup(settings_, mounts_, {});
  const int pid = lastPid();

  EXPECT_TRUE(waitFor([&] { return !worker().Status().Ready; }));
  EXPECT_TRUE(orvi::testing::WaitProcessGone(pid));
}

TEST_F(AgyWorkerTest, IdleCheckLeavesARecentlyUsedOrBusyWorkerAlone) {
  {
    SCOPED_TRACE("used within the limit");
    AgyWorker w(patient());
    w.Warmup(settings_, mounts_, {});
    EXPECT_FALSE(w.ReapIfIdle());
    EXPECT_TRUE(w.Status().Ready);
  }
  {
    SCOPED_TRACE("busy, though idle for longer than the limit");
    fake("GATE", gate_);
    AgyWorkerOptions options = patient();
    // With a limit of zero the worker counts as idle for too long at once, so only its being busy
    // can keep the child alive.
    options.idle_limit = 0ms;
    AgyWorker w(options);
    w.Warmup(settings_, mounts_, {});
    auto running = std::async(std::launch::async,
                              [&] { return w.RunTurn("slow", settings_, mounts_, false); });
    // Until the turn holds the mutex too, the status still shows the turns.
    ASSERT_TRUE(waitFor([&] { return !w.Status().Turns; }));

    // The check gives up instead of waiting for the turn: the gate is still closed, so a waiting
    // check would never come back.
    EXPECT_FALSE(w.ReapIfIdle());
    // While the turn holds the worker, the status answers at once all the same.
    EXPECT_EQ(w.Status(), warmStatus(true, true, std::nullopt));
    EXPECT_EQ(base::Dump(ToJson(w.Status())), R"({"busy":true,"maxTurns":12,"ready":true})");

    openGate();
    EXPECT_EQ(running.get().Reply, reply(1));
    EXPECT_TRUE(w.ReapIfIdle());  // free now, and past the limit
    EXPECT_FALSE(w.Status().Ready);
  }
}

TEST_F(AgyWorkerTest, TurnsAtTheSameTimeQueue) {
  fake("GATE", gate_);
  warm();
  auto first = std::async(std::launch::async, [&] { return turn("first"); });
  ASSERT_TRUE(waitFor([&] { return worker().Status().Busy; }));

  // The first turn is held until the second has said that it waits.
  std::mutex mu;
  Steps steps;
  auto second = std::async(std::launch::async, [&] {
    return worker().RunTurn("second", settings_, mounts_, false,
                            [&](const std::string& kind, const std::string& text) {
                              // The callback runs on the second turn's thread while this thread
                              // polls the same list.
                              std::lock_guard lock(mu);
                              steps.emplace_back(kind, text);
                            });
  });
  // The result is kept and the gate opened before it is asserted. Asserting first would leave the
  // test with both turns still held, and the destructors of their futures would wait for them.
  const bool waits = waitFor([&] {
    std::lock_guard lock(mu);
    return !steps.empty();
  });
  openGate();
  ASSERT_TRUE(waits);

  EXPECT_EQ(first.get().Reply, reply(1));
  EXPECT_EQ(second.get().Reply, reply(2));
  EXPECT_EQ(steps.front(), (std::pair<std::string, std::string>{"thinking", std::string(kQueued)}));
}

TEST_F(AgyWorkerTest, ResetWaitsForTheRunningTurnAndStartsAFreshConversation) {
  // Stretches the turn, so that it is still running when Reset is called.
  fake("LINE_DELAY_MS", "100");
  warm();
  ASSERT_EQ(turn("one").Reply, reply(1));
  auto running = std::async(std::launch::async, [&] { return turn("two"); });
  ASSERT_TRUE(waitFor([&] { return worker().Status().Busy; }));

  worker().Reset(settings_, mounts_, {});

  EXPECT_EQ(running.get().Reply, reply(2));  // the turn was not cut off
  // The new child starts in the background after Reset, so the next turn waits until it is really
  // warm.
  ASSERT_TRUE(waitFor([&] { return warmNow(worker()); }));
  EXPECT_EQ(turn("three").Reply, reply(1));
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(AgyWorkerTest, ChangedConfigurationRestartsTheChildAtTheNextTurn) {
  const std::string folder = home_.root() + "/material";
  std::filesystem::create_directories(folder);
  warm();
  ASSERT_EQ(turn("base").Reply, reply(1));
  // The changes add up from case to case, which is why the arguments checked after the loop hold
  // the model, the effort and the folder together. No child gets beyond three turns, so the turn
  // limit cannot cause one of the counted restarts.
  const struct {
    const char* label;
    std::function<void(store::Settings&, std::vector<store::Mount>&)> change;
    bool restarts;
  } cases[] = {
      {"unrelated setting", [](auto& s, auto&) { s["bot_name"] = "Other"; }, false},
      {"effort outside the levels", [](auto& s, auto&) { s["agy_effort"] = "max"; }, false},
      {"model", [](auto& s, auto&) { s["agy_model"] = "m2"; }, true},
      {"effort", [](auto& s, auto&) { s["agy_effort"] = " high "; }, true},
      {"a mount that does not exist",
       [&](auto&, auto& m) { m.push_back(mount(folder + "/gone", false)); }, false},
      {"a usable mount", [&](auto&, auto& m) { m.push_back(mount(folder, true)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t before = starts().size();
    c.change(settings_, mounts_);
    // The number in the answer depends on whether the child was replaced, so only an answer as
    // such is asked for; the starts tell the rest.
    ASSERT_FALSE(turn(c.label).Reply.empty());
    EXPECT_EQ(starts().size() - before, c.restarts ? 1u : 0u);
  }
  EXPECT_EQ(starts().back()["argv"], Json({"--input-format", "stream-json", "--output-format",
                                           "stream-json", "--disable-slash-commands", "--effort",
                                           "high", "--model", "m2", "--add-dir", folder}));

  const std::size_t before = starts().size();
  // Enabling MCP changes the key of the configuration, so it forces a restart just like a new
  // model does.
  worker().RunTurn("with mcp", settings_, mounts_, true);
  ASSERT_EQ(starts().size() - before, 1u);
  EXPECT_TRUE(contains(starts().back()["argv"].get<std::vector<std::string>>(),
                       "--dangerously-skip-permissions"));
}

TEST_F(AgyWorkerTest, RefusedEffortIsDroppedAndThatChildIsReused) {
  fake("REJECT_FLAG", "--effort");
  settings_["agy_effort"] = "high";

  EXPECT_EQ(turn("one").Reply, reply(1));
  // The settings still ask for "high" although the running child was started without it. That
  // difference must not count as a change, or each turn would start the child anew, be refused and
  // start again.
  EXPECT_EQ(turn("two").Reply, reply(2));

  ASSERT_EQ(starts().size(), 2u);
  EXPECT_TRUE(contains(starts()[0]["argv"].get<std::vector<std::string>>(), "--effort"));
  EXPECT_FALSE(contains(starts()[1]["argv"].get<std::vector<std::string>>(), "--effort"));
}

TEST_F(AgyWorkerTest, AnEffortRefusalAfterALongWarningBannerIsStillRecognised) {
  // The refusal comes after more standard error than a failure message shows.
  fake("STDERR", std::string(400, 'w'));
  fake("REJECT_FLAG", "--effort");
  settings_["agy_effort"] = "high";

  EXPECT_EQ(turn("one").Reply, reply(1));

  // One refused start and one without the argument, so the refusal was found behind the 400 bytes
  // of banner.
  ASSERT_EQ(starts().size(), 2u);
  EXPECT_FALSE(contains(starts()[1]["argv"].get<std::vector<std::string>>(), "--effort"));
}

TEST_F(AgyWorkerTest, FailedStartsSayWhy) {
  // An empty agy_bin keeps the fake. The error texts carry spaces on purpose, since the message
  // must show them trimmed.
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> env;
    std::string agy_bin;
    std::chrono::milliseconds handshake;
    std::string want;
  } cases[] = {
      {"exits at once, silent",
       {{"EXIT_EARLY", "1"}},
       "",
       30s,
       "常驻 agy 初始化失败: 进程提前退出"},
      {"exits at once with a complaint",
       {{"EXIT_EARLY", "1"}, {"STDERR", "  config broken  "}},
       "",
       30s,
       "常驻 agy 初始化失败: config broken"},
      {"reports an error before init",
       {{"EXIT_EARLY", "1"}, {"ERROR", " not signed in "}},
       "",
       30s,
       "agy 初始化错误: not signed in"},
      {"never says init", {{"SLEEP_MS", "60000"}}, "", 1s, "常驻 agy 引擎启动超时"},
      {"no such program", {}, "/nonexistent/agy", 30s, "无法启动常驻 agy 引擎: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared before the worker, so the worker is gone before the variables are restored, and the
    // next case starts without them.
    std::list<orvi::testing::ScopedEnv> env;
    for (const auto& [name, value] : c.env) env.emplace_back("ORVI_FAKE_" + name, value);
    store::Settings settings = settings_;
    if (!c.agy_bin.empty()) settings["agy_bin"] = c.agy_bin;
    AgyWorkerOptions options = patient();
    options.handshake = c.handshake;
    AgyWorker w(options);
    try {
      w.RunTurn("go", settings, mounts_, false);
      ADD_FAILURE() << "the turn answered";
    } catch (const AgyError& e) {
      // Only the beginning is compared, because the reason after "无法启动常驻 agy 引擎: " depends on the
      // system.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.want)) << e.what();
    }
    EXPECT_FALSE(w.Status().Ready);
  }
}

TEST_F(AgyWorkerTest, HandshakeSkipsLinesThatAreNotItsOwn) {
  // None of these lines may end the handshake: text that is not JSON, an array, a result with
  // "error" in lower case and a result that is no object. During a turn the lower-case spelling
  // does count as an error, as ResultDecidesTheAnswer shows.
  fake("PRE_INIT_LINES",
       "not json\n[1,2]\n{\"event\":\"result\",\"result\":{\"status\":\"error\",\"error\":\"x\"}}\n"
       "{\"event\":\"result\",\"result\":\"ERROR\"}");
  warm();
  EXPECT_EQ(turn("one").Reply, reply(1));
}

TEST_F(AgyWorkerTest, OddLinesAreSkippedAndWrongTypesCountAsAbsent) {
  fake("TURN_LINES",
       "plain text\n[\"a\"]\n{\"event\":5}\n{\"event\":\"step_update\",\"step_update\":\"x\"}\n"
       "{\"event\":\"step_update\",\"step_update\":{\"state\":1,\"step_type\":[],"
       "\"text_delta\":{}}}\n{\"event\":\"noise\"}");
  // A result whose members are all of the wrong type: no error and no
  // response, so the answer comes from the pieces.
  fake("RESULT_LINE", R"({"event":"result","result":{"status":7,"response":["x"],"error":{}}})");
  warm();
  EXPECT_EQ(turn("one").Reply, reply(1));
}

TEST_F(AgyWorkerTest, ResultDecidesTheAnswer) {
  // An error status comes first, then the response, then the collected pieces. Text that is not
  // JSON becomes the trimmed reply without actions, and only when nothing is left does the turn
  // fail as empty.
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want_reply;
    std::string want_error;
  } cases[] = {
      {"error in lower case",
       {{"RESULT_LINE", R"({"event":"result","result":{"status":"error","error":" quota "}})"}},
       "",
       "agy 返回错误: quota"},
      {"error without a text", {{"ERROR", "  "}}, "", "agy 返回错误: 未知错误"},
      {"empty response: the pieces", {{"NO_RESPONSE", "1"}}, reply(1), ""},
      {"not JSON: the text itself",
       {{"REPLY", "  just words \n"}, {"PIECES", "1"}},
       "just words",
       ""},
      {"nothing at all", {{"REPLY", " "}, {"PIECES", "1"}}, "", "agy 返回内容为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::list<orvi::testing::ScopedEnv> env;
    for (const auto& [name, value] : c.env) env.emplace_back("ORVI_FAKE_" + name, value);
    AgyWorker w(patient());
    try {
      CommandResponse r = w.RunTurn("go", settings_, mounts_, false);
      EXPECT_EQ(r.Reply, c.want_reply);
      EXPECT_TRUE(r.Actions.empty());
      // Reached only when the turn answered, so a case that wants an error fails here; one that
      // wants an answer fails in the catch, where its wanted error is "".
      EXPECT_TRUE(c.want_error.empty());
    } catch (const AgyError& e) {
      EXPECT_EQ(std::string(e.what()), c.want_error);
      EXPECT_FALSE(w.Status().Ready);  // a failed turn leaves no child behind
    }
  }
}

// The provider is trimmed but must match in case, so "AGY" starts nothing, while a blank one
// counts as agy.
TEST_F(AgyWorkerTest, WarmupOnlyForTheAgyProvider) {
  const struct {
    const char* provider;
    bool warms;
  } cases[] = {{"claude", false}, {"AGY", false}, {" agy ", true}, {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    AgyWorker w(patient());
    store::Settings settings = settings_;
    settings["ai_provider"] = c.provider;
    w.Warmup(settings, mounts_, {});
    EXPECT_EQ(w.Status().Ready, c.warms);
  }
}

TEST_F(AgyWorkerTest, ShutdownEndsAChildWhoseLinesNobodyReads) {
  fake("FLOOD_LINES", "1000");  // far more than the line queue holds
  warm();
  const int pid = lastPid();
  // All written: the reader has filled the queue and waits for room.
  orvi::testing::WaitForFakeRecord(record_, [](const Json& r) { return r["event"] == "flood"; });

  EXPECT_TRUE(endsInTime([&] { worker().Shutdown(); }));

  EXPECT_FALSE(worker().Status().Ready);
  EXPECT_TRUE(orvi::testing::WaitProcessGone(pid));
}

TEST_F(AgyWorkerTest, ShutdownEndsEvenWhileSomethingElseHoldsTheOutput) {
  fake("HOLD_OUTPUT_MS", "60000");
  fake("HOLD_OUTPUT_DETACHED", "1");
  AgyWorkerOptions options = patient();
  // The holder keeps the write ends of the pipes open, so their end does not come when the child
  // dies. This bounds how long the stop waits for the rest of standard error.
  options.stderr_drain = 200ms;
  worker(options);
  warm();
  const int pid = lastPid();
  // Read before the stop, as the holder is not the worker's own child and the test has to end it
  // by its process id.
  const int holder = orvi::testing::FakeRecordsOf(record_, "grandchild").at(0)["child"].get<int>();

  EXPECT_TRUE(endsInTime([&] { worker().Shutdown(); }));

  EXPECT_TRUE(orvi::testing::WaitProcessGone(pid));
  EXPECT_TRUE(orvi::testing::ProcessAlive(holder));  // it did hold the pipes
  ::kill(holder, SIGKILL);
}

TEST_F(AgyWorkerTest, ShutdownCancelsAWarmupThatIsStillStarting) {
  fake("SLEEP_MS", "60000");  // the child never says init
  worker().WarmupAsync(settings_, mounts_, {});
  // Waits until the child has recorded its start; before that there is no process id to read and
  // no running child to cancel.
  orvi::testing::WaitForFakeRecord(record_, [](const Json& r) { return r["event"] == "start"; });
  const int pid = lastPid();

  EXPECT_TRUE(endsInTime([&] { worker().Shutdown(); }));

  EXPECT_FALSE(worker().Status().Ready);
  EXPECT_TRUE(orvi::testing::WaitProcessGone(pid));
}

// Uses the one worker of the process, which the fixture does not own and whose options are not
// those of patient().
TEST_F(AgyWorkerTest, ProcessWorkerWarmsResetsAndShutsDown) {
  WarmupAgy(settings_, mounts_, {});
  ASSERT_TRUE(waitFor([] { return warmNow(ResidentAgyWorker()); }));
  const int first = lastPid();

  ResetAgyConversation(settings_, mounts_, {});
  // Being warm is not enough, as the old child may still be the one that shows; the second
  // recorded start proves that the new one is there.
  ASSERT_TRUE(waitFor([&] { return warmNow(ResidentAgyWorker()) && starts().size() == 2; }));
  EXPECT_TRUE(orvi::testing::WaitProcessGone(first));
  const int second = lastPid();

  // The fixture ends only its own worker, so this one has to be stopped here, before the variables
  // and the temporary home go away.
  ShutdownAgyWorker();
  ShutdownAgyWorker();  // again: nothing to do
  EXPECT_FALSE(ResidentAgyWorker().Status().Ready);
  EXPECT_TRUE(orvi::testing::WaitProcessGone(second));
}

}  // namespace
}  // namespace orvi::ai
