/*
 * Checks the folder browser that lists the subfolders of any local path, with the parent folder
 * and shortcuts. HOME is pointed into a temporary folder, so the blank path and "~" lead to a tree
 * the test controls.
 */
#include "mounts/local_dirs.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "support/temp_home.h"

namespace orvi::mounts {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

std::vector<std::string> names(const LocalDirs& dirs) {
  std::vector<std::string> out;
  for (const auto& d : dirs.Dirs) out.push_back(d.Name);
  return out;
}

class ListLocalDirsTest : public ::testing::Test {
 protected:
  testing::TempDir root_;
  // Only names the folder. Tests that need it on disk call Folder("me").
  testing::ScopedEnv home_{"HOME", root_.Sub("me")};

  std::string Folder(const std::string& rel) {
    fs::create_directories(root_.Sub(rel));
    return root_.Sub(rel);
  }
};

TEST_F(ListLocalDirsTest, AnEmptyPathListsTheHomeFolder) {
  const std::string home = Folder("me");
  Folder("me/beta");
  Folder("me/Alpha");
  Folder("me/.config");
  Folder("me/node_modules");
  Folder("me/Desktop");
  Folder("me/Codes");
  std::ofstream(home + "/file.txt") << "x";
  // A link is left out even though its target, beta, is listed.
  fs::create_directory_symlink(home + "/beta", home + "/link");

  LocalDirs dirs = ListLocalDirs(" ");

  EXPECT_EQ(dirs.Current, home);
  EXPECT_EQ(dirs.Parent, root_.path());
  // Sorted without regard to case, with the hidden folder, node_modules and the plain file left
  // out.
  EXPECT_THAT(names(dirs), ElementsAre("Alpha", "beta", "Codes", "Desktop"));
  EXPECT_EQ(dirs.Dirs[0].Path, home + "/Alpha");
  // The home folder comes first, then the Desktop and Codes folders made above.
  EXPECT_THAT(dirs.Shortcuts,
              ElementsAre(ShortcutDir{"主目录", home}, ShortcutDir{"桌面", home + "/Desktop"},
                          ShortcutDir{"代码目录", home + "/Codes"}));
}

TEST_F(ListLocalDirsTest, ExpandsTheHomeFolderAndStopsAtTheRoot) {
  Folder("me/work/sub");

  // The closing slash must go, or Current would not equal the plain path.
  LocalDirs work = ListLocalDirs("~/work/");
  EXPECT_EQ(work.Current, root_.Sub("me/work"));
  EXPECT_EQ(work.Parent, root_.Sub("me"));
  EXPECT_THAT(names(work), ElementsAre("sub"));

  LocalDirs top = ListLocalDirs("/");
  EXPECT_EQ(top.Current, "/");
  // An empty parent marks the top, where there is nowhere further up to go.
  EXPECT_EQ(top.Parent, "");
}

TEST_F(ListLocalDirsTest, AFolderThatCannotBeReadFails) {
  Folder("me");
  try {
    ListLocalDirs(root_.Sub("missing"));
    FAIL() << "no error";
  } catch (const orvi::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr(root_.Sub("missing")));
  }
}

}  // namespace
}  // namespace orvi::mounts
