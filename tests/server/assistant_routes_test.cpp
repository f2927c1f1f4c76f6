/*
 * Sends real HTTP requests to the assistant and transcription routes and checks the outcome in up
 * to three places: the JSON reply, the store and the event stream. SetUp puts a fake agy first on
 * the search path, empties the board and the memories, and subscribes to the events. A test then
 * scripts the fake tools through environment variables and settings, which have to be in place
 * before the request that uses them. Events wait in one queue per test, and reading them takes
 * them out, so a later check sees just what came after the earlier one.
 */
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/agy_worker.h"
#include "base/json.h"
#include "server_fixture.h"
#include "store/assistant_log.h"
#include "store/memories.h"
#include "store/settings.h"
#include "store/tasks.h"
#include "support/fakes.h"
#include "support/temp_home.h"

namespace orvi::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Two task creations and one memory suggestion, as the fake agy answers
// when told to.
constexpr char kTwoTasksReply[] =
    R"({"reply":"好的，两件事已拟好","actions":[)"
    R"({"type":"create_task","summary":"新建 写周报","title":"写周报","quad":"q2"},)"
    R"({"type":"create_task","summary":"新建 订机票","title":"订机票","quad":"q1"}]})";

class AssistantRoutesTest : public ServiceTest {
 protected:
  // The base fixture has to come first: the settings, the deletions and the subscription below all
  // need its store and server.
  void SetUp() override {
    ServiceTest::SetUp();
    // The fake agy is found on the search path, as the real one would be.
    const char* path = std::getenv("PATH");
    // The fake's directory goes in front, so that it wins over a real agy further along the path.
    // An unset PATH gives a null pointer, which must not be appended to a string, hence the
    // fallback directories.
    Env("PATH", orvi::testing::FakeBinDir() + ":" + (path ? path : "/usr/bin:/bin"));
    Settings({{"ai_provider", "agy"}});
    // An empty board and memory, so that what a test sees is its own.
    for (const store::Task& t : store::ListTasks(*store_, {})) store::DeleteTask(*store_, t.ID);
    for (const store::Memory& m : store::ListMemories(*store_, "")) {
      store::DeleteMemory(*store_, m.ID);
    }
    // Subscribed last, so that the queue starts with what the test itself causes.
    events_ = server_->events().Subscribe();
  }

  // The order matters: the worker stops first, and the subscription goes before the base class
  // takes down the server whose broker handed it out. The environment is released last, when
  // nothing started by the test still runs under it.
  void TearDown() override {
    ai::ShutdownAgyWorker();
    events_.reset();
    ServiceTest::TearDown();
    env_.clear();
  }

  // Writes to the store directly, not through a route. The tests rely on keys that are not given
  // keeping their values: they switch one setting at a time and still count on the provider chosen
  // in SetUp.
  void Settings(const store::Settings& values) { store::UpdateSettings(*store_, values); }

  // The change lasts until TearDown, not just until this helper returns. A child process gets its
  // environment when it starts, so call this before the request that starts the engine or the
  // tool.
  void Env(const std::string& name, const std::string& value) {
    env_.push_back(std::make_unique<orvi::testing::ScopedEnv>(name, value));
  }

  // No body and an empty body are different requests here: std::nullopt sends neither body nor
  // Content-Type, while an empty string still sends the header.
  testing::HttpReply Post(const std::string& target, const std::optional<std::string>& body,
                          const std::string& type = "application/json") {
    testing::HttpRequest request;
    request.method = "POST";
    request.target = target;
    request.body = body;
    if (body) request.headers.push_back({"Content-Type", type});
    return testing::Fetch(port(), request);
  }

  // Uses EXPECT because ASSERT cannot return from a function with a result. A wrong status is
  // therefore reported together with the reply, and the caller goes on with whatever was parsed.
  base::Json PostJSON(const std::string& target, const std::optional<std::string>& body,
                      int want = 200) {
    const testing::HttpReply reply = Post(target, body);
    EXPECT_EQ(reply.status, want) << target << ": " << reply.body;
    return base::Parse(reply.body);
  }

  std::string ErrorOf(const std::string& target, const std::optional<std::string>& body) {
    const testing::HttpReply reply = Post(target, body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    return base::Parse(reply.body).value("error", "<none>");
  }

  // The body is built as JSON and dumped, so quotes or line breaks in the message need no escaping
  // by the caller.
  base::Json Command(const std::string& message, const std::string& mode = "text") {
    base::Json body = {{"message", message}, {"inputMode", mode}};
    return PostJSON("/api/assistant/command", body.dump());
  }

  // A pending assistant message with two task creations, stored directly.
  std::int64_t StoreTwoTasks() {
    // The positions matter to the selection tests: index 0 is 写周报 and index 1 is 订机票. Applied is
    // not set below, which leaves the message pending.
    std::vector<store::Action> actions(2);
    actions[0].Type = "create_task";
    actions[0].Title = "写周报";
    actions[0].Quad = "q2";
    actions[1].Type = "create_task";
    actions[1].Title = "订机票";
    actions[1].Quad = "q1";
    return store::SaveMessageWithMeta(*store_, {.Role = "assistant",
                                                .InputMode = "text",
                                                .Content = "拟好了",
                                                .Actions = actions,
                                                .Engine = "agy"})
        .ID;
  }

  // Sorted by bytes, so that the order of the board does not matter. In UTF-8 写 starts with E5 and
  // 订 with E8, which is why expected lists name 写周报 before 订机票.
  std::vector<std::string> TaskTitles() {
    std::vector<std::string> titles;
    for (const store::Task& t : store::ListTasks(*store_, {})) titles.push_back(t.Title);
    std::sort(titles.begin(), titles.end());
    return titles;
  }

  // The events published so far, each {"event": name, ...payload}.
  std::vector<base::Json> Events() { return TakeEvents(*events_); }

  // Waits for an event that satisfies `pred`, keeping what came before.
  bool WaitForEvent(const std::function<bool(const base::Json&)>& pred,
                    std::vector<base::Json>& seen) {
    // Each Take waits at most 100 ms, so the deadline is looked at again even when nothing
    // arrives. On success the match is seen.back(), and later events stay in the queue for the
    // next call.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    SseEvent e;
    while (std::chrono::steady_clock::now() < deadline) {
      if (events_->queue().Take(std::chrono::milliseconds(100), e) != EventQueue::Next::Event) {
        continue;
      }
      base::Json j = base::Parse(*e.data);
      j["event"] = e.name;
      seen.push_back(j);
      if (pred(j)) return true;
    }
    return false;
  }

  std::unique_ptr<EventBroker::Subscription> events_;
  // Held by pointer, so that growing the vector moves the pointers and not the ScopedEnv objects.
  std::vector<std::unique_ptr<orvi::testing::ScopedEnv>> env_;
};

TEST_F(AssistantRoutesTest, CommandStoresBothMessagesReportsProgressAndAnswersFreshLists) {
  // Two normalisations in one request: the blanks around the text are trimmed before it is stored,
  // and the capital V makes the mode fall back to text, which then is also the channel of the
  // events.
  base::Json body = {{"message", "  写周报 \n"}, {"inputMode", "Voice"}};
  const base::Json answer = PostJSON("/api/assistant/command", body.dump());

  EXPECT_EQ(answer["userMessage"]["role"], "user");
  EXPECT_EQ(answer["userMessage"]["content"], "写周报");
  EXPECT_EQ(answer["userMessage"]["inputMode"], "text") << "only exactly \"voice\" is voice";
  EXPECT_EQ(answer["assistantMessage"]["content"], "agy fake reply 1");
  EXPECT_EQ(answer["assistantMessage"]["engine"], "agy");
  EXPECT_EQ(answer["assistantMessage"]["applied"], 1) << "a reply without actions";
  EXPECT_EQ(answer["applyResult"], nullptr);
  EXPECT_EQ(answer["fallback"], false);
  EXPECT_EQ(answer["warning"], "");
  for (const char* list :
       {"sectors", "projects", "tasks", "recentUpdates", "memories", "reminders"}) {
    SCOPED_TRACE(list);
    EXPECT_TRUE(answer[list].is_array());
  }
  EXPECT_TRUE(answer["stats"].is_object());
  // One message from the user and one from the assistant.
  EXPECT_THAT(store::ListMessages(*store_, 40), SizeIs(2));

  // Read after the reply has arrived, so the closing sync has to be in the queue by then.
  const std::vector<base::Json> events = Events();
  ASSERT_THAT(events, Not(IsEmpty()));
  EXPECT_EQ(events.front()["event"], "assistant_progress");
  EXPECT_EQ(events.front()["phase"], "thinking");
  EXPECT_EQ(events.front()["text"], "正在启动推理引擎…");
  bool delta = false;
  for (const base::Json& e : events) {
    if (e["event"] == "assistant_progress") {
      EXPECT_EQ(e["channel"], "text");
    }
    // Not each event has a phase, and a const JSON object must not be indexed with a missing key;
    // value() gives a default instead.
    if (e.value("phase", "") == "delta") delta = true;
  }
  EXPECT_TRUE(delta) << "the engine's steps reach the stream";
  // Guards the next line: with fewer than two events the unsigned subtraction would wrap round.
  ASSERT_GE(events.size(), 2u);
  const base::Json& done = events[events.size() - 2];
  EXPECT_EQ(done.value("phase", ""), "done");
  // The "?" default tells a missing text from one that is present and empty.
  EXPECT_EQ(done.value("text", "?"), "");
  EXPECT_EQ(events.back()["event"], "sync");
  EXPECT_EQ(events.back()["reason"], "assistant_command");
  EXPECT_EQ(events.back()["channel"], "text");
}

// Three sources meet in one prompt: the new message, the references sent with it and the
// conversation already stored. A reference to a task that does not exist is left out, without
// failing the command.
TEST_F(AssistantRoutesTest, ReferencesAndTheEarlierConversationReachTheEngine) {
  const std::string record = home_.home() + "/agy.jsonl";
  Env("ORVI_FAKE_RECORD", record);
  // Stored before the command, so that it counts as earlier conversation, and marked as applied,
  // so that it is not a pending draft.
  store::SaveMessageWithMeta(
      *store_, {.Role = "user", .InputMode = "text", .Content = "上次说到出差", .Applied = 1});
  base::Json body = {{"message", "订票"},
                     {"contextRefs",
                      {{{"kind", " NOTE "}, {"label", "行程"}, {"snippet", "下周去上海"}},
                       {{"kind", "task"}, {"id", "t_gone"}}}}};
  PostJSON("/api/assistant/command", body.dump());

  // The fake records what it was given. A single turn shows that the old conversation travels
  // inside the prompt and is not replayed as turns of its own.
  const std::vector<nlohmann::ordered_json> turns = orvi::testing::FakeRecordsOf(record, "turn");
  ASSERT_THAT(turns, SizeIs(1));
  const std::string prompt = turns[0]["content"].get<std::string>();
  EXPECT_THAT(prompt, ::testing::HasSubstr("下周去上海"));
  EXPECT_THAT(prompt, ::testing::HasSubstr("上次说到出差"));
  EXPECT_EQ(prompt.find("t_gone"), std::string::npos);
}

// The prompt shows a shortened board, but the check on the returned actions uses the full one. An
// action on a task the prompt left out is kept, while one on an unknown id is dropped.
TEST_F(AssistantRoutesTest, TheBoardReachesTheEngineAndBoundsWhatItsActionsMayChange) {
  const std::string record = home_.home() + "/agy.jsonl";
  Env("ORVI_FAKE_RECORD", record);
  const store::Task open = store::CreateTask(*store_, "manual", "", {.Title = "写周报"});
  std::vector<std::string> done;
  // Eight done tasks are more than the prompt lists: the note expected below counts 2 as left out,
  // so 6 are shown.
  for (int i = 0; i < 8; ++i) {
    const store::Task t =
        store::CreateTask(*store_, "manual", "", {.Title = "旧事" + std::to_string(i)});
    store::UpdateTask(*store_, t.ID, "manual", "", {.Status = "done"});
    done.push_back(t.ID);
  }
  // The last done task on the board, which the prompt leaves out.
  store_->Lock().db().exec("UPDATE tasks SET priority = 9 WHERE id = '" + done[0] + "'");
  // A change of a task the board shows, one of a task it leaves out, one of
  // a task it has not.
  Env("ORVI_FAKE_REPLY", R"({"reply":"好","actions":[)"
                         R"({"type":"update_task","taskId":")" +
                             open.ID +
                             R"(","status":"in_progress"},)"
                             R"({"type":"update_task","taskId":")" +
                             done[0] +
                             R"(","status":"open"},)"
                             R"({"type":"update_task","taskId":"t_gone","status":"done"}]})");
  const base::Json answer = Command("推进周报");

  const std::vector<nlohmann::ordered_json> turns = orvi::testing::FakeRecordsOf(record, "turn");
  ASSERT_THAT(turns, SizeIs(1));
  const std::string prompt = turns[0]["content"].get<std::string>();
  // The task was created without a quadrant and appears as Q2.
  EXPECT_THAT(prompt, ::testing::HasSubstr("[" + open.ID + "] (Q2 | "));
  EXPECT_EQ(prompt.find("[" + done[0] + "]"), std::string::npos);
  EXPECT_THAT(prompt, ::testing::HasSubstr("（另有 2 条历史已完成事项已自动精简以提速）"));
  const base::Json& actions = answer["assistantMessage"]["actions"];
  // Of the three proposed actions, the one for t_gone is gone. The other two keep their order, and
  // done[0] survives although its id was not in the prompt.
  ASSERT_THAT(actions, SizeIs(2));
  EXPECT_EQ(actions[0]["taskId"], open.ID);
  EXPECT_EQ(actions[1]["taskId"], done[0]);
}

// The body is checked before anything is stored or published: after all the cases there is neither
// a user message nor a progress event.
TEST_F(AssistantRoutesTest, ABadOrBlankCommandIsRefusedAndStoresNothing) {
  struct Case {
    std::optional<std::string> body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "请输入或说出指令"},
      {R"({"message": "  \u3000 \n"})", "请输入或说出指令"},
      {R"({"message": "写周报"} {})", "JSON 格式无效"},
      {R"({"message": 5})", "JSON 格式无效"},
      {R"(["写周报"])", "JSON 格式无效"},
      {R"({"message": "写周报", "contextRefs": {"kind": "task"}})", "JSON 格式无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.value_or("(no body)"));
    EXPECT_EQ(ErrorOf("/api/assistant/command", c.body), c.error);
  }
  EXPECT_THAT(store::ListMessages(*store_, 40), IsEmpty());
  EXPECT_THAT(Events(), IsEmpty());
}

// Follows one draft through its life: pending, applied in part, refused a second time, undone, and
// then refused again for undo.
TEST_F(AssistantRoutesTest, ApplyAndUndoChangeTheBoard) {
  Env("ORVI_FAKE_REPLY", kTwoTasksReply);
  const base::Json answer = Command("帮我安排这周");
  ASSERT_EQ(answer["assistantMessage"]["applied"], 0) << "a reply with actions waits";
  EXPECT_EQ(answer["applyResult"], nullptr);
  const std::string id = std::to_string(answer["assistantMessage"]["id"].get<std::int64_t>());
  EXPECT_THAT(TaskTitles(), IsEmpty());

  // Index 1 is 订机票. Named twice, it still runs once, so the count and the results are both 1.
  const base::Json applied =
      PostJSON("/api/assistant/messages/" + id + "/apply", R"({"selectedIndices": [1, 1]})");
  EXPECT_EQ(applied["appliedCount"], 1);
  EXPECT_THAT(applied["results"], SizeIs(1));
  EXPECT_THAT(TaskTitles(), ElementsAre("订机票"));
  for (const char* list : {"sectors", "projects", "tasks", "recentUpdates", "messages", "memories",
                           "reviews", "reminders"}) {
    SCOPED_TRACE(list);
    EXPECT_TRUE(applied[list].is_array());
  }
  EXPECT_EQ(applied["tasks"].size(), 1u);
  // Action 0 was never run, yet the message as a whole counts as applied, so the rest cannot be
  // fetched later.
  EXPECT_EQ(ErrorOf("/api/assistant/messages/" + id + "/apply", std::nullopt),
            "该指令已经执行过了");

  // Undo takes back what apply created, so the board is as empty as before.
  const base::Json undone = PostJSON("/api/assistant/messages/" + id + "/undo", std::nullopt);
  EXPECT_EQ(undone["undone"], true);
  EXPECT_THAT(undone["tasks"], IsEmpty());
  EXPECT_THAT(TaskTitles(), IsEmpty());
  EXPECT_EQ(ErrorOf("/api/assistant/messages/" + id + "/undo", std::nullopt), "该操作不可撤销");
  EXPECT_EQ(ErrorOf("/api/assistant/messages/x1/undo", std::nullopt), "无效的消息 ID");
}

// No body, a blank body and an empty list all mean every action. A list that is given has to be
// valid as a whole: [0, 2] is refused because of the 2, and action 0 is not run either.
TEST_F(AssistantRoutesTest, ApplyBodiesChooseTheActions) {
  struct Case {
    std::optional<std::string> body;
    int status;
    std::string error;  // when refused
    std::vector<std::string> tasks;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 200, "", {"写周报", "订机票"}},
      {"  \n", 200, "", {"写周报", "订机票"}},
      {R"({"selectedIndices": []})", 200, "", {"写周报", "订机票"}},
      {R"({"SelectedIndices": [0]})", 200, "", {"写周报"}},
      {"all please", 400, "JSON 格式无效", {}},
      {R"({"selectedIndices": [0.5]})", 400, "JSON 格式无效", {}},
      {R"({"selectedIndices": "0"})", 400, "JSON 格式无效", {}},
      {R"({"selectedIndices": [0, 2]})", 400, "操作索引无效", {}},
      {R"({"selectedIndices": [-1]})", 400, "操作索引无效", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.value_or("(no body)"));
    // A clean board and a fresh message for each case, since an accepted case creates tasks and
    // uses up its message.
    for (const store::Task& t : store::ListTasks(*store_, {})) store::DeleteTask(*store_, t.ID);
    const std::string target =
        "/api/assistant/messages/" + std::to_string(StoreTwoTasks()) + "/apply";
    const testing::HttpReply reply = Post(target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(base::Parse(reply.body)["error"], c.error);
      // Asking for one message gives the newest, which is the one just stored for this case.
      EXPECT_EQ(store::ListMessages(*store_, 1).back().Applied, 0) << "the message stays pending";
    }
    EXPECT_EQ(TaskTitles(), c.tasks);
  }
  // An id has to be digits throughout and fit 64 signed bits: twenty nines are more than
  // 9223372036854775807. The well-formed 4242 gets a different error, as it merely names no stored
  // message.
  EXPECT_EQ(ErrorOf("/api/assistant/messages/12x/apply", std::nullopt), "无效的消息 ID");
  EXPECT_EQ(ErrorOf("/api/assistant/messages/99999999999999999999/apply", std::nullopt),
            "无效的消息 ID");
  EXPECT_EQ(ErrorOf("/api/assistant/messages/4242/apply", R"({"selectedIndices": [0]})"),
            "消息记录不存在");
  EXPECT_THAT(Events(), IsEmpty()) << "apply publishes nothing";
}

TEST_F(AssistantRoutesTest, AutoApplyAppliesAnEngineReplyButNeverTheLocalRules) {
  Settings({{"auto_apply_ai", "true"}});
  Env("ORVI_FAKE_REPLY", kTwoTasksReply);
  const base::Json answer = Command("帮我安排这周");
  // Both actions run within the command itself, without a request to apply, and the result can
  // still be undone.
  EXPECT_EQ(answer["applyResult"]["appliedCount"], 2);
  EXPECT_EQ(answer["assistantMessage"]["applied"], 1);
  EXPECT_EQ(answer["assistantMessage"]["canUndo"], true);
  EXPECT_EQ(answer["tasks"].size(), 2u);
  EXPECT_THAT(TaskTitles(), ElementsAre("写周报", "订机票"));

  // No back end works: the local rules answer, and their draft waits.
  Settings({{"agy_bin", home_.home() + "/no-such-agy"}});
  // A running worker was started from the old binary. Stopping it makes the next command start one
  // from the new path, where there is none.
  ai::ShutdownAgyWorker();
  const base::Json local = Command("新增写周报的附件");
  EXPECT_EQ(local["fallback"], true);
  EXPECT_NE(local["warning"], "");
  EXPECT_EQ(local["assistantMessage"]["engine"], "local_fallback");
  ASSERT_THAT(local["assistantMessage"]["actions"], Not(IsEmpty()));
  EXPECT_EQ(local["assistantMessage"]["applied"], 0);
  EXPECT_EQ(local["applyResult"], nullptr);
  // Still the two tasks from the first command: the local draft created nothing, though
  // auto_apply_ai is on.
  EXPECT_THAT(TaskTitles(), SizeIs(2));
}

// Sets up a fixed overlap of two requests: the command is held at the gate while the new topic is
// stored, and only then may the engine finish. The reply belongs to the old topic and has to be
// marked so.
TEST_F(AssistantRoutesTest, ANewTopicDuringACommandMarksItsReplyStale) {
  // The engine's answer waits halfway until the gate file is there.
  const std::string gate = home_.root() + "/gate";
  Env("ORVI_FAKE_GATE", gate);
  // Runs on a thread of its own, since the request blocks until the gate opens.
  std::future<base::Json> running =
      std::async(std::launch::async, [&] { return Command("写周报"); });
  // The thinking event proves that the command is under way. Without this wait the new topic could
  // get in first, and the reply would not be stale.
  std::vector<base::Json> seen;
  ASSERT_TRUE(
      WaitForEvent([](const base::Json& e) { return e.value("phase", "") == "thinking"; }, seen));

  // The new topic waits for the running turn before it resets the engine;
  // its marker is stored before that.
  std::future<base::Json> new_topic = std::async(
      std::launch::async, [&] { return PostJSON("/api/assistant/new-topic", "ignored"); });
  // Looks into the store, because the new-topic request does not answer while the turn is running.
  const auto marked = [&] {
    for (const store::AssistantMessage& m : store::ListMessages(*store_, 40)) {
      if (m.InputMode == "topic_break") return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!marked() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ofstream(gate).put('\n');  // also on failure, so that nothing waits for ever
  ASSERT_TRUE(marked());
  const base::Json topic = new_topic.get();
  const base::Json answer = running.get();
  EXPECT_EQ(answer["assistantMessage"]["inputMode"], "stale_topic");
  EXPECT_TRUE(topic.contains("engine"));

  // Two new topics in a row leave one marker.
  PostJSON("/api/assistant/new-topic", std::nullopt);
  PostJSON("/api/assistant/new-topic", std::nullopt);
  std::vector<std::string> modes;
  for (const store::AssistantMessage& m : store::ListMessages(*store_, 40)) {
    modes.push_back(m.InputMode);
  }
  // The first entry is the user's message, followed by the marker and the late reply. Of the two
  // later requests, the first adds a marker after stale_topic; the second finds a marker at the
  // end and adds none.
  EXPECT_THAT(modes, ElementsAre("text", "topic_break", "stale_topic", "topic_break"));
  const store::AssistantMessage marker = store::ListMessages(*store_, 40)[1];
  EXPECT_EQ(marker.Content, "已开启新话题");
  EXPECT_EQ(marker.Engine, "topic_break");
  EXPECT_EQ(marker.Role, "assistant");

  // Earlier events may still be in the queue, so the wait passes over them until the reason
  // matches.
  ASSERT_TRUE(
      WaitForEvent([](const base::Json& e) { return e.value("reason", "") == "new_topic"; }, seen));
  EXPECT_EQ(seen.back()["channel"], "web");
}

// Suggestions are saved by position, and each position once: a repeated save is refused and does
// not add a second memory.
TEST_F(AssistantRoutesTest, SaveSuggestionKeepsEachSuggestionOnce) {
  std::vector<store::MemorySuggestion> suggestions(2);
  suggestions[0] = {.Category = "preference", .Title = "早起", .Content = "每天六点起"};
  suggestions[1] = {.Category = "people", .Title = "王总", .Content = "喜欢简报"};
  const std::string id =
      std::to_string(store::SaveMessageWithMeta(*store_, {.Role = "assistant",
                                                          .InputMode = "text",
                                                          .Content = "好",
                                                          .MemorySuggestions = suggestions,
                                                          .Applied = 1,
                                                          .Engine = "agy"})
                         .ID);
  const std::string target = "/api/assistant/messages/" + id + "/save-suggestion";

  // Without a body the first suggestion is saved. The status is 201, as a memory is created.
  const base::Json saved = PostJSON(target, std::nullopt, 201);
  EXPECT_EQ(saved["memory"]["title"], "早起");
  EXPECT_EQ(saved["memories"].size(), 1u);
  EXPECT_TRUE(saved["messages"].is_array());
  EXPECT_TRUE(saved["stats"].is_object());
  const std::vector<base::Json> events = Events();
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_EQ(events[0]["reason"], "memory_saved");
  EXPECT_EQ(events[0]["channel"], "ai_distill");
  EXPECT_EQ(events[0]["summary"], "早起");

  // Index 1 is still free after 0 has been saved, so suggestions are tracked one by one and not
  // per message.
  EXPECT_EQ(PostJSON(target, R"({"index": 1})", 201)["memory"]["title"], "王总");
  EXPECT_EQ(ErrorOf(target, R"({"index": 0})"), "该条建议已存入记忆库");
  EXPECT_EQ(ErrorOf(target, R"({"index": 7})"), "记忆建议索引无效");
  EXPECT_EQ(ErrorOf(target, R"({"index": "0"})"), "JSON 格式无效");
  EXPECT_EQ(ErrorOf("/api/assistant/messages/-/save-suggestion", std::nullopt), "无效的消息 ID");
  // The refusals between the two saves have added nothing.
  EXPECT_EQ(store::ListMemories(*store_, "").size(), 2u);
}

// Unlike a command, a brief stores one message, with no user message before it, and publishes no
// events.
TEST_F(AssistantRoutesTest, BriefIsStoredAsABriefMessage) {
  const base::Json answer = PostJSON("/api/assistant/brief", std::nullopt);
  EXPECT_EQ(answer["assistantMessage"]["inputMode"], "brief");
  EXPECT_EQ(answer["assistantMessage"]["engine"], "agy");
  EXPECT_EQ(answer["assistantMessage"]["applied"], 1);
  EXPECT_EQ(answer["fallback"], false);
  EXPECT_EQ(answer["warning"], "");
  EXPECT_THAT(store::ListMessages(*store_, 40), SizeIs(1));
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(AssistantRoutesTest, TranscribeCutsALongRecordingAndStoresNothing) {
  // The {file} in the command stands for the recording; the fake answers with what it finds there.
  Settings({{"asr_mode", "cli"}, {"asr_cli_cmd", orvi::testing::FakeTool("fake-asr") + " {file}"}});
  testing::HttpReply reply = Post("/api/transcribe", "hello", "audio/wav");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(base::Parse(reply.body), (base::Json{{"text", "听到：hello"}, {"engine", "asr_cli"}}));

  // Only the size comes back: 15 MiB of text through the command and JSON
  // would cost a loaded machine more than the reply may take.
  Env("ORVI_FAKE_ASR_SIZE_ONLY", "1");
  const std::size_t limit = std::size_t{15} << 20;
  // The recording is 1000 bytes over the limit of 15728640 and is still accepted. The size the
  // tool reports is exactly the limit, so the excess was cut off before the tool ran.
  reply = Post("/api/transcribe", std::string(limit + 1000, 'a'), "audio/wav");
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
  EXPECT_EQ(base::Parse(reply.body)["text"], "听到：" + std::to_string(limit) + " bytes");

  // A command of blanks counts as no command: the request is refused with an error text.
  Settings({{"asr_cli_cmd", " "}});
  reply = Post("/api/transcribe", "hello", "audio/wav");
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(base::Parse(reply.body).value("error", ""), "");
  EXPECT_THAT(store::ListMessages(*store_, 40), IsEmpty());
  EXPECT_THAT(Events(), IsEmpty());
}

}  // namespace
}  // namespace orvi::server
