/*
 * Checks the JSON form of a command response, the fixed set of action names, the action schema and
 * the file that schema is written to. The type list, the schema and the record's JSON are held
 * against one another, so a type or member changed in one place alone fails here. The file tests
 * point TMPDIR at a folder of their own, call ensureSchemaFile() and then look at the content,
 * file type, mode and left-over names. They start from an empty folder, an old file, a symbolic
 * link and a folder in the file's place.
 */
#include "ai/envelope.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ai/action_schema.h"
#include "support/temp_home.h"

// Cases build records with designated initializers that name only the fields
// they are about; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvi::ai {
namespace {

namespace fs = std::filesystem;
using base::Json;

// An empty actions list is written as [], while usedTools, memorySuggestions and error appear once
// they hold something.
TEST(CommandResponseTest, JsonAlwaysWritesActionsAndLeavesOutEmptyLists) {
  EXPECT_EQ(base::Dump(ToJson(CommandResponse{})),
            R"({"reply":"","actions":[],"engine":"","fallback":false})");

  CommandResponse r;
  r.Reply = "好的";
  r.Actions.push_back({.Type = "create_task", .Summary = "s", .Title = "t"});
  r.UsedTools = {"PMS · query"};
  // Pinned is not set here, yet the JSON below has "pinned":false, unlike the unset fields of the
  // action, which are left out.
  r.MemorySuggestions.push_back({.Category = "rule", .Title = "a", .Content = "b"});
  r.Engine = "local_fallback";
  r.Fallback = true;
  r.Error = "boom";
  EXPECT_EQ(base::Dump(ToJson(r)),
            R"({"reply":"好的","actions":[{"type":"create_task","summary":"s","title":"t"}],)"
            R"("usedTools":["PMS · query"],)"
            R"("memorySuggestions":[{"category":"rule","title":"a","content":"b","pinned":false}],)"
            R"("engine":"local_fallback","fallback":true,"error":"boom"})");
}

TEST(ActionTypeTest, NamesAreExactInBothDirections) {
  std::vector<std::string> names;
  for (ActionType t : kActionTypes) {
    names.emplace_back(ActionTypeName(t));
    EXPECT_EQ(ParseActionType(ActionTypeName(t)), t);
  }
  // The order counts too, because the schema's enum is expected to follow kActionTypes item by
  // item.
  EXPECT_EQ(names,
            (std::vector<std::string>{"create_project", "create_task", "add_progress",
                                      "update_task", "toggle_done", "move_quad", "save_memory",
                                      "create_reminder", "send_channel_message"}));
  // Parsing neither folds case nor trims, so a name with one stray blank is as unknown as
  // delete_task.
  for (const char* other : {"Create_Task", " create_task", "create_task ", "", "delete_task"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(ParseActionType(other), std::nullopt);
  }
}

TEST(ActionSchemaTest, DescribesTheEnvelopeAndEveryActionMemberButDoneItems) {
  const Json& s = ActionSchema();
  EXPECT_EQ(s["type"], "object");
  EXPECT_EQ(s["additionalProperties"], false);
  EXPECT_EQ(s["required"], Json::array({"reply", "actions"}));
  std::vector<std::string> top;
  for (auto it = s["properties"].begin(); it != s["properties"].end(); ++it)
    top.push_back(it.key());
  // Order is part of the expectation: reply comes first and actions last, with the two optional
  // members between them.
  EXPECT_EQ(top, (std::vector<std::string>{"reply", "usedTools", "memorySuggestions", "actions"}));

  const Json& suggestion = s["properties"]["memorySuggestions"]["items"];
  EXPECT_EQ(suggestion["required"], Json::array({"category", "title", "content"}));
  EXPECT_EQ(suggestion["properties"]["category"]["enum"],
            Json::array({"rule", "people", "preference", "context", "decision"}));

  const Json& action = s["properties"]["actions"]["items"];
  EXPECT_EQ(action["additionalProperties"], false);
  EXPECT_EQ(action["required"], Json::array({"type", "summary"}));
  Json types = Json::array();
  for (ActionType t : kActionTypes) types.push_back(ActionTypeName(t));
  EXPECT_EQ(action["properties"]["type"]["enum"], types);

  // The schema's members are the record's JSON members, in order, less the
  // whole list of done items.
  store::Action full{.Type = "x", .Summary = "x"};
  // Empty fields are left out of the record's JSON, so a field without a value would be absent
  // from record_members and the comparison would fail. A string field added to the record and the
  // schema has to join this list.
  for (std::string* field :
       {&full.TaskID,         &full.Title,         &full.Quad,        &full.Sector,
        &full.ProjectID,      &full.ProjectName,   &full.ProjectSlug, &full.ProjectGoal,
        &full.MountAlias,     &full.Owner,         &full.Due,         &full.DueDate,
        &full.Status,         &full.Note,          &full.Progress,    &full.DoneItem,
        &full.MemoryCategory, &full.MemoryContent, &full.RemindAt,    &full.RemindBody,
        &full.Channel,        &full.Message}) {
    *field = "x";
  }
  // Unset flags are left out as well, as the action in the first test shows, so both get a value.
  full.Done = true;
  full.MemoryPinned = true;
  full.DoneList = {"x"};
  std::vector<std::string> record_members;
  // Kept in a variable because items() refers to the object without owning it; a temporary would
  // be gone before the loop body ran.
  const Json record = store::ToJson(full);
  for (auto& [key, value] : record.items()) {
    if (key != "doneItems") record_members.push_back(key);
  }
  std::vector<std::string> schema_members;
  for (auto& [key, value] : action["properties"].items()) schema_members.push_back(key);
  EXPECT_EQ(schema_members, record_members);
  EXPECT_EQ(action["properties"]["done"]["type"], "boolean");
  EXPECT_EQ(action["properties"]["channel"]["enum"], Json::array({"wechat", "feishu", "all"}));
}

// The system temporary folder is a folder of the test's own.
class SchemaFileTest : public ::testing::Test {
 protected:
  orvi::testing::TempDir dir_;
  orvi::testing::ScopedEnv tmpdir_{"TMPDIR", dir_.path()};
  const std::string path_ = dir_.Sub(std::string(kSchemaFileName));

  // A file that cannot be opened reads as an empty string, which then fails the comparison with
  // expected().
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static std::string expected() { return base::Dump(ActionSchema(), 2); }

  // Names in the folder other than the schema file (left-over temporary files).
  std::vector<std::string> strays() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name != kSchemaFileName) names.push_back(name);
    }
    return names;
  }

  // lstat() looks at the name itself and not at what a link points to, so a link still in place
  // fails the S_ISREG checks. If the file is missing, the zeroed struct yields mode 0.
  mode_t mode() const {
    struct stat st {};
    EXPECT_EQ(::lstat(path_.c_str(), &st), 0);
    return st.st_mode;
  }
};

TEST_F(SchemaFileTest, WritesTheWholeSchemaOwnerOnly) {
  EXPECT_EQ(ensureSchemaFile(), path_);
  EXPECT_EQ(read(path_), expected());
  EXPECT_TRUE(S_ISREG(mode()));
  EXPECT_EQ(mode() & 0777, 0600u);
  EXPECT_EQ(base::Parse(read(path_)), ActionSchema());
  EXPECT_TRUE(strays().empty());
}

TEST_F(SchemaFileTest, ReplacesAnOldFileWhole) {
  {
    // The inner block closes the stream, so the old content is written out before the schema
    // replaces it. A single x left behind would break the comparison below.
    std::ofstream old(path_);
    old << std::string(100000, 'x');
  }
  ::chmod(path_.c_str(), 0644);

  // The first call meets a foreign file with mode 0644, the second the file just written. The 0600
  // checked below shows that the old mode is not carried over.
  ensureSchemaFile();
  ensureSchemaFile();

  EXPECT_EQ(read(path_), expected());
  EXPECT_EQ(mode() & 0777, 0600u);
  EXPECT_TRUE(strays().empty());
}

TEST_F(SchemaFileTest, APlantedLinkIsReplacedNotFollowed) {
  const std::string victim = dir_.Sub("victim");
  {
    std::ofstream out(victim);
    out << "keep";
  }
  // Writing through the link would put the schema into victim, so victim must still read "keep"
  // and path_ must become a regular file.
  fs::create_symlink(victim, path_);

  ensureSchemaFile();

  EXPECT_EQ(read(victim), "keep");
  EXPECT_TRUE(S_ISREG(mode()));
  EXPECT_EQ(read(path_), expected());
}

TEST_F(SchemaFileTest, AFolderInTheWayFailsAndLeavesNoTemporaryFile) {
  // A folder in that place has to end in an exception, not in a returned path with no schema
  // behind it. The failed attempt must also clear up after itself and leave the folder alone.
  fs::create_directory(path_);
  EXPECT_THROW(ensureSchemaFile(), SchemaFileError);
  EXPECT_TRUE(strays().empty());
  EXPECT_TRUE(fs::is_directory(path_));
}

}  // namespace
}  // namespace orvi::ai
