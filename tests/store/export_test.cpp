/*
 * Checks the JSON document that ExportBackup builds from a store: its members, the persona taken
 * from the settings, the order and length of its lists, and the result when a table is missing. An
 * unreadable mounts table leaves a null in the document, whereas a missing tasks table makes the
 * whole export throw.
 */
#include "store/export.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time.h"
#include "store/settings.h"
#include "store_fixture.h"

namespace orvi::store {
namespace {

class ExportTest : public StoreTest {
 protected:
  // The pinned time is not tied to a store, so it would carry over into later tests if it were not
  // cleared here.
  void TearDown() override { base::SetNowForTest(std::nullopt); }

  // Keeps the order in which the document iterates, so the comparison catches a moved member as
  // well as a missing or extra one.
  static std::vector<std::string> Members(const base::Json& doc) {
    std::vector<std::string> names;
    for (auto it = doc.begin(); it != doc.end(); ++it) names.push_back(it.key());
    return names;
  }
};

TEST_F(ExportTest, MembersInOrderWithPersonaAndVersion) {
  base::SetNowForTest(base::ParseRFC3339("2026-03-01T08:00:00Z").value());
  UpdateSettings(*store_, {{"bot_name", "小助"}, {"owner_name", "林"}});

  const base::Json doc = ExportBackup(*store_);

  EXPECT_EQ(Members(doc),
            (std::vector<std::string>{"exportedAt", "memories", "messages", "mounts", "persona",
                                      "projects", "reminders", "tasks", "updates", "version"}));
  EXPECT_EQ(doc["exportedAt"], "2026-03-01T08:00:00Z");
  EXPECT_EQ(doc["version"], "orvi-1.0");
  EXPECT_EQ(base::Dump(doc["persona"]),
            R"({"bot_avatar_data":"","bot_avatar_preset":"aria","bot_name":"小助",)"
            R"("bot_persona":"","bot_style":"chief_of_staff","owner_name":"林"})");
  // This test adds no tasks, updates or memories, so these are the rows the store starts with.
  EXPECT_EQ(doc["tasks"].size(), 25u);
  EXPECT_EQ(doc["updates"].size(), 24u);
  EXPECT_EQ(doc["memories"].size(), 4u);
  // A list without rows is an empty array, which keeps it distinct from the null of a list that
  // could not be read.
  EXPECT_EQ(doc["messages"], base::Json::array());
  EXPECT_EQ(doc["mounts"], base::Json::array());
  EXPECT_EQ(doc["projects"], base::Json::array());
}

TEST_F(ExportTest, EveryReminderFiredFirstAndTheLastHundredMessagesOldestFirst) {
  // Every third of the 90 reminders is fired, which scatters 30 of them among 60 pending ones. All
  // share one remind_at, so the time cannot bring the fired ones to the front.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 90) "
      "INSERT INTO reminders(title, remind_at, status, created_at) "
      "SELECT 'r' || i, '2026-03-01 08:00', CASE WHEN i % 3 = 0 THEN 'fired' ELSE 'pending' END, "
      "'c' FROM n");
  // All 105 messages share one created_at. Keeping the newest 100 drops m1 to m5, so m6 has to
  // come first.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 105) "
      "INSERT INTO assistant_messages(role, content, created_at) "
      "SELECT 'user', 'm' || i, 'c' FROM n");

  const base::Json doc = ExportBackup(*store_);

  const base::Json& reminders = doc["reminders"];
  ASSERT_EQ(reminders.size(), 90u);
  for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(reminders[i]["status"], "fired") << i;
  EXPECT_EQ(reminders[30]["status"], "pending");

  const base::Json& messages = doc["messages"];
  ASSERT_EQ(messages.size(), 100u);
  EXPECT_EQ(messages.front()["content"], "m6");
  EXPECT_EQ(messages.back()["content"], "m105");
}

TEST_F(ExportTest, AListThatCannotBeReadIsNull) {
  Exec("ALTER TABLE mounts RENAME TO mounts_elsewhere");
  const base::Json doc = ExportBackup(*store_);
  EXPECT_TRUE(doc.contains("mounts"));
  EXPECT_TRUE(doc["mounts"].is_null());
  EXPECT_EQ(doc["tasks"].size(), 25u);
  EXPECT_EQ(doc["memories"].size(), 4u);
}

TEST_F(ExportTest, NoDocumentWithoutTheTasks) {
  Exec("ALTER TABLE tasks RENAME TO tasks_elsewhere");
  EXPECT_THROW(ExportBackup(*store_), StoreError);
}

}  // namespace
}  // namespace orvi::store
