/*
 * Sends requests to the project, task and review routes over loopback HTTP and checks the answers,
 * the stored rows and the events. The fixture clears tasks, projects and reviews, then subscribes,
 * and each call to Events() drains what has been published since. Successful project and review
 * changes are expected to publish one sync event, while creating or updating a task is expected to
 * publish none. Review tests fix the clock before adding rows, because the stamps on those rows
 * decide what falls into a review's window.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time.h"
#include "fakes/fake_chat_server.h"
#include "server_fixture.h"
#include "store/projects.h"
#include "store/review_periods.h"
#include "store/reviews.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/tasks.h"

namespace orvi::server {
namespace {

constexpr char kInvalidJSONText[] = "JSON 格式无效";

// Adds to ServiceTest an empty board, an event subscription and helpers that write to the store
// directly, so a test can prepare state without using the routes it checks. Settings are not reset
// here.
class TaskRoutesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // An empty board, so that what a test sees is its own.
    for (const store::Task& t : store::ListTasks(*store_, {})) store::DeleteTask(*store_, t.ID);
    // Deleting a project leaves its tasks in place and the reverse holds no promise either, so
    // each kind is cleared by its own loop. "all" lists projects whatever their status.
    for (const store::Project& p : store::ListProjects(*store_, "all")) {
      store::DeleteProject(*store_, p.ID);
    }
    for (const store::PeriodicReview& r : store::ListReviews(*store_, "all")) {
      store::DeleteReview(*store_, r.ID);
    }
    events_ = server_->events().Subscribe();
  }
  void TearDown() override {
    events_.reset();
    // The clock and zone overrides live outside the fixture, so they would carry over into the
    // next test in the same process. They are cleared after every test, whether or not it called
    // FixClock.
    base::SetNowForTest(std::nullopt);
    base::SetZoneForTest(std::nullopt);
    ServiceTest::TearDown();
  }

  // Pass nullopt for a request without a body. An empty string is a case of its own: creating a
  // project or task with it is refused for the missing name or title, while changing a task with
  // it is refused as invalid JSON.
  testing::HttpReply Send(const std::string& method, const std::string& target,
                          const std::optional<std::string>& body) {
    testing::HttpRequest request;
    request.method = method;
    request.target = target;
    request.body = body;
    if (body) request.headers.push_back({"Content-Type", "application/json"});
    return testing::Fetch(port(), request);
  }
  // The routes that create something answer 201, so those calls pass it as want. A different
  // status is reported and the body is returned all the same.
  base::Json SendJSON(const std::string& method, const std::string& target,
                      const std::optional<std::string>& body, int want = 200) {
    const testing::HttpReply reply = Send(method, target, body);
    EXPECT_EQ(reply.status, want) << method << " " << target << ": " << reply.body;
    return base::Parse(reply.body);
  }
  // The error text of a refused request, after checking its status.
  std::string ErrorOf(const std::string& method, const std::string& target,
                      const std::optional<std::string>& body, int want = 400) {
    const testing::HttpReply reply = Send(method, target, body);
    EXPECT_EQ(reply.status, want) << method << " " << target << ": " << reply.body;
    return base::Parse(reply.body).value("error", "<none>");
  }

  // The status is handed on empty unless given, which leaves it to the store. A task made this way
  // counts as open in the review metrics.
  store::Task AddTask(const std::string& title, const std::string& quad = "q2",
                      const std::string& status = "") {
    store::Task t;
    t.Title = title;
    t.Quad = quad;
    t.Status = status;
    return store::CreateTask(*store_, "manual", "", t);
  }
  store::Project AddProject(const std::string& name, const std::string& status = "") {
    store::Project p;
    p.Name = name;
    p.Status = status;
    return store::CreateProject(*store_, p);
  }
  // Sets stamps the operations never write, with the task's id bound.
  void Exec(const std::string& sql, const std::string& id) {
    // The handle is declared before the statement and so outlives it: the statement is finalized
    // before the connection is given back. The SQL needs a placeholder for the id, or the bind
    // throws.
    auto conn = store_->Lock();
    SQLite::Statement statement(conn.db(), sql);
    statement.bind(1, id);
    statement.exec();
  }

  // Fixes the clock and a UTC calendar, so that periods and stamps are known.
  static void FixClock(const char* at) {
    // With offset zero a calendar day runs from midnight to midnight UTC, so the dates written in
    // the tests are also the period keys.
    base::SetZoneForTest(base::Zone::Fixed(0));
    base::SetNowForTest(base::ParseRFC3339(at));
  }

  // Each call empties the queue. That is why a test can check one event, send refused requests and
  // then expect nothing more.
  std::vector<base::Json> Events() { return TakeEvents(*events_); }
  // The one "sync" event published so far.
  void ExpectOneSync(const std::string& reason, const std::string& channel,
                     const std::string& summary) {
    const std::vector<base::Json> events = Events();
    // A fatal assertion leaves just this helper, not the test that called it. Its job is to keep
    // the lines below from indexing an empty list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("event"), "sync");
    EXPECT_EQ(events[0].at("reason"), reason);
    EXPECT_EQ(events[0].at("channel"), channel);
    EXPECT_EQ(events[0].at("summary"), summary);
  }

  // The order is part of the check: expected lists such as task, stats, projects are not
  // alphabetical, so they follow the order in which the answer holds its members. Moving a member
  // in a route's answer breaks these comparisons.
  static std::vector<std::string> Keys(const base::Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
  }

 private:
  std::unique_ptr<EventBroker::Subscription> events_;
};

// ---- Projects ---------------------------------------------------------------

TEST_F(TaskRoutesTest, CreatingAProjectIgnoresTheSentIdAndPublishesSync) {
  const base::Json answer = SendJSON(
      "POST", "/api/projects",
      R"({"id":"p_mine","name":"年度计划","slug":"plan","status":"paused","color":"#112233",)"
      R"("goal":"上线","totalTasks":9})",
      201);
  EXPECT_EQ(Keys(answer), (std::vector<std::string>{"project", "projects", "sectors", "stats"}));
  const base::Json& project = answer.at("project");
  EXPECT_NE(project.at("id"), "p_mine");
  EXPECT_FALSE(project.at("id").get<std::string>().empty());
  EXPECT_EQ(project.at("name"), "年度计划");
  EXPECT_EQ(project.at("slug"), "plan");
  EXPECT_EQ(project.at("status"), "paused");
  EXPECT_EQ(project.at("goal"), "上线");
  // The totalTasks of 9 in the request is not taken over. The count is that of the project's own
  // tasks, and it has none yet.
  EXPECT_EQ(project.at("totalTasks"), 0);
  ASSERT_EQ(answer.at("projects").size(), 1u);
  EXPECT_FALSE(store::GetProject(*store_, "p_mine"));
  ExpectOneSync("project_created", "manual", "年度计划");

  // The list filters by status; an unknown status lists them all.
  EXPECT_EQ(SendJSON("GET", "/api/projects?status=active", std::nullopt).at("projects").size(), 0u);
  EXPECT_EQ(SendJSON("GET", "/api/projects?status=paused", std::nullopt).at("projects").size(), 1u);
  EXPECT_EQ(SendJSON("GET", "/api/projects", std::nullopt).at("projects").size(), 1u);
}

TEST_F(TaskRoutesTest, ARefusedProjectAnswers400AndPublishesNothing) {
  AddProject("已有");
  Events();
  // An empty body is read as an object without a name and gets the name error, while an array,
  // broken text or a numeric name is refused as invalid JSON.
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"name":"  "})", "项目名称不能为空"},
      {"", "项目名称不能为空"},
      {R"({"name":5})", kInvalidJSONText},
      {R"(["x"])", kInvalidJSONText},
      {"{name", kInvalidJSONText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ErrorOf("POST", "/api/projects", std::string(c.body)), c.error);
  }
  EXPECT_EQ(store::ListProjects(*store_, "all").size(), 1u);
  EXPECT_TRUE(Events().empty());
}

TEST_F(TaskRoutesTest, UpdatingAProjectChangesOnlyTheSentFields) {
  const store::Project p = AddProject("旧名");
  // Gives the project one task, so that the tasks member of the answer has something to show.
  store::Task t;
  t.Title = "属于项目";
  t.ProjectID = p.ID;
  store::CreateTask(*store_, "manual", "", t);
  Events();

  // The null goal is accepted instead of being refused as a wrong type, and the status, which is
  // not sent, has to stay as it was.
  const base::Json answer =
      SendJSON("PATCH", "/api/projects/" + p.ID, R"({"name":"新名","goal":null})");
  EXPECT_EQ(Keys(answer),
            (std::vector<std::string>{"project", "projects", "sectors", "tasks", "stats"}));
  EXPECT_EQ(answer.at("project").at("name"), "新名");
  EXPECT_EQ(answer.at("project").at("status"), p.Status);
  EXPECT_EQ(answer.at("tasks").size(), 1u);
  EXPECT_EQ(store::GetProject(*store_, p.ID)->Name, "新名");
  ExpectOneSync("project_updated", "manual", "新名");

  EXPECT_EQ(ErrorOf("PATCH", "/api/projects/p_none", R"({"name":"x"})", 404), "项目不存在: p_none");
  EXPECT_EQ(ErrorOf("PATCH", "/api/projects/" + p.ID, R"({"name":1})"), kInvalidJSONText);
  // The update's own event was drained above, so an empty queue here means that neither the
  // unknown project nor the wrong type published anything.
  EXPECT_TRUE(Events().empty());
}

TEST_F(TaskRoutesTest, DeletingAProjectKeepsItsTasks) {
  const store::Project p = AddProject("要删的");
  store::Task t;
  t.Title = "留下";
  t.ProjectID = p.ID;
  const store::Task task = store::CreateTask(*store_, "manual", "", t);
  Events();

  const base::Json answer = SendJSON("DELETE", "/api/projects/" + p.ID, std::nullopt);
  EXPECT_EQ(Keys(answer), (std::vector<std::string>{"deleted", "projects", "tasks", "stats"}));
  EXPECT_EQ(answer.at("deleted"), true);
  EXPECT_TRUE(answer.at("projects").empty());
  // The task outlives its project and its link is cleared to an empty string, so it does not point
  // at an id that no longer exists.
  EXPECT_EQ(store::GetTask(*store_, task.ID)->ProjectID, "");
  ExpectOneSync("project_deleted", "manual", "");

  EXPECT_EQ(ErrorOf("DELETE", "/api/projects/" + p.ID, std::nullopt, 404), "项目不存在");
  EXPECT_TRUE(Events().empty());
}

// ---- Tasks ------------------------------------------------------------------

TEST_F(TaskRoutesTest, CreatingATaskKeepsASentIdAndPublishesNothing) {
  const store::Project p = AddProject("家务", "active");
  Events();
  // The projectId sent here is the project's name, and the answer must hold its real id instead.
  // The title is trimmed, and the negative priority does not get the request refused.
  const base::Json answer = SendJSON(
      "POST", "/api/tasks",
      R"({"id":"t_mine","title":" 洗车 ","quad":"q1","projectId":"家务","doneItems":["约时间"],)"
      R"("source":"voice","priority":-5})",
      201);
  EXPECT_EQ(Keys(answer), (std::vector<std::string>{"task", "stats", "projects"}));
  const base::Json& task = answer.at("task");
  EXPECT_EQ(task.at("id"), "t_mine");
  EXPECT_EQ(task.at("title"), "洗车");
  EXPECT_EQ(task.at("quad"), "q1");
  EXPECT_EQ(task.at("projectId"), p.ID);
  EXPECT_EQ(task.at("doneItems"), (base::Json{"约时间"}));
  EXPECT_EQ(answer.at("projects").at(0).at("totalTasks"), 1);
  const std::optional<store::Task> stored = store::GetTask(*store_, "t_mine");
  ASSERT_TRUE(stored);
  ASSERT_FALSE(stored->Updates.empty());
  // Updates run from newest to oldest, so the last one is the entry logged when the task was
  // created. It carries the source from the request.
  EXPECT_EQ(stored->Updates.back().Source, "voice");

  // Without an id the store makes one.
  const base::Json made = SendJSON("POST", "/api/tasks", R"({"title":"另一件"})", 201);
  EXPECT_NE(made.at("task").at("id"), "");
  EXPECT_TRUE(Events().empty());
}

TEST_F(TaskRoutesTest, ARefusedTaskAnswers400) {
  const store::Task existing = AddTask("已有");
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"title":"  "})", "事项标题不能为空"},
      {"", "事项标题不能为空"},
      {R"({"title":"x","projectId":"没有这个"})", "项目不存在: 没有这个"},
      {R"({"title":"x","doneItems":"a"})", kInvalidJSONText},
      {R"({"title":"x","source":3})", kInvalidJSONText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ErrorOf("POST", "/api/tasks", c.body), c.error);
  }
  // A duplicate id is the store's refusal.
  const testing::HttpReply dup =
      Send("POST", "/api/tasks", R"({"id":")" + existing.ID + R"(","title":"重复"})");
  EXPECT_EQ(dup.status, 400) << dup.body;
  // Only the task from the setup is left, so none of the refused bodies stored a row.
  EXPECT_EQ(store::ListTasks(*store_, {}).size(), 1u);
}

TEST_F(TaskRoutesTest, ListingTasksAppliesTheFilters) {
  const store::Task urgent = AddTask("紧急的报告", "q1");
  AddTask("以后再说", "q3");
  const auto ids = [](const base::Json& answer) {
    std::vector<std::string> out;
    for (const base::Json& t : answer.at("tasks")) out.push_back(t.at("id"));
    return out;
  };
  const base::Json all = SendJSON("GET", "/api/tasks", std::nullopt);
  EXPECT_EQ(Keys(all), (std::vector<std::string>{"tasks", "stats"}));
  EXPECT_EQ(all.at("tasks").size(), 2u);
  EXPECT_EQ(ids(SendJSON("GET", "/api/tasks?quad=q1", std::nullopt)),
            std::vector<std::string>{urgent.ID});
  // The query is the percent-encoded UTF-8 of 报告, which occurs in the first title and not in the
  // second.
  EXPECT_EQ(ids(SendJSON("GET", "/api/tasks?q=%E6%8A%A5%E5%91%8A", std::nullopt)),
            std::vector<std::string>{urgent.ID});
  // Filtering by an unknown project gives an empty list with status 200, not an error.
  EXPECT_TRUE(ids(SendJSON("GET", "/api/tasks?project=p_none", std::nullopt)).empty());
}

TEST_F(TaskRoutesTest, ReadingOrDeletingAMissingTaskAnswers404) {
  const store::Task t = AddTask("看一看");
  store::AddTaskUpdate(*store_, t.ID, {.Content = "有进展", .Source = "manual"});
  const base::Json got = SendJSON("GET", "/api/tasks/" + t.ID, std::nullopt);
  EXPECT_EQ(Keys(got), std::vector<std::string>{"task"});
  // Creating a task logs one entry of its own, and the progress added above is the second.
  EXPECT_EQ(got.at("task").at("updates").size(), 2u);

  const base::Json deleted = SendJSON("DELETE", "/api/tasks/" + t.ID, std::nullopt);
  EXPECT_EQ(Keys(deleted), (std::vector<std::string>{"deleted", "stats", "projects"}));
  EXPECT_EQ(deleted.at("deleted"), true);
  EXPECT_FALSE(store::GetTask(*store_, t.ID));

  EXPECT_EQ(ErrorOf("GET", "/api/tasks/" + t.ID, std::nullopt, 404), "事项不存在");
  EXPECT_EQ(ErrorOf("DELETE", "/api/tasks/" + t.ID, std::nullopt, 404), "事项不存在");
  // A change of a missing task is refused input, not a missing page.
  EXPECT_EQ(ErrorOf("PATCH", "/api/tasks/" + t.ID, R"({"title":"x"})"), "事项不存在: " + t.ID);
  EXPECT_EQ(ErrorOf("POST", "/api/tasks/" + t.ID + "/updates", R"({"content":"x"})"),
            "事项不存在: " + t.ID);
}

TEST_F(TaskRoutesTest, UpdatingATaskTouchesTheDoneItemsOnlyWhenSent) {
  store::Task t;
  t.Title = "写周报";
  t.DoneItems = {"提纲", "初稿"};
  const std::string id = store::CreateTask(*store_, "manual", "", t).ID;
  const std::string target = "/api/tasks/" + id;
  Events();

  const base::Json answer = SendJSON("PATCH", target, R"({"title":"写月报"})");
  EXPECT_EQ(Keys(answer), (std::vector<std::string>{"task", "stats", "projects"}));
  EXPECT_EQ(answer.at("task").at("title"), "写月报");
  EXPECT_EQ(answer.at("task").at("doneItems"), (base::Json{"提纲", "初稿"}));

  // The three ways to touch the list differ: addDoneItem appends, so two items become three;
  // doneItems replaces them all; and an explicit null empties the list, whereas leaving the member
  // out, as in the first change, keeps it.
  SendJSON("PATCH", target, R"({"addDoneItem":"定稿"})");
  EXPECT_EQ(store::GetTask(*store_, id)->DoneItems,
            (std::vector<std::string>{"提纲", "初稿", "定稿"}));
  SendJSON("PATCH", target, R"({"doneItems":["只剩这个"]})");
  EXPECT_EQ(store::GetTask(*store_, id)->DoneItems, std::vector<std::string>{"只剩这个"});
  SendJSON("PATCH", target, R"({"doneItems":null})");
  EXPECT_TRUE(store::GetTask(*store_, id)->DoneItems.empty());
  EXPECT_TRUE(Events().empty());
}

TEST_F(TaskRoutesTest, AChangeIsLoggedUnderTheSentTextSourceElseManual) {
  const std::string id = AddTask("换状态").ID;
  // Each case moves the task to a status it does not have yet, so each one logs a status change. A
  // source that is not text does not refuse the change; the entry is logged as manual.
  const struct {
    const char* body;
    const char* source;
  } cases[] = {
      {R"({"status":"in_progress","source":"voice"})", "voice"},
      {R"({"status":"blocked","source":5})", "manual"},
      {R"({"status":"open"})", "manual"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    SendJSON("PATCH", "/api/tasks/" + id, std::string(c.body));
    const store::Task task = *store::GetTask(*store_, id);
    ASSERT_FALSE(task.Updates.empty());
    // The first update is the newest, so this looks at the entry the request just made and not at
    // those of earlier cases.
    EXPECT_EQ(task.Updates.front().UpdateType, "status_change");
    EXPECT_EQ(task.Updates.front().Source, c.source);
  }
}

TEST_F(TaskRoutesTest, ATaskChangeThatIsNoObjectOrOfTheWrongTypeIsRefused) {
  const std::string id = AddTask("不动").ID;
  // Unlike creating a task, where an empty body reads as an object without members, a change needs
  // a real object. Empty, blank and null bodies are therefore refused together with the array and
  // the broken text.
  for (const char* body : {"", "  ", "null", "[1]", "{title"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(ErrorOf("PATCH", "/api/tasks/" + id, std::string(body)), kInvalidJSONText);
  }
  // A member of the wrong type is the decoder's own refusal.
  const std::string wrong = ErrorOf("PATCH", "/api/tasks/" + id, R"({"title":5})");
  EXPECT_FALSE(wrong.empty());
  EXPECT_EQ(store::GetTask(*store_, id)->Title, "不动");
}

TEST_F(TaskRoutesTest, AddingAProgressEntryAnswersTheTaskAndTheNewestUpdates) {
  const std::string id = AddTask("装修").ID;
  const std::string target = "/api/tasks/" + id + "/updates";
  const base::Json answer = SendJSON(
      "POST", target,
      R"({"content":"瓷砖已选","source":"voice","rawInput":"瓷砖选好了","nextStatus":"in_progress"})",
      201);
  EXPECT_EQ(Keys(answer), (std::vector<std::string>{"task", "stats", "recentUpdates"}));
  EXPECT_EQ(answer.at("task").at("status"), "in_progress");
  // The newest entry comes first, so the progress just added is at index 0 even though the same
  // request also changed the status.
  EXPECT_EQ(answer.at("recentUpdates").at(0).at("content"), "瓷砖已选");
  EXPECT_EQ(answer.at("recentUpdates").at(0).at("source"), "voice");

  // With markAsDoneItem the content is logged as progress and also appended to the task's done
  // items.
  SendJSON("POST", target, R"({"content":"水电完工","markAsDoneItem":true})", 201);
  EXPECT_EQ(store::GetTask(*store_, id)->DoneItems, std::vector<std::string>{"水电完工"});

  EXPECT_EQ(ErrorOf("POST", target, R"({"content":"  "})"), "进展内容不能为空");
  EXPECT_EQ(ErrorOf("POST", target, R"({"content":"x","markAsDoneItem":"yes"})"), kInvalidJSONText);
}

TEST_F(TaskRoutesTest, TheUpdateListLimitFallsBackTo60) {
  const std::string id = AddTask("很多进展").ID;
  // With the entry from creating the task this makes 66, more than the default of 60, so a
  // fallback can be told apart from a list that simply ran out.
  for (int i = 0; i < 65; ++i) {
    store::AddTaskUpdate(*store_, id,
                         {.Content = "第 " + std::to_string(i) + " 条", .Source = "manual"});
  }
  // A limit that is not a number, not positive or too large gives the default. 301 is not cut down
  // to an upper bound: that would return all 66 entries, not 60. The last value does not fit in 32
  // bits and must not wrap round to something usable.
  const struct {
    const char* query;
    std::size_t count;
  } cases[] = {
      {"", 60},        {"?limit=abc", 60}, {"?limit=0", 60},           {"?limit=-3", 60},
      {"?limit=5", 5}, {"?limit=301", 60}, {"?limit=99999999999", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const base::Json answer = SendJSON("GET", std::string("/api/updates") + c.query, std::nullopt);
    EXPECT_EQ(Keys(answer), std::vector<std::string>{"updates"});
    EXPECT_EQ(answer.at("updates").size(), c.count);
  }
  // The loop counted from 0 to 64, so the newest entry is number 64 and it heads the list.
  EXPECT_EQ(SendJSON("GET", "/api/updates?limit=5", std::nullopt).at("updates").at(0).at("content"),
            "第 64 条");
}

// ---- Reviews ----------------------------------------------------------------

TEST_F(TaskRoutesTest, SavingAReviewStoresTheBoardMetricsOfItsWindow) {
  // Has to come before the rows: the completion and update stamps are taken from this clock and
  // must fall on 2026-03-10 to be counted.
  FixClock("2026-03-10T12:00:00Z");
  AddProject("进行中", "active");
  AddProject("暂停的", "paused");
  AddTask("今天完成", "q1", "done");                    // done in the window, not q1-open
  const std::string late = AddTask("没有完成时间").ID;  // done, only an update stamp
  AddTask("冻结的", "q4");                              // frozen counts as open
  AddTask("卡住的", "q1", "blocked");
  AddTask("进行中的", "q2", "in_progress");
  // With completed_at empty, the update stamp decides whether the task falls into the window. It
  // is set to the first instant of the day, so the start of the window counts as inside.
  Exec(
      "UPDATE tasks SET status = 'done', completed_at = '', "
      "updated_at = '2026-03-10T00:00:00Z' WHERE id = ?",
      late);
  const std::string old = AddTask("上月完成", "q2", "done").ID;
  // Only the completion stamp is moved back. The task must drop out of the window on that stamp
  // alone, although it was created under today's clock.
  Exec("UPDATE tasks SET completed_at = '2026-02-01T08:00:00Z' WHERE id = ?", old);
  Events();

  const base::Json answer = SendJSON(
      "POST", "/api/reviews",
      R"({"periodType":"daily","periodKey":"2026-03-10","title":"  ","content":"# 今天\n完成了三件事情。"})",
      201);
  EXPECT_EQ(Keys(answer), (std::vector<std::string>{"review", "reviews"}));
  const base::Json& review = answer.at("review");
  // Computes the expected period with the store's own function, since the blank title in the
  // request is replaced by the period's title.
  const store::ReviewPeriod period =
      store::NormalizeReviewPeriod("daily", "2026-03-10", base::Now(), base::Zone::Fixed(0));
  EXPECT_EQ(review.at("title"), period.Title);
  EXPECT_EQ(review.at("periodKey"), "2026-03-10");
  EXPECT_EQ(review.at("engine"), "manual");
  EXPECT_FALSE(review.at("summary").get<std::string>().empty());
  // Done are 今天完成 and 没有完成时间, giving 2; the one completed in February is left out. Open are the
  // frozen, blocked and in-progress tasks, giving 3, and the blocked one is also the single open
  // q1 task. The 6 updates are the creation entries of the six tasks, as the direct SQL logs
  // nothing. Of the two projects one is active.
  EXPECT_EQ(review.at("metrics"), (base::Json{{"doneInPeriod", 2},
                                              {"updatesInPeriod", 6},
                                              {"openTotal", 3},
                                              {"blockedTotal", 1},
                                              {"q1Open", 1},
                                              {"activeProjects", 1}}));
  EXPECT_EQ(answer.at("reviews").size(), 1u);
  ExpectOneSync("review_saved", "web", period.Title);
}

TEST_F(TaskRoutesTest, ARefusedReviewSaveAnswers400AndStoresNothing) {
  FixClock("2026-03-10T12:00:00Z");
  // A missing periodType is refused with the same text as an unknown one. Blank content has its
  // own message, and content of the wrong type is refused as invalid JSON.
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"content":"正文"})", "无效的复盘周期类型，仅支持 daily / weekly / monthly"},
      {R"({"periodType":"yearly","content":"正文"})",
       "无效的复盘周期类型，仅支持 daily / weekly / monthly"},
      {R"({"periodType":"daily","content":"  "})", "复盘正文不能为空"},
      {R"({"periodType":"daily","content":1})", kInvalidJSONText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ErrorOf("POST", "/api/reviews", std::string(c.body)), c.error);
  }
  // A key of the wrong form is the period's own refusal.
  const testing::HttpReply bad =
      Send("POST", "/api/reviews", R"({"periodType":"weekly","periodKey":"2026-3","content":"x"})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_TRUE(store::ListReviews(*store_, "all").empty());
  EXPECT_TRUE(Events().empty());
}

TEST_F(TaskRoutesTest, AWindowWithMoreThan200UpdatesCounts200) {
  FixClock("2026-03-10T12:00:00Z");
  const std::string id = AddTask("忙碌的一天").ID;
  // Together with the entry from creating the task there are 206 updates in the window, so the 200
  // expected below is a cap and not the true count.
  for (int i = 0; i < 205; ++i) {
    store::AddTaskUpdate(*store_, id, {.Content = "进展 " + std::to_string(i), .Source = "manual"});
  }
  // No periodKey is sent, so the period is the day of the fixed clock.
  const base::Json answer =
      SendJSON("POST", "/api/reviews", R"({"periodType":"daily","content":"很忙"})", 201);
  EXPECT_EQ(answer.at("review").at("periodKey"), "2026-03-10");
  EXPECT_EQ(answer.at("review").at("metrics").at("updatesInPeriod"), 200);
}

TEST_F(TaskRoutesTest, GeneratingTwiceForOnePeriodKeepsOneReview) {
  FixClock("2026-03-10T12:00:00Z");
  AddTask("今天完成", "q2", "done");
  // No back end answers: the review is composed locally.
  store::UpdateSettings(*store_, {{"ai_provider", "agy"}, {"agy_bin", home_.home() + "/no-agy"}});
  Events();
  // An empty object is enough: the period type falls back to daily and the key to the clock's day.
  const base::Json first = SendJSON("POST", "/api/reviews/generate", "{}", 201);
  const base::Json& local = first.at("review");
  EXPECT_EQ(local.at("periodType"), "daily");
  EXPECT_EQ(local.at("periodKey"), "2026-03-10");
  EXPECT_EQ(local.at("engine"), "local_fallback");
  EXPECT_FALSE(local.at("content").get<std::string>().empty());
  EXPECT_EQ(local.at("metrics").at("doneInPeriod"), 1);
  ExpectOneSync("review_generated", "web", local.at("title"));

  testing::FakeChatServer chat;
  chat.AnswerContent("## 今日复盘\n完成了一件要紧的事情。");
  store::UpdateSettings(*store_, {{"ai_provider", "openai_compat"},
                                  {"api_base_url", chat.BaseUrl()},
                                  {"api_key", "sk-test"},
                                  {"api_model", "m"}});
  // Added between the two runs so that the metrics have to change. The q1Open of 1 below shows
  // that they are counted anew and not kept from the first review.
  AddTask("新开的", "q1");
  const base::Json second =
      SendJSON("POST", "/api/reviews/generate",
               R"({"periodType":"daily","periodKey":"2026-03-10","focus":"要紧的事"})", 201);
  const base::Json& written = second.at("review");
  // The same id means that the second run replaced the review of that period. Its content is now
  // the fake server's text, and its engine is no longer the local one.
  EXPECT_EQ(written.at("id"), local.at("id"));
  EXPECT_NE(written.at("engine"), "local_fallback");
  EXPECT_EQ(written.at("content"), "## 今日复盘\n完成了一件要紧的事情。");
  EXPECT_EQ(written.at("metrics").at("q1Open"), 1);
  EXPECT_EQ(second.at("reviews").size(), 1u);
  ASSERT_EQ(chat.Requests().size(), 1u);
  // Parsed and dumped again before searching, so the focus text is found even if the request wrote
  // it with escapes.
  EXPECT_NE(base::Parse(chat.Requests()[0].body).dump().find("要紧的事"), std::string::npos);
  EXPECT_EQ(store::ListReviews(*store_, "all").size(), 1u);

  EXPECT_EQ(ErrorOf("POST", "/api/reviews/generate", R"({"periodType":"hourly"})"),
            "无效的复盘周期类型，仅支持 daily / weekly / monthly");
}

TEST_F(TaskRoutesTest, ChangingAndDeletingAReview) {
  store::PeriodicReview r;
  r.PeriodType = "weekly";
  r.PeriodKey = "2026-W10";
  r.Title = "第十周";
  r.Content = "本周完成了很多工作。";
  const store::PeriodicReview stored = store::UpsertReview(*store_, r);
  const std::string target = "/api/reviews/" + std::to_string(stored.ID);
  Events();

  // A null content leaves the stored text alone, unlike a null doneItems on a task, which empties
  // the list.
  const base::Json answer = SendJSON("PATCH", target, R"({"title":"第十周复盘","content":null})");
  EXPECT_EQ(Keys(answer), (std::vector<std::string>{"review", "reviews"}));
  EXPECT_EQ(answer.at("review").at("title"), "第十周复盘");
  EXPECT_EQ(answer.at("review").at("content"), "本周完成了很多工作。");
  ExpectOneSync("review_updated", "web", "第十周复盘");

  EXPECT_EQ(ErrorOf("PATCH", "/api/reviews/999999", R"({"title":"x"})", 404), "复盘记录不存在");
  EXPECT_EQ(ErrorOf("PATCH", target, R"({"title":2})"), kInvalidJSONText);

  const base::Json deleted = SendJSON("DELETE", target, std::nullopt);
  // The whole answer is compared: with the one review gone, the list has to be an empty array and
  // not null or absent.
  EXPECT_EQ(deleted, (base::Json{{"deleted", true}, {"reviews", base::Json::array()}}));
  ExpectOneSync("review_deleted", "web", "");
  EXPECT_EQ(ErrorOf("DELETE", target, std::nullopt, 404), "复盘记录不存在");
  EXPECT_TRUE(Events().empty());
}

TEST_F(TaskRoutesTest, AReviewIdThatIsNoNumberIsRefusedBeforeTheBody) {
  // The id has to be a whole number from first to last character, so 1.5 and 12x are refused. The
  // last one has twenty digits and exceeds the 64-bit range. All get 400, whereas a valid number
  // without a review, such as 999999, gets 404.
  for (const char* id : {"abc", "1.5", "12x", "99999999999999999999"}) {
    SCOPED_TRACE(id);
    // The broken body is never read: the id alone decides.
    EXPECT_EQ(ErrorOf("PATCH", std::string("/api/reviews/") + id, "{broken"), "无效的复盘 ID");
    EXPECT_EQ(ErrorOf("DELETE", std::string("/api/reviews/") + id, std::nullopt), "无效的复盘 ID");
  }
}

TEST_F(TaskRoutesTest, ReviewsAreListedByType) {
  for (const char* type : {"daily", "monthly"}) {
    store::PeriodicReview r;
    r.PeriodType = type;
    // Each type has its own key form, a full date for a day and year and month for a month. The
    // type is wrapped in a string because comparing two char pointers would compare addresses.
    r.PeriodKey = std::string(type) == "daily" ? "2026-03-10" : "2026-03";
    r.Content = "内容足够长的一段话。";
    store::UpsertReview(*store_, r);
  }
  EXPECT_EQ(SendJSON("GET", "/api/reviews", std::nullopt).at("reviews").size(), 2u);
  const base::Json monthly = SendJSON("GET", "/api/reviews?type=monthly", std::nullopt);
  ASSERT_EQ(monthly.at("reviews").size(), 1u);
  EXPECT_EQ(monthly.at("reviews").at(0).at("periodType"), "monthly");
}

}  // namespace
}  // namespace orvi::server
