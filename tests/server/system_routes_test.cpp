/*
 * Sends requests to the system routes over loopback HTTP and checks both the JSON answers and what
 * the store holds afterwards. Tests prepare state by calling store functions on the shared
 * *store_, send a request through Send, SendJSON or ErrorOf, then read the store again, because
 * the values they kept from the setup are copies. Published events queue up in one subscription
 * that Events() drains, so a test that counts events calls it once after its setup and again after
 * the request.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/local_cli.h"
#include "base/json.h"
#include "fakes/fake_chat_server.h"
#include "server/guard.h"
#include "server/router.h"
#include "server/routes/routes.h"
#include "server_fixture.h"
#include "store/memories.h"
#include "store/projects.h"
#include "store/sectors.h"
#include "store/settings.h"
#include "store/starter_data.h"
#include "store/tasks.h"
#include "support/fakes.h"

namespace orvi::server {
namespace {

// One text covers unparsable input, a top-level value of the wrong kind and a member of the wrong
// type, so these tests can tell that a body was refused for its form but not which of the three it
// was.
constexpr char kInvalidJSONText[] = "JSON 格式无效";

// ServiceTest supplies the store, the server and its port; this fixture adds an empty task board
// and an event subscription. Settings, sectors and memories are left as the base set them up, so
// tests that depend on those either write them first or take a snapshot to compare with.
class SystemRoutesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Each test probes the tools it sets up, never an earlier test's result.
    ai::ClearCLIProbeCache();
    // An empty board, so that what a test sees is its own.
    for (const store::Task& t : store::ListTasks(*store_, {})) store::DeleteTask(*store_, t.ID);
    // Subscribed after the board is cleared, so nothing published by that clearing can reach the
    // queue a test reads.
    events_ = server_->events().Subscribe();
  }
  void TearDown() override {
    // The subscription came from the server's broker, so it is released before the base class
    // takes its own things down.
    events_.reset();
    ServiceTest::TearDown();
  }

  // An absent body and an empty one are different requests: nullopt sends no Content-Type, while
  // "" still announces JSON and then carries nothing. The check below asks whether the optional is
  // set, not whether the text is empty.
  testing::HttpReply Send(const std::string& method, const std::string& target,
                          const std::optional<std::string>& body) {
    testing::HttpRequest request;
    request.method = method;
    request.target = target;
    request.body = body;
    if (body) request.headers.push_back({"Content-Type", "application/json"});
    return testing::Fetch(port(), request);
  }
  // A status other than 200 is recorded with the target and the raw answer but does not stop the
  // test. The body is still parsed and returned, so this message comes before any failure its
  // missing members cause later.
  base::Json SendJSON(const std::string& method, const std::string& target,
                      const std::optional<std::string>& body) {
    const testing::HttpReply reply = Send(method, target, body);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    return base::Parse(reply.body);
  }
  // The error text of a refused request, after checking its status.
  std::string ErrorOf(const std::string& method, const std::string& target, const std::string& body,
                      int want = 400) {
    const testing::HttpReply reply = Send(method, target, body);
    EXPECT_EQ(reply.status, want) << target << ": " << reply.body;
    return base::Parse(reply.body).value("error", "<none>");
  }

  // at() throws for an absent key, so a test that expects "" from here also shows that the setting
  // exists and is empty.
  std::string Stored(const std::string& key) { return store::GetSettings(*store_).at(key); }

  // Writes straight to the store, so the setup does not lean on the routes under test. The
  // returned task carries the id that later lookups need.
  store::Task AddTask(const std::string& title, const std::string& sector) {
    store::Task t;
    t.Title = title;
    t.Quad = "q2";
    t.Sector = sector;
    return store::CreateTask(*store_, "manual", "", t);
  }

  // The events published so far, each {"event": name, ...payload}.
  std::vector<base::Json> Events() { return TakeEvents(*events_); }

  // Names come in the object's own iteration order and callers compare them as a vector. A
  // missing, extra or moved member therefore fails, and a new member in an answer means changing
  // the expected list.
  static std::vector<std::string> Keys(const base::Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
  }
  // Sorted by bytes, so that a comparison does not depend on the order of the list. An expected
  // list with more than one title has to be sorted the same way.
  static std::vector<std::string> Titles(const base::Json& tasks) {
    std::vector<std::string> titles;
    for (const base::Json& t : tasks) titles.push_back(t.at("title").get<std::string>());
    std::sort(titles.begin(), titles.end());
    return titles;
  }

 private:
  std::unique_ptr<EventBroker::Subscription> events_;
};

TEST_F(SystemRoutesTest, WithoutAnUpdaterTheUpdateRoutesAnswerUnavailable) {
  // Server::New always makes the updater; bare services stand for a host without one.
  Services bare(*store_, nullptr, nullptr, "2026.12.17-v0.9.5");
  Router mux;
  RegisterRoutes(mux, bare);
  // Declared after the services and the router and so destroyed before them: the listener is gone
  // before anything its handlers may use.
  const LoopbackServer http(GuardedHandler(mux));
  const struct {
    const char* method;
    const char* target;
  } cases[] = {
      {"GET", "/api/system/update"},
      {"GET", "/api/system/update?check=1"},
      {"POST", "/api/system/update/check"},
      {"POST", "/api/system/update/apply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    testing::HttpRequest request;
    request.method = c.method;
    request.target = c.target;
    const testing::HttpReply reply = testing::Fetch(http.port(), request);
    EXPECT_EQ(reply.status, 503);
    // The raw text is compared, final newline included, so the exact bytes are fixed here and not
    // just the parsed value.
    EXPECT_EQ(reply.body, "{\"error\":\"updater unavailable\"}\n");
  }
}

TEST_F(SystemRoutesTest, PuttingSectorsStoresTheCleanedList) {
  // Four entries become two: the first is trimmed to 深度工作, the second is then its duplicate, the
  // empty one is dropped and 学习 stays. The order of first appearance is kept.
  const base::Json answer =
      SendJSON("PUT", "/api/sectors", R"({"sectors":[" 深度工作 ","深度工作","","学习"]})");
  const store::SectorList want = {"深度工作", "学习"};
  EXPECT_EQ(answer.at("sectors"), base::Json(want));
  EXPECT_EQ(store::GetSectors(*store_), want);
  EXPECT_TRUE(answer.at("stats").is_object());
  EXPECT_EQ(Keys(answer), (std::vector<std::string>{"sectors", "stats"}));

  // Nothing left after cleaning: the store writes its generic list.
  EXPECT_EQ(SendJSON("PUT", "/api/sectors", "  ").at("sectors"),
            base::Json(store::GenericSectors()));
}

TEST_F(SystemRoutesTest, ASectorListOfTheWrongShapeIsRefusedAndKeepsTheList) {
  store::UpdateSectors(*store_, {"甲", "乙"});
  // The bodies are a string in place of the list, a list with a number in it, a bare array, a
  // complete document followed by a second one, and text that does not parse. The fourth would be
  // valid without its tail, so trailing data refuses the whole body.
  for (const char* body : {R"({"sectors":"甲"})", R"({"sectors":["甲",2]})", R"(["甲"])",
                           R"({"sectors":["甲"]} {})", "{sectors"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(ErrorOf("PUT", "/api/sectors", body), kInvalidJSONText);
  }
  // Checked once after all the bodies. Had the valid 甲 been taken from any of them, the list would
  // have lost 乙.
  EXPECT_EQ(store::GetSectors(*store_), (store::SectorList{"甲", "乙"}));
}

TEST_F(SystemRoutesTest, RenamingASectorMovesItsRecordsAndPublishesSync) {
  store::UpdateSectors(*store_, {"旧板块", "其他"});
  const store::Task moved = AddTask("写周报", "旧板块");
  const store::Task stays = AddTask("买菜", "其他");
  store::Project p;
  p.Name = "年度计划";
  p.Sector = "旧板块";
  const store::Project project = store::CreateProject(*store_, p);
  Events();  // only the rename's own events below

  const base::Json answer =
      SendJSON("POST", "/api/sectors/rename", R"({"oldName":"旧板块","newName":"新板块"})");
  EXPECT_EQ(Keys(answer), (std::vector<std::string>{"projects", "sectors", "stats", "tasks"}));
  EXPECT_EQ(answer.at("sectors"), (base::Json{"新板块", "其他"}));
  // Read again from the store, since moved, stays and project are copies from before the rename.
  // The task in 其他 is the control: a rename that touched every record would change it too.
  EXPECT_EQ(store::GetTask(*store_, moved.ID)->Sector, "新板块");
  EXPECT_EQ(store::GetTask(*store_, stays.ID)->Sector, "其他");
  EXPECT_EQ(store::GetProject(*store_, project.ID)->Sector, "新板块");
  // The row is picked by id, so the check does not rest on the order of the list.
  for (const base::Json& t : answer.at("tasks")) {
    if (t.at("id") == moved.ID) {
      EXPECT_EQ(t.at("sector"), "新板块");
    }
  }

  const std::vector<base::Json> events = Events();
  // The rename moved a task and a project yet publishes a single event. The assertion stops the
  // test here, because the lines below index the first element.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("event"), "sync");
  EXPECT_EQ(events[0].at("reason"), "sector_renamed");
  EXPECT_EQ(events[0].at("channel"), "manual");
  EXPECT_EQ(events[0].at("summary"), "新板块");
}

TEST_F(SystemRoutesTest, ARefusedRenameAnswers400AndPublishesNothing) {
  store::UpdateSectors(*store_, {"旧板块"});
  Events();
  // A missing newName gets the same answer as a blank one. The long name has 21 characters, one
  // more than the limit of 20.
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"oldName":"旧板块","newName":"   "})", "板块名称不能为空"},
      {R"({"oldName":"旧板块"})", "板块名称不能为空"},
      {R"({"oldName":"旧板块","newName":"一二三四五六七八九十一二三四五六七八九十一"})",
       "板块名称不能超过 20 个字"},
      {R"({"oldName":"旧板块","newName":7})", kInvalidJSONText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ErrorOf("POST", "/api/sectors/rename", c.body), c.error);
  }
  EXPECT_EQ(store::GetSectors(*store_), (store::SectorList{"旧板块"}));
  EXPECT_TRUE(Events().empty());
}

TEST_F(SystemRoutesTest, TheAPITestFallsBackToTheStoredValuesAndStoresNothing) {
  testing::FakeChatServer chat;
  store::UpdateSettings(
      *store_,
      {{"api_base_url", chat.BaseUrl()}, {"api_key", "sk-stored"}, {"api_model", "model-stored"}});
  const store::Settings before = store::GetSettings(*store_);

  base::Json answer = SendJSON("POST", "/api/settings/test-api", std::nullopt);
  // The request asked for model-stored, as checked below, yet the message names fake-model: the
  // name shown is not simply the one that was sent.
  EXPECT_EQ(answer, (base::Json{{"message", "连通成功（模型：fake-model）"}, {"ok", true}}));
  ASSERT_EQ(chat.Requests().size(), 1u);
  EXPECT_EQ(chat.Requests()[0].Header("Authorization"), "Bearer sk-stored");
  EXPECT_EQ(chat.Bodies()[0].at("model"), "model-stored");

  // The typed key is trimmed and, like the model, wins over the stored value. The empty address
  // counts as not given and falls back to the stored one, which is why this request still reaches
  // the fake server as its second.
  answer = SendJSON("POST", "/api/settings/test-api",
                    R"({"api_key":" sk-typed ","api_model":"model-typed","api_base_url":""})");
  EXPECT_EQ(answer.at("ok"), true);
  ASSERT_EQ(chat.Requests().size(), 2u);
  EXPECT_EQ(chat.Requests()[1].Header("Authorization"), "Bearer sk-typed");
  EXPECT_EQ(chat.Bodies()[1].at("model"), "model-typed");

  // A refusal by the API is a 200 answer that says so.
  chat.Answer({401, R"({"error":"bad key"})"});
  answer = SendJSON("POST", "/api/settings/test-api", std::nullopt);
  EXPECT_EQ(answer, (base::Json{{"error", "鉴权失败（HTTP 401），请检查 API Key 是否正确"},
                                {"ok", false}}));

  EXPECT_EQ(ErrorOf("POST", "/api/settings/test-api", R"({"api_key":["sk"]})"), kInvalidJSONText);
  // The whole settings map is compared, so neither the typed key and model nor the refused body
  // may have left a trace.
  EXPECT_EQ(store::GetSettings(*store_), before);
}

TEST_F(SystemRoutesTest, TheCLITestReportsAFoundToolWithoutStoringTheTrial) {
  store::UpdateSettings(*store_, {{"ai_provider", "agy"}});
  const std::string claude = orvi::testing::FakeTool("claude");
  // Padding and upper case are deliberate: the provider has to come back as "claude" and the path
  // without its spaces.
  const base::Json body = {{"provider", " Claude "}, {"cli_bin", " " + claude + " "}};

  const base::Json answer = SendJSON("POST", "/api/settings/test-cli", body.dump());
  EXPECT_EQ(Keys(answer),
            (std::vector<std::string>{"engine", "ok", "path", "provider", "version"}));
  EXPECT_EQ(answer.at("ok"), true);
  EXPECT_EQ(answer.at("provider"), "claude");
  EXPECT_EQ(answer.at("version"), "claude 1.0.0 (fake)");
  EXPECT_EQ(answer.at("path"), claude);
  // The engine status in the answer reflects the provider on trial, while the stored one checked
  // next is still agy.
  EXPECT_EQ(answer.at("engine").at("activeProvider"), "claude");
  EXPECT_EQ(Stored("ai_provider"), "agy");
  EXPECT_EQ(Stored("cli_bin"), "");
}

TEST_F(SystemRoutesTest, TheCLITestReportsAToolNotFoundWithItsProvider) {
  // A tool that is not found is still a 200 answer, with ok false and an error in place of path
  // and version. The last case shows that an unknown provider name is treated as agy, so its
  // agy_bin is the path that counts.
  const struct {
    const char* body;
    const char* provider;
  } cases[] = {
      {R"({"provider":"openai_compat"})", "openai_compat"},
      {R"({"provider":"kimi","cli_bin":"/nonexistent/kimi"})", "kimi"},
      {R"({"provider":"no-such-tool","agy_bin":"/nonexistent/agy"})", "agy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const base::Json answer = SendJSON("POST", "/api/settings/test-cli", c.body);
    EXPECT_EQ(Keys(answer), (std::vector<std::string>{"engine", "error", "ok", "provider"}));
    EXPECT_EQ(answer.at("ok"), false);
    EXPECT_EQ(answer.at("provider"), c.provider);
    EXPECT_EQ(answer.at("error"), std::string("本机未检测到可用的 ") + c.provider +
                                      " CLI，请先安装或填写自定义可执行路径");
    EXPECT_TRUE(answer.at("engine").is_object());
  }
  EXPECT_EQ(ErrorOf("POST", "/api/settings/test-cli", R"({"provider":3})"), kInvalidJSONText);
}

TEST_F(SystemRoutesTest, OnboardingWithoutAStarterModeKeepsTheBoard) {
  store::UpdateSettings(*store_, {{"owner_name", "小林"}, {"onboarding_completed", "false"}});
  AddTask("已有任务", store::GetSectors(*store_).front());
  const store::SectorList sectors = store::GetSectors(*store_);
  Events();

  // The blank starterMode counts as none, so the existing task and the sector list taken above
  // must come through unchanged while the names and the key are saved.
  const base::Json answer =
      SendJSON("POST", "/api/onboarding/complete",
               R"({"bot_name":"  小助  ","owner_name":"  ","api_key":"sk-new","starterMode":" "})");
  EXPECT_EQ(Keys(answer),
            (std::vector<std::string>{"engine", "memories", "ok", "projects", "recentUpdates",
                                      "reminders", "sectors", "settings", "stats", "tasks"}));
  EXPECT_EQ(answer.at("ok"), true);
  EXPECT_EQ(Titles(answer.at("tasks")), (std::vector<std::string>{"已有任务"}));
  EXPECT_EQ(answer.at("sectors"), base::Json(sectors));
  EXPECT_EQ(Stored("onboarding_completed"), "true");
  EXPECT_EQ(Stored("bot_name"), "小助");
  EXPECT_EQ(Stored("owner_name"), "小林");  // a blank name keeps the stored one
  EXPECT_EQ(Stored("api_key"), "sk-new");
  // The answer shows the key as empty and reports through api_key_set that there is one, although
  // the store holds sk-new.
  EXPECT_EQ(answer.at("settings").at("api_key"), "");
  EXPECT_EQ(answer.at("settings").at("api_key_set"), true);
  EXPECT_EQ(answer.at("settings").at("onboarding_completed"), "true");
  EXPECT_TRUE(Events().empty());
}

TEST_F(SystemRoutesTest, OnboardingWithAStarterTemplateReplacesTheBoard) {
  AddTask("旧任务", store::GetSectors(*store_).front());
  store::Memory m;
  m.Title = "旧记忆";
  m.Content = "旧内容";
  store::CreateMemory(*store_, m);

  // " Blank " is accepted despite its padding and capital letter. The sectors and the owner come
  // from this same request and must already show in the new board.
  const base::Json answer =
      SendJSON("POST", "/api/onboarding/complete",
               R"({"owner_name":" 小林 ","sectors":["工作","生活"],"starterMode":" Blank "})");
  EXPECT_EQ(answer.at("sectors"), (base::Json{"工作", "生活"}));
  EXPECT_EQ(store::GetSectors(*store_), (store::SectorList{"工作", "生活"}));
  // Without a task in the answer the loop below would check nothing and still pass.
  ASSERT_FALSE(answer.at("tasks").empty());
  for (const base::Json& t : answer.at("tasks")) {
    EXPECT_NE(t.at("title"), "旧任务");
    EXPECT_EQ(t.at("owner"), "小林");
  }
  for (const base::Json& mem : answer.at("memories")) EXPECT_NE(mem.at("title"), "旧记忆");
  EXPECT_EQ(answer.at("memories").size(), store::ListMemories(*store_, "").size());
  // The board's projects went with it; the page redraws from the answer.
  EXPECT_EQ(answer.at("projects").size(), store::ListProjects(*store_, "all").size());
  EXPECT_EQ(Stored("onboarding_completed"), "true");
}

TEST_F(SystemRoutesTest, OnboardingWithABadBodyChangesNothing) {
  // Set to "false" first, so that a refused request which had already marked onboarding as done
  // would show up in the comparison at the end.
  store::UpdateSettings(*store_, {{"onboarding_completed", "false"}});
  const store::Settings before = store::GetSettings(*store_);
  for (const char* body : {R"({"sectors":"工作"})", R"({"sectors":["工作",1]})",
                           R"({"bot_name":true})", R"({"starterMode":["blank"]})", "[]"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(ErrorOf("POST", "/api/onboarding/complete", body), kInvalidJSONText);
  }
  EXPECT_EQ(store::GetSettings(*store_), before);
}

TEST_F(SystemRoutesTest, TheExportIsTheBackupDocumentItself) {
  AddTask("导出的任务", store::GetSectors(*store_).front());
  store::UpdateSettings(*store_, {{"api_key", "sk-never-exported"}});
  const testing::HttpReply reply = Send("GET", "/api/export", std::nullopt);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const base::Json doc = base::Parse(reply.body);
  // The version is read from the top level: the document is the whole answer, with no envelope
  // around it.
  EXPECT_EQ(doc.at("version"), "orvi-1.0");
  EXPECT_EQ(Titles(doc.at("tasks")), (std::vector<std::string>{"导出的任务"}));
  EXPECT_TRUE(doc.contains("exportedAt"));
  // The raw text is searched instead of one member, so the key would be found under whatever name
  // it was written.
  EXPECT_EQ(reply.body.find("sk-never-exported"), std::string::npos);
}

TEST_F(SystemRoutesTest, ResettingPutsTheStarterBoardBackAndKeepsTheRest) {
  AddTask("自己的任务", store::GetSectors(*store_).front());
  store::Memory m;
  m.Title = "留下的记忆";
  m.Content = "内容";
  store::CreateMemory(*store_, m);
  // Counted after adding the memory and before the reset, so an equal count afterwards covers this
  // one and any the store already had.
  const std::size_t memories = store::ListMemories(*store_, "").size();

  const base::Json answer = SendJSON("POST", "/api/reset-seed", std::nullopt);
  EXPECT_EQ(Keys(answer),
            (std::vector<std::string>{"projects", "recentUpdates", "sectors", "stats", "tasks"}));
  std::vector<std::string> starter;
  for (const store::Task& t : store::StarterTasks()) starter.push_back(t.Title);
  // Sorted the same way as in Titles, so the two lists can be compared element by element.
  std::sort(starter.begin(), starter.end());
  EXPECT_EQ(Titles(answer.at("tasks")), starter);
  EXPECT_EQ(answer.at("tasks").size(), store::ListTasks(*store_, {}).size());
  EXPECT_EQ(answer.at("stats").at("total"), starter.size());
  EXPECT_EQ(store::ListMemories(*store_, "").size(), memories);
  EXPECT_TRUE(answer.at("recentUpdates").is_array());
  EXPECT_TRUE(answer.at("projects").is_array());
  EXPECT_EQ(answer.at("sectors"), base::Json(store::GetSectors(*store_)));
}

}  // namespace
}  // namespace orvi::server
