// The board's text and its lines in the command prompt are kept while the
// board is unchanged; every change to it, from this service or another
// process, shows in the next answer and the next prompt.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "fakes/fake_chat_server.h"
#include "server_fixture.h"
#include "store/projects.h"
#include "store/settings.h"
#include "store/tasks.h"
#include "support/http_client.h"
#include "support/sqlite_shell.h"

namespace orvi::server {
namespace {

class KeptBoardTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    store::UpdateSettings(*store_, {{"ai_provider", "openai_compat"},
                                    {"api_base_url", chat_.BaseUrl()},
                                    {"api_key", "sk-test"},
                                    {"api_model", "m"}});
    store::Project project;
    project.Name = "Launch";
    const std::string project_id = store::CreateProject(*store_, project).ID;
    store::Task task;
    task.Title = "First";
    task.ProjectID = project_id;
    task_id_ = store::CreateTask(*store_, "manual", "", task).ID;
  }

  // The tasks of the bootstrap record and of a command's answer, and the
  // prompt the command sent, each as text.
  struct Seen {
    std::string bootstrap_tasks;
    std::string answer_tasks;
    std::string prompt;
  };

  Seen look() {
    Seen seen;
    seen.bootstrap_tasks = GetJSON("/api/bootstrap").at("tasks").dump();
    testing::HttpRequest request;
    request.method = "POST";
    request.target = "/api/assistant/command";
    request.body = R"({"message":"看看今天","inputMode":"text"})";
    request.headers.push_back({"Content-Type", "application/json"});
    const testing::HttpReply reply = testing::Fetch(port(), request);
    EXPECT_EQ(reply.status, 200) << reply.body;
    seen.answer_tasks = base::Parse(reply.body).at("tasks").dump();
    const auto requests = chat_.Requests();
    EXPECT_FALSE(requests.empty());
    if (!requests.empty()) seen.prompt = base::Parse(requests.back().body).dump();
    return seen;
  }

  orvi::testing::FakeChatServer chat_;
  std::string task_id_;
};

TEST_F(KeptBoardTest, EveryChangeToTheBoardShowsInTheNextAnswerAndPrompt) {
  const struct {
    const char* label;
    std::string sql;
    std::vector<std::string> shown;  // in the answers and the prompt
    std::string gone;                // in none of them
  } changes[] = {
      {"a task retitled",
       "UPDATE tasks SET title = 'Retitled' WHERE title = 'First';",
       {"Retitled"},
       "First"},
      {"a task added",
       "INSERT INTO tasks(id, quad, sector, title, status, created_at, updated_at) "
       "VALUES('t_outside', 'q1', 'S', 'Added outside', 'open', 'c', 'u');",
       {"Added outside", "Retitled"},
       ""},
      {"a log entry added",
       "INSERT INTO task_updates(task_id, content, created_at) "
       "SELECT id, 'Logged outside', 'c' FROM tasks WHERE title = 'Retitled';",
       {"Logged outside"},
       ""},
      {"the project renamed", "UPDATE projects SET name = 'Renamed';", {"Renamed"}, "Launch"},
      {"a task deleted",
       "DELETE FROM tasks WHERE id = 't_outside';",
       {"Retitled"},
       "Added outside"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.label);
    // Twice, so that the second look is answered from what was kept.
    look();
    look();
    orvi::testing::WriteFromAnotherProcess(store_->DBPath(), c.sql);
    const Seen seen = look();
    for (const std::string& text : c.shown) {
      EXPECT_NE(seen.bootstrap_tasks.find(text), std::string::npos) << text;
      EXPECT_NE(seen.answer_tasks.find(text), std::string::npos) << text;
      EXPECT_NE(seen.prompt.find(text), std::string::npos) << text;
    }
    if (!c.gone.empty()) {
      EXPECT_EQ(seen.bootstrap_tasks.find(c.gone), std::string::npos);
      EXPECT_EQ(seen.answer_tasks.find(c.gone), std::string::npos);
      EXPECT_EQ(seen.prompt.find(c.gone), std::string::npos);
    }
  }
}

TEST_F(KeptBoardTest, TheServicesOwnChangeShowsAtOnce) {
  look();
  const Seen before = look();
  store::TaskPatch patch;
  patch.Title = "Changed here";
  store::UpdateTask(*store_, task_id_, "manual", "", patch);
  const Seen after = look();
  EXPECT_EQ(before.bootstrap_tasks.find("Changed here"), std::string::npos);
  EXPECT_NE(after.bootstrap_tasks.find("Changed here"), std::string::npos);
  EXPECT_NE(after.answer_tasks.find("Changed here"), std::string::npos);
  EXPECT_NE(after.prompt.find("Changed here"), std::string::npos);
}

}  // namespace
}  // namespace orvi::server
