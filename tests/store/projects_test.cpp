/*
 * Checks the rules for project fields and the functions that create, change, find, list and delete
 * projects. The first three tests run normalising and checking functions over tables of inputs and
 * touch no store. The others work through `store_`: they make projects, change them by patch or by
 * plain SQL, and compare what the store then returns or what a query finds in the tables. Refusals
 * are compared by their exact text, so rewording a message in the store breaks these tests. Plain
 * SQL sets up states such as fixed times, odd task statuses and triggers that make a statement
 * fail.
 */
#include "store/projects.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/errors.h"
#include "store/sectors.h"
#include "store_fixture.h"

namespace orvi::store {
namespace {

// The wanted slugs fix the order of the steps: lower-case, turn each run of other characters into
// one dash, strip both ends, and cut to 32 bytes last. So 31 letters plus " b" first become 33
// bytes ending in "-b"; the cut takes the b and leaves the dash, because nothing is stripped
// afterwards. Letters outside ASCII are not transliterated: the first one of " Ünïcode Name "
// turns into a leading dash and is stripped, the second stays as the dash in "n-code".
TEST(ProjectRulesTest, Slugs) {
  const struct {
    const char* label;
    std::string in;
    std::string want;
  } cases[] = {
      {"punctuation at the end goes", "My Project!", "my-project"},
      {"one blank between two words", "two words", "two-words"},
      {"dashes and underscores are stripped from both ends", "--x--", "x"},
      {"other characters become a dash, underscore kept", "A_b.c", "a_b-c"},
      {"a run of several becomes one dash", "a .,; b", "a-b"},
      {"Chinese only gives no slug", "中文项目", ""},
      {"non-ASCII letters are runs of their own", " Ünïcode Name ", "n-code-name"},
      {"cut to 32 bytes", std::string(40, 'a'), std::string(32, 'a')},
      {"the cut may end on a dash", std::string(31, 'a') + " b", std::string(31, 'a') + "-"},
      {"blank gives nothing", "\u3000 ", ""},
  };
  for (const auto& c : cases) {
    // Names the failing row, as the rows share one assertion.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(NormalizeProjectSlug(c.in), c.want);
  }
}

// Neither function refuses a value. After trimming, anything but # with six hex digits becomes
// #22c55e, and an unknown status becomes active. A valid colour keeps its letter case, while a
// status is lower-cased.
TEST(ProjectRulesTest, ColoursAndStatuses) {
  const struct {
    const char* in;
    const char* want;
  } colours[] = {
      {"#ABCDEF", "#ABCDEF"},  {" #a1b2c3 ", "#a1b2c3"}, {"red", "#22c55e"},
      {"#abc", "#22c55e"},     {"#abcdeg", "#22c55e"},   {"", "#22c55e"},
      {"#abcdef0", "#22c55e"},
  };
  for (const auto& c : colours) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeProjectColor(c.in), c.want);
  }
  const struct {
    const char* in;
    const char* want;
  } statuses[] = {
      {"Paused ", "paused"}, {"ARCHIVED", "archived"}, {"completed", "completed"},
      {"done", "active"},    {"", "active"},
  };
  for (const auto& c : statuses) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeProjectStatus(c.in), c.want);
  }
}

TEST(ProjectRulesTest, Aliases) {
  // The last one has 32 characters (1 + 26 + 5), the greatest length allowed.
  for (const char* ok : {"a", "tormel", "A1_b-c", "0abcdefghijklmnopqrstuvwxyz01234"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(IsValidAlias(ok));
  }
  // The first character must be a letter or digit, so "_a" and "-a" fail although both signs may
  // follow later, as in "A1_b-c". The last one has 33 characters, one too many.
  for (const char* bad :
       {"", "_a", "-a", "a b", "资料", "a.b", "0abcdefghijklmnopqrstuvwxyz012345"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsValidAlias(bad));
  }
}

// Adds project helpers to the store fixture; they throw or return what the store does and assert
// nothing themselves.
class ProjectsTest : public StoreTest {
 protected:
  // An empty slug makes CreateProject derive one from the name, and an empty id makes it generate
  // one.
  Project Create(const std::string& name, const std::string& slug = "",
                 const std::string& id = "") {
    Project p;
    p.ID = id;
    p.Name = name;
    p.Slug = slug;
    return CreateProject(*store_, p);
  }
  // The message of the orvi::Error that `f` throws, "" when it throws none.
  template <class F>
  std::string Refusal(F f) {
    // Other exception types pass through and fail the test, so an expected "" means that the call
    // succeeded.
    try {
      f();
    } catch (const orvi::Error& e) {
      return e.what();
    }
    return "";
  }
  // Writes the row directly, so a test may use a status such as "frozen". The project comes before
  // the status in the parameters but after it in the SQL, hence the swapped order of the bound
  // values.
  void AddTask(const std::string& id, const std::string& project, const std::string& status) {
    Exec(
        "INSERT INTO tasks(id, quad, sector, title, status, project_id, created_at, updated_at) "
        "VALUES(?, 'q1', 'S', 'T', ?, ?, 'c', 'u')",
        {id, status, project});
  }
  std::vector<std::string> Names(const std::vector<Project>& projects) {
    std::vector<std::string> out;
    for (const auto& p : projects) out.push_back(p.Name);
    return out;
  }
};

TEST_F(ProjectsTest, CreateStoresTrimmedFieldsAndDefaults) {
  Project in;
  in.Name = "  Alpha Launch ";
  in.Sector = " 新板块 ";
  in.Status = "Paused ";
  in.Color = "#ABCDEF";
  in.Owner = " Ilvo ";
  in.DueDate = " 下周 ";
  in.MountAlias = " tormel ";
  Project p = CreateProject(*store_, in);

  EXPECT_EQ(p.Name, "Alpha Launch");
  EXPECT_EQ(p.Slug, "alpha-launch");
  EXPECT_EQ(p.Sector, "新板块");
  EXPECT_EQ(p.Status, "paused");
  EXPECT_EQ(p.Color, "#ABCDEF");
  EXPECT_EQ(p.Owner, "Ilvo");
  EXPECT_EQ(p.DueDate, "下周");  // not checked for its form
  EXPECT_EQ(p.MountAlias, "tormel");
  // A new project counts as last updated at its creation.
  EXPECT_EQ(p.CreatedAt, p.UpdatedAt);
  EXPECT_EQ(p.TotalTasks, 0);
  // The returned record must equal the stored one, so CreateProject has to hand back the trimmed
  // and defaulted values, not its input.
  EXPECT_EQ(GetProject(*store_, p.ID), p);
  // The sector was offered to the list.
  const SectorList sectors = GetSectors(*store_);
  EXPECT_NE(std::find(sectors.begin(), sectors.end(), "新板块"), sectors.end());
}

// A bad status or colour is replaced on creation, whereas a blank name or a bad alias is refused.
TEST_F(ProjectsTest, InvalidStatusAndColourFallBackOnCreate) {
  Project in;
  in.Name = "A";
  in.Status = "done";
  in.Color = "red";
  Project p = CreateProject(*store_, in);
  EXPECT_EQ(p.Status, "active");
  EXPECT_EQ(p.Color, "#22c55e");
}

// Reserved words are matched without regard to case but quoted in the message as given. The length
// limit lies between the 64 characters that pass and the 65 that do not.
TEST_F(ProjectsTest, GivenIdsAreCheckedAndMadeIdsHaveTheStoreForm) {
  const std::string form = "项目 ID 只能包含字母、数字、下划线或连字符（最长 64 位）";
  const struct {
    std::string id;
    std::string refusal;
  } cases[] = {
      {"New", "项目 ID 不能使用保留词: New"},
      {"ALL", "项目 ID 不能使用保留词: ALL"},
      {"none", "项目 ID 不能使用保留词: none"},
      {"a b", form},
      {"项目", form},
      {"p.1", form},
      {std::string(65, 'x'), form},
      {"proj_01", ""},
      {std::string(64, 'y'), ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A fresh name for each row keeps the uniqueness checks from answering in place of the id
    // check.
    std::string name = "P" + std::to_string(n++);
    EXPECT_EQ(Refusal([&] { Create(name, "", c.id); }), c.refusal);
    if (c.refusal.empty()) {
      EXPECT_EQ(GetProject(*store_, c.id).value().Name, name);
    }
  }
  // Just the two accepted ids left a row; a refused one must not.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 2);

  const std::string made = Create("Made").ID;
  // The shortest id of this form has 12 characters: "p_", one hex digit, "_" and 8 more. The check
  // has to stop the test here, because size() - 9 is unsigned and would wrap round for a shorter
  // text.
  ASSERT_GT(made.size(), 11u);
  EXPECT_EQ(made.substr(0, 2), "p_");
  EXPECT_EQ(made[made.size() - 9], '_');
  // The first character after "p_" that is no hex digit must be the second underscore, so the part
  // between them is hex throughout.
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef", 2), made.size() - 9);
}

// "Alpha" collides by name and also by its derived slug "alpha"; the wanted message shows that the
// name is checked first. A slug collision reports the normalised slug, so "MY-PROJECT" appears as
// @my-project.
TEST_F(ProjectsTest, NamesAndSlugsAreUniqueWithoutRegardToCase) {
  Create("alpha");
  Create("Other", "my-project");
  Create("中文项目");
  Create("Ärzte");
  const struct {
    const char* label;
    const char* name;
    const char* slug;
    const char* refusal;
  } cases[] = {
      {"name in other case", "Alpha", "", "项目名称已存在：Alpha"},
      {"slug made from the name", "My Project", "", "项目别名已存在：@my-project"},
      {"given slug in other case", "New one", "MY-PROJECT", "项目别名已存在：@my-project"},
      {"same Chinese name", "中文项目", "", "项目名称已存在：中文项目"},
      {"Unicode case", "ärzte", "", "项目名称已存在：ärzte"},
      {"another Chinese name: both without slug", "另一个项目", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Refusal([&] { Create(c.name, c.slug); }), c.refusal);
  }
  // An empty slug is exempt from uniqueness; otherwise a second project with a purely Chinese name
  // could not be created.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects WHERE slug = ''"), 2);
}

TEST_F(ProjectsTest, BlankNameAndBadAliasAreRefused) {
  // The ideographic space U+3000 counts as blank too.
  EXPECT_EQ(Refusal([&] { Create(" \u3000"); }), "项目名称不能为空");
  Project in;
  in.Name = "A";
  in.MountAlias = "bad alias";
  EXPECT_EQ(Refusal([&] { CreateProject(*store_, in); }), "挂载目录别名格式无效");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 0);
}

TEST_F(ProjectsTest, InsertFailureCarriesTheDatabaseText) {
  // The trigger makes the INSERT itself fail after the store's own checks have passed.
  Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON projects BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");
  try {
    Create("A");
    FAIL() << "no error";
  } catch (const StoreError& e) {
    EXPECT_EQ(std::string(e.what()), "refused");
  }
}

// A bad value is treated differently by field: a blank name leaves the old one, an invalid colour
// falls back to the default, and an empty goal is stored as empty. Owner is absent from the patch
// and must survive.
TEST_F(ProjectsTest, UpdateAppliesOnlyGivenFields) {
  Project in;
  in.Name = "Alpha";
  in.Owner = "Ilvo";
  in.Goal = "ship";
  in.Color = "#123456";
  Project p = CreateProject(*store_, in);

  ProjectPatch patch;
  patch.Name = "  ";        // blank: kept
  patch.Status = "done";    // not a project status: kept
  patch.Color = "#abc";     // invalid: reset
  patch.Goal = "";          // blank: cleared
  patch.Sector = " 销售 ";  // trimmed
  Project got = UpdateProject(*store_, p.ID, patch);
  EXPECT_EQ(got.Name, "Alpha");
  EXPECT_EQ(got.Slug, "alpha");
  EXPECT_EQ(got.Status, "active");
  EXPECT_EQ(got.Color, "#22c55e");
  EXPECT_EQ(got.Goal, "");
  EXPECT_EQ(got.Owner, "Ilvo");
  EXPECT_EQ(got.Sector, "销售");
  EXPECT_EQ(got.CreatedAt, p.CreatedAt);

  ProjectPatch status;
  status.Status = " Completed ";
  EXPECT_EQ(UpdateProject(*store_, p.ID, status).Status, "completed");
}

// Unlike on creation, an empty slug in a patch is not derived from the name again: it clears the
// slug, and so does "!!!", which normalises to nothing.
TEST_F(ProjectsTest, UpdatedSlugIsNormalisedAndMayClear) {
  const std::string id = Create("Alpha", "alpha").ID;
  const struct {
    const char* slug;
    const char* want;
  } cases[] = {{"New Key", "new-key"}, {"", ""}, {"A", "a"}, {"!!!", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    ProjectPatch patch;
    patch.Slug = c.slug;
    EXPECT_EQ(UpdateProject(*store_, id, patch).Slug, c.want);
  }
}

TEST_F(ProjectsTest, UpdateChecksUniquenessAgainstOthersOnly) {
  const std::string id = Create("Alpha", "alpha").ID;
  Create("Beta", "beta");

  ProjectPatch own_case;
  // The same name in other case would collide with the project's own row if the check did not
  // leave that row out.
  own_case.Name = "ALPHA";
  EXPECT_EQ(UpdateProject(*store_, id, own_case).Name, "ALPHA");

  ProjectPatch taken_name;
  taken_name.Name = "beta";
  EXPECT_EQ(Refusal([&] { UpdateProject(*store_, id, taken_name); }), "项目名称已存在：beta");
  ProjectPatch taken_slug;
  taken_slug.Slug = "Beta";
  EXPECT_EQ(Refusal([&] { UpdateProject(*store_, id, taken_slug); }), "项目别名已存在：@beta");
  EXPECT_EQ(GetProject(*store_, id)->Slug, "alpha");
}

// Creation and update word this refusal differently, so the two messages must not be merged. The
// alias is trimmed before it is checked, as " docs " shows.
TEST_F(ProjectsTest, UpdateRefusesABadAliasWithItsOwnMessage) {
  const std::string id = Create("Alpha").ID;
  ProjectPatch patch;
  patch.MountAlias = "_x";
  EXPECT_EQ(Refusal([&] { UpdateProject(*store_, id, patch); }),
            "绑定目录别名格式无效，仅允许字母、数字、下划线和连字符");
  patch.MountAlias = " docs ";
  EXPECT_EQ(UpdateProject(*store_, id, patch).MountAlias, "docs");
}

TEST_F(ProjectsTest, UpdateOfAnUnknownIdIsProjectNotFound) {
  ProjectPatch patch;
  patch.Name = "x";
  try {
    UpdateProject(*store_, " p_missing", patch);
    FAIL() << "no error";
  } catch (const ProjectNotFound& e) {
    // The id is quoted untrimmed: one blank belongs to the message and the second to the id.
    EXPECT_EQ(std::string(e.what()), "项目不存在:  p_missing");
  }
  // Still an orvi::Error for callers that only show the text.
  EXPECT_THROW(UpdateProject(*store_, "nope", patch), orvi::Error);
}

TEST_F(ProjectsTest, FindByRefPrefersIdThenNameOrSlugInListOrder) {
  const std::string a = Create("Alpha", "alpha-key").ID;
  Create(a);  // a project named like the first one's id
  const std::string archived = Create("Old Thing").ID;
  ProjectPatch archive;
  archive.Status = "archived";
  UpdateProject(*store_, archived, archive);
  // An archived project's name is an active project's slug: the active one
  // comes first in list order.
  const std::string shadow = Create("Shadow", "x-shadow").ID;
  UpdateProject(*store_, shadow, archive);
  const std::string front = Create("Front", "shadow").ID;

  const struct {
    std::string ref;
    std::optional<std::string> want;
  } cases[] = {
      {a, a},
      {"  " + a + " ", a},
      {"ALPHA", a},
      {"Alpha-Key", a},
      {"@alpha-key", std::nullopt},
      {"old thing", archived},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"shadow", front},
      {"X-Shadow", shadow},
      {"nothing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    std::optional<Project> got = FindProjectByRef(*store_, c.ref);
    // An exact id wins even over a project bearing that id as its name. Names and slugs match
    // without regard to case after trimming, but a leading @ is not removed.
    EXPECT_EQ(got ? std::optional<std::string>(got->ID) : std::nullopt, c.want);
  }
}

TEST_F(ProjectsTest, ListFiltersByStatusAndOrdersByStatusThenNewest) {
  for (const char* name : {"A1", "P1", "C1", "R1", "A2"}) Create(name);
  Exec("UPDATE projects SET status = 'paused' WHERE name = 'P1'");
  Exec("UPDATE projects SET status = 'completed' WHERE name = 'C1'");
  Exec("UPDATE projects SET status = 'archived' WHERE name = 'R1'");
  // Fixed times make the order within one status certain: A2 is a month newer than A1 and must
  // come first.
  Exec("UPDATE projects SET updated_at = '2026-01-01T00:00:00Z' WHERE name = 'A1'");
  Exec("UPDATE projects SET updated_at = '2026-02-01T00:00:00Z' WHERE name = 'A2'");

  // Statuses run active, paused, completed, archived, which is not alphabetical, and status
  // outranks time.
  EXPECT_EQ(Names(ListProjects(*store_, "all")),
            (std::vector<std::string>{"A2", "A1", "P1", "C1", "R1"}));
  EXPECT_EQ(Names(ListProjects(*store_, " Paused ")), (std::vector<std::string>{"P1"}));
  // An unknown or empty filter lists the projects of any status instead of none.
  EXPECT_EQ(ListProjects(*store_, "bogus").size(), 5u);
  EXPECT_EQ(ListProjects(*store_, "").size(), 5u);
}

TEST_F(ProjectsTest, CountsFollowTheTasks) {
  const std::string busy = Create("Busy").ID;
  const std::string idle = Create("Idle").ID;
  AddTask("t1", busy, "done");
  AddTask("t2", busy, "blocked");
  AddTask("t3", busy, "frozen");
  // A task without a project must not be counted for either one.
  AddTask("t4", "", "open");

  Project p = GetProject(*store_, busy).value();
  // Open means not done, so "frozen" counts as open and "blocked" counts both as open and as
  // blocked. The parts therefore add up to 4 for 3 tasks.
  EXPECT_EQ(std::vector<std::int64_t>({p.TotalTasks, p.OpenTasks, p.DoneTasks, p.BlockedTasks}),
            std::vector<std::int64_t>({3, 2, 1, 1}));
  for (const Project& listed : ListProjects(*store_, "all")) {
    if (listed.ID == idle) {
      EXPECT_EQ(listed.TotalTasks + listed.OpenTasks + listed.DoneTasks + listed.BlockedTasks, 0);
    } else {
      EXPECT_EQ(listed.TotalTasks, 3);
    }
  }
}

TEST_F(ProjectsTest, DeleteKeepsTasksAndJobs) {
  const std::string id = Create("Alpha").ID;
  AddTask("t1", id, "open");
  Exec(
      "INSERT INTO project_jobs(id, project_id, name, prompt, created_at, updated_at) "
      "VALUES('job_1', ?, 'n', 'p', 'c', 'u')",
      {id});

  EXPECT_TRUE(DeleteProject(*store_, id));
  // The task survives without a project, while the job below keeps the id of the deleted one.
  EXPECT_EQ(Scalar("SELECT project_id FROM tasks WHERE id = 't1'"), "");
  EXPECT_EQ(Scalar("SELECT project_id FROM project_jobs"), id);
  EXPECT_FALSE(GetProject(*store_, id).has_value());
  // A second delete finds no row and reports false rather than throwing.
  EXPECT_FALSE(DeleteProject(*store_, id));
}

TEST_F(ProjectsTest, FailedDeleteChangesNothing) {
  const std::string id = Create("Alpha").ID;
  AddTask("t1", id, "open");
  Exec("CREATE TRIGGER refuse BEFORE DELETE ON projects BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_THROW(DeleteProject(*store_, id), StoreError);
  // The task must still point at its project, so detaching tasks and deleting the project have to
  // succeed or fail together.
  EXPECT_EQ(Scalar("SELECT project_id FROM tasks WHERE id = 't1'"), id);
  EXPECT_TRUE(GetProject(*store_, id).has_value());
}

}  // namespace
}  // namespace orvi::store
