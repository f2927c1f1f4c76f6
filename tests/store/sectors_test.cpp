/*
 * Checks how sector names are parsed, cleaned, stored, added and renamed. The first tests call
 * ParseSectors and CleanSectors on plain values; the fixture tests set a list with UpdateSectors,
 * act on it, and read it back through GetSectors or as the raw custom_sectors setting. Tasks and
 * projects carry their sector as text of their own, apart from the list, so the rename tests look
 * at both sides. Rows are inserted by plain SQL, which lets a task hold a sector that the list
 * lacks.
 */
#include "store/sectors.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "store/settings.h"
#include "store_fixture.h"

namespace orvi::store {
namespace {

// Repeats a whole string, since one Chinese character is several bytes: 字 is three bytes in UTF-8,
// so 20 of them make 60 bytes but count as 20 characters.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ParseSectorsTest, AnythingButAUsableListReadsAsTheStarterList) {
  for (const char* stored :
       {"", "   ", "[]", "null", "not json", "{\"a\":1}", "[1, 2]", "[\"  \", \"\\u3000\"]"}) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(ParseSectors(stored), StarterSectors());
  }
  EXPECT_EQ(StarterSectors().size(), 8u);
  EXPECT_EQ(PersonalSector(), "个人事务");
}

TEST(ParseSectorsTest, StoredListIsCleaned) {
  EXPECT_EQ(ParseSectors(R"([" 销售 ", "研发", "研发"])"), (SectorList{"销售", "研发"}));
}

TEST(CleanSectorsTest, RulesOfAName) {
  // Length is counted in characters, not bytes, and names are compared after trimming and case
  // folding. " Sales ", "sales" and "SALES" therefore become one entry, spelled like the first.
  const struct {
    const char* label;
    SectorList in;
    SectorList want;
  } cases[] = {
      {"blank names are dropped", {" ", "", "A"}, {"A"}},
      {"Unicode blanks are trimmed", {"\u3000销售\u00a0"}, {"销售"}},
      {"a 20-character Chinese name is kept", {repeat("字", 20)}, {repeat("字", 20)}},
      {"a 21-character name is dropped", {repeat("字", 21), "B"}, {"B"}},
      {"the first of two names that differ in case wins, trimmed",
       {" Sales ", "sales", "SALES"},
       {"Sales"}},
      {"Unicode case folds too", {"Ärzte", "ärzte"}, {"Ärzte"}},
      {"nothing usable gives an empty list", {" "}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(CleanSectors(c.in), c.want);
  }
}

// The cut is made at the end: of S0 to S29 the first 24 stay, and S24 to S29 are dropped.
TEST(CleanSectorsTest, KeepsAtMostTwentyFourNames) {
  SectorList thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back("S" + std::to_string(i));
  SectorList got = CleanSectors(thirty);
  // ASSERT ends the test on a wrong size, because front() and back() of an empty vector are
  // undefined.
  ASSERT_EQ(got.size(), 24u);
  EXPECT_EQ(got.front(), "S0");
  EXPECT_EQ(got.back(), "S23");
}

class SectorsTest : public StoreTest {
 protected:
  // The setting's text before ParseSectors sees it, so a test can tell what was written from what
  // an unusable text would be read as.
  std::string Stored() { return GetSettings(*store_).at("custom_sectors"); }
  // Bypasses CreateTask, so the sector list is not touched. The 'x' stamps are placeholders that
  // these tests do not read.
  void AddTask(const std::string& id, const std::string& sector) {
    Exec(
        "INSERT INTO tasks(id, quad, sector, title, created_at, updated_at) "
        "VALUES(?, 'q1', ?, 'T', 'x', 'x')",
        {id, sector});
  }
  void AddProject(const std::string& id, const std::string& sector) {
    Exec(
        "INSERT INTO projects(id, name, sector, created_at, updated_at) "
        "VALUES(?, ?, ?, 'x', 'x')",
        {id, id, sector});
  }
};

// An update without a usable name writes the generic list, while unusable stored text is read as
// the starter list. The two fallbacks must not be mixed up.
TEST_F(SectorsTest, UpdateWithNothingUsableStoresTheGenericList) {
  for (const SectorList& names : {SectorList{}, SectorList{" ", "\u3000"}}) {
    EXPECT_EQ(UpdateSectors(*store_, names), GenericSectors());
    EXPECT_EQ(GetSectors(*store_), GenericSectors());
    // Both sides are compared as JSON values, so spacing and escapes in the stored text do not
    // matter.
    EXPECT_EQ(base::Parse(Stored()), base::Json(GenericSectors()));
  }
}

TEST_F(SectorsTest, FirstEnsuredSectorStoresTheStarterListFollowedByIt) {
  // The eight starter names are written out together with the trimmed new one, which makes nine in
  // the setting.
  EXPECT_TRUE(EnsureSector(*store_, " 新板块 "));
  SectorList want = StarterSectors();
  want.push_back("新板块");
  EXPECT_EQ(GetSectors(*store_), want);
  EXPECT_EQ(base::Parse(Stored()), base::Json(want));
}

TEST_F(SectorsTest, EnsureRefusesWhatCannotBeAdded) {
  UpdateSectors(*store_, {"Sales", "研发"});
  // "sales" folds to the listed "Sales", so it counts as present although the spelling differs.
  EXPECT_FALSE(EnsureSector(*store_, "sales"));
  EXPECT_FALSE(EnsureSector(*store_, "  "));
  EXPECT_FALSE(EnsureSector(*store_, repeat("字", 21)));
  EXPECT_EQ(GetSectors(*store_), (SectorList{"Sales", "研发"}));

  SectorList full;
  for (int i = 0; i < 24; ++i) full.push_back("S" + std::to_string(i));
  // 24 names fill the list, so the valid name that follows would be the 25th and is refused.
  UpdateSectors(*store_, full);
  EXPECT_FALSE(EnsureSector(*store_, "one more"));
  EXPECT_EQ(GetSectors(*store_).size(), 24u);
}

TEST_F(SectorsTest, RenameCarriesTasksAndProjectsAlong) {
  UpdateSectors(*store_, {"销售", "研发"});
  AddTask("t_1", "销售");
  AddTask("t_2", "研发");
  AddProject("p_1", "销售");

  // The new name is trimmed and takes the old one's place at the front. t_2 is in another sector
  // and shows that the row update is limited to the old name.
  EXPECT_EQ(RenameSector(*store_, "销售", " 增长 "), (SectorList{"增长", "研发"}));
  EXPECT_EQ(Scalar("SELECT sector FROM tasks WHERE id = 't_1'"), "增长");
  EXPECT_EQ(Scalar("SELECT sector FROM tasks WHERE id = 't_2'"), "研发");
  EXPECT_EQ(Scalar("SELECT sector FROM projects WHERE id = 'p_1'"), "增长");
  EXPECT_EQ(GetSectors(*store_), (SectorList{"增长", "研发"}));
}

TEST_F(SectorsTest, RenamingAnUnlistedSectorAppendsTheNewNameAndStillRenames) {
  UpdateSectors(*store_, {"销售"});
  AddTask("t_1", "旧的");
  EXPECT_EQ(RenameSector(*store_, "旧的", "新的"), (SectorList{"销售", "新的"}));
  EXPECT_EQ(Scalar("SELECT sector FROM tasks WHERE id = 't_1'"), "新的");
}

TEST_F(SectorsTest, RenameIntoAListedNameMergesButTasksKeepTheNameAsGiven) {
  UpdateSectors(*store_, {"Sales", "Ops"});
  AddTask("t_1", "Ops");
  // "SALES" folds to the listed "Sales", so "Ops" leaves the list and no entry is added, while the
  // task gets the spelling that was passed in.
  EXPECT_EQ(RenameSector(*store_, "Ops", "SALES"), (SectorList{"Sales"}));
  EXPECT_EQ(Scalar("SELECT sector FROM tasks WHERE id = 't_1'"), "SALES");
}

TEST_F(SectorsTest, RenameRefusesBadNames) {
  const struct {
    std::string old_name, new_name, message;
  } cases[] = {
      {"", "x", "板块名称不能为空"},
      {"x", " \u3000", "板块名称不能为空"},
      {"x", repeat("字", 21), "板块名称不能超过 20 个字"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_name);
    try {
      RenameSector(*store_, c.old_name, c.new_name);
      ADD_FAILURE() << "no error";
    } catch (const orvi::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Exactly 20 characters pass. "x" is not in the list either, so the refusals above come from the
  // names themselves and not from an unlisted old name.
  EXPECT_NO_THROW(RenameSector(*store_, "x", repeat("字", 20)));
}

TEST_F(SectorsTest, FailedRenameChangesNothing) {
  // The list is set before the trigger exists, because updates of that row are refused from then
  // on.
  UpdateSectors(*store_, {"销售", "研发"});
  AddTask("t_1", "销售");
  AddProject("p_1", "销售");
  // The list is written last; make that write fail.
  Exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON settings WHEN NEW.key = 'custom_sectors' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");

  EXPECT_THROW(RenameSector(*store_, "销售", "增长"), StoreError);
  // The rows were changed before the list write aborted, so the old values show that all three
  // writes share one transaction.
  EXPECT_EQ(Scalar("SELECT sector FROM tasks WHERE id = 't_1'"), "销售");
  EXPECT_EQ(Scalar("SELECT sector FROM projects WHERE id = 'p_1'"), "销售");
  EXPECT_EQ(GetSectors(*store_), (SectorList{"销售", "研发"}));
}

}  // namespace
}  // namespace orvi::store
