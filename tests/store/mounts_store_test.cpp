/*
 * Tests mounts, which live in two places: a row in the mounts table and a symbolic link, named
 * after the alias, in the mounts folder. Real folders under tree_ are mounted through AddMount,
 * and the tests then look at both the returned rows and the links. RefusalOf turns a thrown
 * orvi::Error into its text so that accepted and refused input can be compared alike. Tests that
 * need other start-up folders reset store_ and call Store::Open with their own arguments.
 */
#include "store/mounts_store.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/time.h"
#include "store_fixture.h"
#include "support/temp_home.h"

namespace orvi::store {
namespace {

namespace fs = std::filesystem;

constexpr char kAliasRefused[] = "挂载别名仅支持字母、数字、短横线或下划线（1–32 字符）";

// Runs the test in another working folder and goes back afterwards.
class ScopedCwd {
 public:
  // old_ is filled before the body runs, so it holds the folder from before the change. The
  // working folder belongs to the whole process, which is why it must be put back.
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

class MountStoreTest : public StoreTest {
 protected:
  testing::TempDir tree_;

  // The test time is not tied to the fixture object, so without this the next test would start
  // with a frozen clock.
  void TearDown() override { base::SetNowForTest(std::nullopt); }

  std::string Folder(const std::string& name) {
    fs::create_directories(tree_.Sub(name));
    return tree_.Sub(name);
  }
  std::string MountsDir() const { return home_.home() + "/mounts"; }
  // read_symlink gives the target as stored in the link and throws when there is no link, which
  // fails the test.
  std::string LinkTarget(const std::string& alias) {
    return fs::read_symlink(MountsDir() + "/" + alias).string();
  }

  // An empty result means the mount was accepted, and then it has really been added. Exceptions of
  // other types pass through and fail the test.
  std::string RefusalOf(const std::string& alias, const std::string& path) {
    try {
      AddMount(*store_, alias, path, "");
    } catch (const orvi::Error& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(MountStoreTest, AddingAnAliasAgainReplacesItsPathAndKeepsItsIdentity) {
  base::SetNowForTest(base::ParseRFC3339("2026-03-01T08:00:00Z").value());
  Mount first = AddMount(*store_, " docs ", Folder("one"), "  first ");
  // Disabled by hand so that the second add can be seen to switch the mount on again.
  Exec("UPDATE mounts SET enabled = 0");
  base::SetNowForTest(base::ParseRFC3339("2026-03-02T08:00:00Z").value());

  Mount second = AddMount(*store_, "docs", Folder("two"), "second");

  EXPECT_EQ(first.Alias, "docs");
  EXPECT_EQ(first.Description, "first");
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.CreatedAt, "2026-03-01T08:00:00Z");
  EXPECT_EQ(second.Path, tree_.Sub("two"));
  EXPECT_EQ(second.Description, "second");
  EXPECT_TRUE(second.Enabled);
  EXPECT_TRUE(second.Exists);
  // Exactly one mount means that the row was replaced, not joined by another.
  EXPECT_EQ(ListMounts(*store_), std::vector<Mount>{second});
  EXPECT_EQ(LinkTarget("docs"), tree_.Sub("two"));
}

TEST_F(MountStoreTest, AliasesFollowTheAliasRuleBeforeThePathIsLookedAt) {
  const std::string folder = Folder("f");
  // The last alias has 32 characters, 26 letters and 6 digits, the longest allowed. The refused
  // list below ends with one of 33.
  for (const char* alias : {"a", "A_1", "x-y", "0ab", "abcdefghijklmnopqrstuvwxyz012345"}) {
    SCOPED_TRACE(alias);
    EXPECT_EQ(RefusalOf(alias, folder), "");
  }
  for (const char* alias :
       {"-a", "_a", "中文", "", " ", "a b", "a/b", "..", "abcdefghijklmnopqrstuvwxyz0123456"}) {
    SCOPED_TRACE(alias);
    // The folder does not exist either, so getting the alias message proves that the alias is
    // checked first.
    EXPECT_EQ(RefusalOf(alias, "/no/such/folder"), kAliasRefused);
  }
}

TEST_F(MountStoreTest, PathsAreExpandedMadeAbsoluteAndMustBeFolders) {
  const std::string user_home = home_.user_home();
  fs::create_directories(user_home + "/docs");
  const std::string work = Folder("work");
  // These folders are really named "~" and "~\docs". They let the test show that only "~/" stands
  // for the user's home, while the other two spellings are ordinary relative names.
  fs::create_directories(work + "/~");
  fs::create_directories(work + "/~\\docs");
  fs::create_directories(work + "/rel/sub");
  std::ofstream(work + "/note.txt") << "x";
  ScopedCwd cwd(work);

  const struct {
    const char* path;
    std::string want;
  } accepted[] = {
      {" ~/docs ", user_home + "/docs"},
      {"~/docs/../docs/", user_home + "/docs"},
      {"~", work + "/~"},
      {"~\\docs", work + "/~\\docs"},
      {"rel/./sub", work + "/rel/sub"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(AddMount(*store_, "m", c.path, "").Path, c.want);
  }

  EXPECT_EQ(RefusalOf("m", "note.txt"), "目标目录不存在或不是文件夹: " + work + "/note.txt");
  EXPECT_EQ(RefusalOf("m", "missing"), "目标目录不存在或不是文件夹: " + work + "/missing");
  // The explicit length 5 keeps the leading NUL, which would otherwise end the literal at once. If
  // the path were cut there, it would be the existing folder work and be accepted. The message
  // shows the NUL as a backslash and a zero.
  EXPECT_EQ(RefusalOf("m", work + std::string("\0/rel", 5)),
            "目标目录不存在或不是文件夹: " + work + "\\0/rel")
      << "a NUL byte must not cut the path short";
}

TEST_F(MountStoreTest, AMountWhoseFolderIsGoneReadsAsMissing) {
  AddMount(*store_, "docs", Folder("gone"), "");
  fs::remove(tree_.Sub("gone"));

  // The row is still there. Whether the folder exists is found out when the mount is read, not
  // when it was added.
  std::optional<Mount> m = GetMountByAlias(*store_, "docs");

  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->Exists);
  EXPECT_FALSE(GetMountByAlias(*store_, "Docs").has_value()) << "aliases compare exactly";
  EXPECT_FALSE(GetMountByAlias(*store_, " docs").has_value());
}

TEST_F(MountStoreTest, RemovingTakesTheRowAndOnlyTheLink) {
  const std::string folder = Folder("keep");
  std::ofstream(folder + "/a.md") << "kept";
  AddMount(*store_, "docs", folder, "");
  AddMount(*store_, "real", Folder("other"), "");
  // A real folder in place of the link, with something in it.
  fs::remove(MountsDir() + "/real");
  // Since this folder is not empty, removing the mount must neither fail on it nor delete what is
  // inside.
  fs::create_directories(MountsDir() + "/real/inside");

  EXPECT_TRUE(RemoveMount(*store_, "docs"));
  EXPECT_TRUE(RemoveMount(*store_, "real"));

  // symlink_status looks at the link itself. A plain exists follows it and would also report false
  // for a link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(MountsDir() + "/docs")));
  EXPECT_TRUE(fs::exists(folder + "/a.md")) << "the mounted folder is never touched";
  EXPECT_TRUE(fs::is_directory(MountsDir() + "/real/inside"));
  EXPECT_TRUE(ListMounts(*store_).empty());
}

TEST_F(MountStoreTest, RemovingAnUnknownAliasLeavesTheMountsFolderAlone) {
  fs::create_directories(MountsDir());
  // A link without a row. Removal goes by the table, so a link it has no row for is not its to
  // delete.
  fs::create_directory_symlink(Folder("x"), MountsDir() + "/ghost");

  EXPECT_FALSE(RemoveMount(*store_, "ghost"));

  EXPECT_TRUE(fs::is_symlink(MountsDir() + "/ghost"));
}

TEST_F(MountStoreTest, AStoreWithoutAMountsFolderKeepsNoLinks) {
  store_.reset();
  // The second argument is the mounts folder, and an empty one means that only rows are kept.
  store_ = Store::Open(db_path_, "", "");

  Mount m = AddMount(*store_, "docs", Folder("f"), "");

  EXPECT_TRUE(m.Exists);
  EXPECT_FALSE(fs::exists(fs::symlink_status(MountsDir() + "/docs")));
  EXPECT_TRUE(RemoveMount(*store_, "docs"));
}

TEST_F(MountStoreTest, TheDefaultFolderBecomesTheFirstMountOnly) {
  store_.reset();
  const std::string missing = tree_.Sub("missing");
  // The third argument is the default folder, mounted on opening if it exists and the table is
  // empty.
  store_ = Store::Open(db_path_, MountsDir(), missing);
  EXPECT_TRUE(ListMounts(*store_).empty()) << "a folder that does not exist is not mounted";

  store_.reset();
  store_ = Store::Open(db_path_, MountsDir(), Folder("material"));
  std::vector<Mount> mounts = ListMounts(*store_);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].Alias, "tormel");
  EXPECT_EQ(mounts[0].Path, tree_.Sub("material"));
  EXPECT_FALSE(mounts[0].Description.empty());
  EXPECT_EQ(LinkTarget("tormel"), tree_.Sub("material"));

  store_.reset();
  store_ = Store::Open(db_path_, MountsDir(), Folder("other"));
  mounts = ListMounts(*store_);
  ASSERT_EQ(mounts.size(), 1u) << "only an empty mounts table gets the default";
  EXPECT_EQ(mounts[0].Path, tree_.Sub("material"));
}

}  // namespace
}  // namespace orvi::store
