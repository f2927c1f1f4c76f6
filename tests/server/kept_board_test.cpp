// The board's text and its lines in the command prompt are kept while the
// board is unchanged; every change to it, from this service or another
// process, shows in the next answer and the next prompt.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/prompt.h"
#include "base/json.h"
#include "base/json_text.h"
#include "fakes/fake_chat_server.h"
#include "server/assistant_road.h"
#include "server/bootstrap.h"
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

  // With `command_first`, the command is the first to read a changed board
  // (its prompt and its answer then come from one read of it).
  Seen look(bool command_first = false) {
    Seen seen;
    if (!command_first) seen.bootstrap_tasks = GetJSON("/api/bootstrap").at("tasks").dump();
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
    if (command_first) seen.bootstrap_tasks = GetJSON("/api/bootstrap").at("tasks").dump();
    return seen;
  }

  // Makes each kind of change to the board from another process; every one
  // shows in the next answers and prompt, whichever reads the board first.
  void checkEveryChange(bool command_first);

  orvi::testing::FakeChatServer chat_;
  std::string task_id_;
};

void KeptBoardTest::checkEveryChange(bool command_first) {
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
    const Seen seen = look(command_first);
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

TEST_F(KeptBoardTest, EveryChangeToTheBoardShowsInTheNextAnswerAndPrompt) {
  checkEveryChange(false);
}

TEST_F(KeptBoardTest, EveryChangeShowsAlsoWhenACommandIsTheFirstToReadIt) {
  checkEveryChange(true);
}

TEST_F(KeptBoardTest, ABoardReadOnceForPromptAndAnswerReadsAsTwoReadsWould) {
  // More done tasks than the prompt lists, log entries, done items, a note.
  for (int i = 0; i < ai::TaskLines::kDoneListed + 3; ++i) {
    store::Task task;
    task.Title = "Done " + std::to_string(i);
    task.Note = "note <" + std::to_string(i) + ">";
    task.DoneItems = {"outline", "draft"};
    const std::string id = store::CreateTask(*store_, "manual", "", task).ID;
    store::AddTaskUpdate(*store_, id, {.Content = "step " + std::to_string(i)});
    store::TaskPatch done;
    done.Status = "done";
    store::UpdateTask(*store_, id, "manual", "", done);
  }
  const auto linesOf = [&](std::optional<base::JsonText::Markup> answer_markup, std::string& text) {
    store::KeptOnBoard<BoardLines> kept;
    const ai::CommandBoard board = readCommandBoard(*store_, kept, answer_markup);
    ai::TaskLines lines(text);
    std::vector<std::string> ids = board.WriteTasks(lines);
    lines.Finish();
    return ids;
  };
  constexpr auto kEscape = base::JsonText::Markup::Escape;
  std::string apart;
  const std::vector<std::string> apart_ids = linesOf(std::nullopt, apart);
  ASSERT_EQ(KeptTasksText(*store_, store_->BoardVersion(), kEscape), nullptr);
  std::string once;
  const std::vector<std::string> once_ids = linesOf(kEscape, once);
  EXPECT_EQ(once, apart);
  EXPECT_EQ(once_ids, apart_ids);
  // Every task's id in board order; the done ones past those listed counted.
  const std::vector<store::Task> tasks = store::ListTasks(*store_, {});
  std::vector<std::string> board_ids;
  int done = 0;
  for (const store::Task& task : tasks) {
    board_ids.push_back(task.ID);
    done += task.Status == "done";
  }
  EXPECT_EQ(once_ids, board_ids);
  const std::string left_out = "另有 " + std::to_string(done - ai::TaskLines::kDoneListed) + " 条";
  EXPECT_NE(once.find(left_out), std::string::npos) << once;

  // The text read with the lines is kept for the answer, as a list reads.
  const auto text = KeptTasksText(*store_, store_->BoardVersion(), kEscape);
  ASSERT_NE(text, nullptr);
  std::string listed;
  base::JsonText out(listed, kEscape);
  out.BeginArray();
  for (const store::Task& task : tasks) store::WriteJson(out, task);
  out.EndArray();
  EXPECT_EQ(*text, listed);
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
