/*
 * Checks the two large read-only records of the service, health and bootstrap: which members they
 * have, how secrets are masked, and that they follow the store. Most tests fill or empty the store
 * and then read the record over HTTP; one instead calls the record builders directly and compares
 * the tree form with the text written straight out. The last two cover what goes on beside a
 * request: a commit by another process, and an engine probe that has not finished.
 */
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "server/bootstrap.h"
#include "server/reply.h"
#include "server_fixture.h"
#include "store/assistant_log.h"
#include "store/mcp_apps.h"
#include "store/memories.h"
#include "store/mounts_store.h"
#include "store/projects.h"
#include "store/reminders.h"
#include "store/reviews.h"
#include "store/settings.h"
#include "store/tasks.h"
#include "support/sqlite_shell.h"

namespace orvi::server {
namespace {

// In byte order of the names and compared as a whole list, so a new member of the record has to be
// entered here at its sorted place.
const std::vector<std::string> kHealthKeys = {
    "app",    "asr", "autostart", "bridge",  "dbPath", "engine",  "mcpApps",
    "mounts", "ok",  "projects",  "sectors", "stats",  "version",
};

const std::vector<std::string> kBootstrapKeys = {
    "app",      "autostart", "bridge",   "dbPath",   "engine",        "mcpApps",
    "memories", "messages",  "mounts",   "projects", "recentUpdates", "reminders",
    "reviews",  "sectors",   "settings", "stats",    "tasks",         "version",
};

// Returns the member names in the order in which the object yields them, without sorting them
// itself.
std::vector<std::string> keysOf(const base::Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

class RecordsTest : public ServiceTest {
 protected:
  // Deletes what a new database starts with.
  void emptyStore() {
    // The connection stays locked until the method returns. Updates go before tasks and tasks
    // before projects, so that no row refers to one already deleted.
    auto conn = store_->Lock();
    conn.db().exec(
        "DELETE FROM task_updates; DELETE FROM tasks; DELETE FROM memories; "
        "DELETE FROM mounts; DELETE FROM projects;");
  }

  // One record of every kind the two records list.
  void fillStore() {
    // The project comes first because the task needs its id.
    store::Project project;
    project.Name = "Launch";
    const store::Project made = store::CreateProject(*store_, project);
    store::Task task;
    // The angle brackets are there for the check that markup leaves the server escaped.
    task.Title = "Write the <launch> note";
    task.ProjectID = made.ID;
    store::CreateTask(*store_, "manual", "", task);
    store::Memory memory;
    memory.Title = "Prefers mornings";
    store::CreateMemory(*store_, memory);
    store::Reminder reminder;
    reminder.Title = "Call back";
    store::CreateReminder(*store_, reminder);
    const std::string folder = home_.root() + "/docs";
    std::filesystem::create_directories(folder);
    store::AddMount(*store_, "docs", folder, "");
    store::PeriodicReview review;
    review.PeriodType = "daily";
    review.PeriodKey = "2026-12-17";
    review.Content = "A good day of work.";
    store::UpsertReview(*store_, review);
    store::SaveMessageWithMeta(*store_, {.Role = "user", .InputMode = "text", .Content = "hello"});
    store::MCPApp app;
    app.ID = "pms";
    app.Name = "PMS";
    app.Transport = "stdio";
    app.Command = "pms-mcp";
    // The argument and the key below are the texts that the masking test searches for in the
    // answers.
    app.Args = {"--token", "secret-token"};
    app.APIKey = "sk-app";
    store::UpsertMCPApp(*store_, app);
  }
};

TEST_F(RecordsTest, TheHealthRecordHasItsThirteenMembersInKeyOrder) {
  // The empty pass has to come first: filling then adds to a bare store, which makes the expected
  // counts exactly 0 and 1.
  for (const bool filled : {false, true}) {
    SCOPED_TRACE(filled ? "filled store" : "empty store");
    if (filled) {
      fillStore();
    } else {
      emptyStore();
    }
    const base::Json health = GetJSON("/api/health");

    EXPECT_EQ(keysOf(health), kHealthKeys);
    EXPECT_EQ(health["ok"], true);
    EXPECT_EQ(health["app"], "orvi");
    EXPECT_EQ(health["version"], "2026.12.17-v0.9.5");
    EXPECT_EQ(health["dbPath"], store_->DBPath());
    EXPECT_EQ(health["bridge"], nullptr);
    EXPECT_TRUE(health["stats"].is_object());
    EXPECT_EQ(health["mounts"].size(), filled ? 1u : 0u);
    EXPECT_EQ(health["projects"].size(), filled ? 1u : 0u);
    EXPECT_EQ(health["mcpApps"].size(), filled ? 1u : 0u);
    // A null would also have size 0, so the kind is checked separately: an empty list must still
    // be an array.
    EXPECT_TRUE(health["mounts"].is_array());
  }
}

TEST_F(RecordsTest, TheBootstrapRecordHasItsEighteenMembersInKeyOrder) {
  for (const bool filled : {false, true}) {
    SCOPED_TRACE(filled ? "filled store" : "empty store");
    if (filled) {
      fillStore();
    } else {
      emptyStore();
    }
    const base::Json boot = GetJSON("/api/bootstrap");

    EXPECT_EQ(keysOf(boot), kBootstrapKeys);
    EXPECT_EQ(boot["app"], "orvi");
    EXPECT_EQ(boot["bridge"], nullptr);
    // Nothing in fillStore writes an update by itself, so a filled recentUpdates also shows that
    // creating the task recorded one.
    for (const char* list : {"projects", "tasks", "recentUpdates", "messages", "mounts", "memories",
                             "reviews", "reminders", "mcpApps"}) {
      SCOPED_TRACE(list);
      ASSERT_TRUE(boot[list].is_array());
      EXPECT_EQ(boot[list].empty(), !filled);
    }
    EXPECT_EQ(boot["stats"]["total"], filled ? 1 : 0);
    EXPECT_EQ(boot["engine"]["activeProvider"], "agy");
  }
}

TEST_F(RecordsTest, AppsAndSettingsLeaveOnlyInTheirMaskedForm) {
  fillStore();
  // The first key is three spaces, which counts as not set. The other two are real values, so they
  // come back blank but flagged as set.
  store::UpdateSettings(*store_,
                        {{"api_key", "   "}, {"asr_api_key", "sk-asr"}, {"bridge_secret", "abc"}});

  const base::Json boot = GetJSON("/api/bootstrap");
  const base::Json& settings = boot["settings"];
  EXPECT_EQ(settings["api_key"], "");
  EXPECT_EQ(settings["api_key_set"], false);
  EXPECT_EQ(settings["asr_api_key"], "");
  EXPECT_EQ(settings["asr_api_key_set"], true);
  EXPECT_EQ(settings["bridge_secret"], "");
  EXPECT_EQ(settings["bridge_secret_set"], true);
  EXPECT_EQ(settings["ai_provider"], store::DefaultSettings().at("ai_provider"));
  std::vector<std::string> keys = keysOf(settings);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  // The raw text is searched, so a secret would be found in whichever member it turned up.
  for (const char* record : {"/api/bootstrap", "/api/health"}) {
    SCOPED_TRACE(record);
    const std::string body = Get(record).body;
    EXPECT_EQ(body.find("sk-app"), std::string::npos);
    EXPECT_EQ(body.find("secret-token"), std::string::npos);
    EXPECT_EQ(body.find("sk-asr"), std::string::npos);
    EXPECT_EQ(body.back(), '\n');
    const base::Json app = base::Parse(body)["mcpApps"][0];
    EXPECT_EQ(app["apiKeySet"], true);
  }
  // Markup in stored text leaves escaped.
  EXPECT_NE(Get("/api/bootstrap").body.find("\\u003claunch\\u003e"), std::string::npos);
}

TEST_F(RecordsTest, TheBootstrapRecordWrittenStraightIsTheTreesText) {
  fillStore();
  store::Task task;
  // Covers what an encoder has to treat specially: quotes, a backslash, a line break, markup, and
  // a three-byte UTF-8 character cut off after two bytes.
  task.Title = "Quotes \" \\ and\nlines, <b>&amp; broken \xE4\xB8 text";
  task.DoneItems = {"<done>", ""};
  store::CreateTask(*store_, "manual", "", task);
  store::UpdateSettings(*store_, {{"api_key", "sk-secret"}, {"bot_name", "O<r>vi"}});

  const BootstrapSources sources = ReadBootstrapSources(*store_);
  BootstrapExtras extras;
  extras.version = "v<1>";
  extras.db_path = store_->DBPath();
  extras.bridge = nullptr;
  extras.autostart = {{"enabled", false}};
  extras.engine = {{"activeProvider", "agy"}};
  std::string text;
  // Uses the same markup escaping as the tree's encoder below; otherwise the two texts could not
  // be equal.
  base::JsonText out(text, base::JsonText::Markup::Escape);
  WriteBootstrapRecord(out, sources, extras);
  // And with the tasks written as they are read from the store.
  std::string streamed;
  base::JsonText streaming(streamed, base::JsonText::Markup::Escape);
  // With Tasks::Leave the sources come without the tasks, so the store has to be passed along for
  // the writer to fetch them.
  WriteBootstrapRecord(streaming, ReadBootstrapSources(*store_, Tasks::Leave), extras,
                       store_.get());

  // The comparison is byte by byte, so member order, escaping and the broken character must agree
  // on all three paths.
  EXPECT_EQ(text, EncodeJSON(BootstrapRecord(sources, extras)));
  EXPECT_EQ(streamed, text);
}

TEST_F(RecordsTest, HealthFollowsACommitOfAnotherProcess) {
  fillStore();
  GetJSON("/api/health");
  // This is the second answer, so a record kept from the first would already be in use when the
  // outside write happens.
  const base::Json before = GetJSON("/api/health");

  // Changes tasks, projects, settings and mounts behind the server's back, so that a stale copy of
  // one of them shows up below.
  testing::WriteFromAnotherProcess(
      store_->DBPath(),
      "INSERT INTO tasks(id, quad, sector, title, status, project_id, created_at, updated_at) "
      "SELECT 't_other', 'q1', 'S', 'T', 'blocked', id, 'c', 'u' FROM projects LIMIT 1;"
      "UPDATE projects SET name = 'Renamed elsewhere';"
      "UPDATE settings SET value = '[\"X\"]' WHERE key = 'custom_sectors';"
      "DELETE FROM mounts;");
  const base::Json after = GetJSON("/api/health");

  // Counts are compared as differences, which holds whatever tasks the store began with.
  EXPECT_EQ(after["stats"]["total"], before["stats"]["total"].get<int>() + 1);
  EXPECT_EQ(after["stats"]["blocked"], before["stats"]["blocked"].get<int>() + 1);
  EXPECT_EQ(after["projects"].at(0)["name"], "Renamed elsewhere");
  EXPECT_EQ(after["projects"].at(0)["totalTasks"], 2);
  EXPECT_EQ(after["sectors"], base::Json::array({"X"}));
  EXPECT_EQ(after["mounts"], base::Json::array());
}

TEST_F(RecordsTest, HealthAnswersWhileTheEngineProbeIsStillRunning) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // Replaces the probe with one that sleeps until the test lets it go. It uses mu, cv and released
  // by reference, so it depends on the locals of this test.
  server_->engineStatus().SetSourceForTest([&](const store::Settings&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return base::Json({{"activeProvider", "agy"}});
  });

  // The probe blocks until released, so this answer cannot have waited.
  EXPECT_EQ(GetJSON("/api/health")["engine"], base::Json::object());
  {
    // The flag is set under the mutex, so the probe cannot check it, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();

  // The result arrives on its own time, so health is asked again every 10 ms for up to 20 seconds.
  // If it does not come, engine is still empty and the last check fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  base::Json engine;
  while (std::chrono::steady_clock::now() < deadline) {
    engine = GetJSON("/api/health")["engine"];
    if (!engine.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(engine, base::Json({{"activeProvider", "agy"}}));
}

}  // namespace
}  // namespace orvi::server
