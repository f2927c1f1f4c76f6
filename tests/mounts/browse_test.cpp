/*
 * Checks the listing of a mounted folder and the text preview of its files. Each test builds a
 * real tree through MountTree, whose alias is "docs", and passes ListDir or ReadPreview a path
 * relative to the mount. Results are compared as entries or text, and refusals as the message of
 * the orvi::Error thrown. The tree is new for each test, but the time zone override outlives a
 * fixture and has to be cleared.
 */
#include "mounts/browse.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/time.h"
#include "mount_tree.h"

namespace orvi::mounts {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ReadPreview puts this after the text of a file longer than the limit. The wording is the same
// for a limit of 10 bytes as for the default.
constexpr char kNote[] = "\n\n...（文件较大，仅展示前 48KB 预览）";
constexpr char kBinary[] = "该文件为二进制格式，请点击「新标签打开」查看";

std::vector<std::string> relPaths(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.RelPath);
  return out;
}

// An empty result means that nothing was thrown. Exceptions of other types pass through and fail
// the test.
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const orvi::Error& e) {
    return e.what();
  }
  return "";
}

class ListDirTest : public ::testing::Test {
 protected:
  MountTree tree_;
  // Runs after a failed test too, so a fixed zone cannot leak into the next one.
  void TearDown() override { base::SetZoneForTest(std::nullopt); }
};

TEST_F(ListDirTest, ListsFoldersFirstByLowerCasedNameAndLeavesOutHiddenAndSkipped) {
  tree_.File("b.md", "12345");
  tree_.File("A.txt");
  // "dist" is skipped only as a folder. This file of the same name must be listed, while sub/dist
  // must not.
  tree_.File("dist", "a file, not the folder");
  tree_.File(".hidden.md");
  tree_.Folder("Zeta");
  tree_.Folder("alpha.d");
  tree_.Folder(".git");
  tree_.Folder("node_modules");
  tree_.Folder("sub/dist");
  // The link points at a folder but is not followed, so it sorts among the files and gets a URL.
  tree_.Link("link", tree_.Folder("sub"));

  std::vector<FileEntry> entries = ListDir(tree_.mount(), "");

  // Without lower-casing, "Zeta" would come before "alpha.d", as capitals have lower byte values.
  EXPECT_THAT(relPaths(entries),
              ElementsAre("alpha.d", "sub", "Zeta", "A.txt", "b.md", "dist", "link"));
  const FileEntry& b = entries[4];
  EXPECT_EQ(b.Name, "b.md");
  EXPECT_FALSE(b.IsDir);
  EXPECT_EQ(b.Size, 5);
  EXPECT_EQ(b.Ext, ".md");
  EXPECT_EQ(b.URL, "/mounts/docs/b.md");
  EXPECT_TRUE(entries[0].IsDir);
  EXPECT_EQ(entries[0].Ext, ".d") << "folders get an extension too";
  EXPECT_EQ(entries[0].URL, "");
  EXPECT_FALSE(entries[6].IsDir) << "a link is listed as a file";
  EXPECT_EQ(entries[6].URL, "/mounts/docs/link");
  EXPECT_THAT(relPaths(ListDir(tree_.mount(), "sub")), ElementsAre()) << "dist folder skipped";
}

TEST_F(ListDirTest, RelativePathsOfASubFolderAreWrittenWithSlashes) {
  tree_.File("docs/a.md");
  tree_.File("docs/inner/b.md");
  // All five spellings mean the folder docs. No folder x exists, so "x/../docs" has to be worked
  // out from the text and not by walking the disk.
  for (const char* rel : {"docs", "docs/", "/docs", "./docs//", "x/../docs"}) {
    SCOPED_TRACE(rel);
    // RelPath counts from the root of the mount, not from the folder being listed.
    EXPECT_THAT(relPaths(ListDir(tree_.mount(), rel)), ElementsAre("docs/inner", "docs/a.md"));
  }
  EXPECT_THAT(relPaths(ListDir(tree_.mount(), "docs/inner"))[0], "docs/inner/b.md");
  // The first "docs" is the mount's alias and the second is the folder inside it.
  EXPECT_EQ(ListDir(tree_.mount(), "docs/inner")[0].URL, "/mounts/docs/docs/inner/b.md");
}

TEST_F(ListDirTest, ModificationTimesCarryTheLocalOffset) {
  const std::string path = tree_.File("a.md");
  // The two values are the access time and the modification time. Only the second matters here.
  const struct timespec times[2] = {{1772353800, 0}, {1772353800, 0}};  // 2026-03-01T08:30:00Z
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  base::SetZoneForTest(base::Zone::Fixed(0));
  EXPECT_EQ(ListDir(tree_.mount(), "")[0].ModTime, "2026-03-01T08:30:00Z");
  base::SetZoneForTest(base::Zone::Fixed(8 * 3600));
  EXPECT_EQ(ListDir(tree_.mount(), "")[0].ModTime, "2026-03-01T16:30:00+08:00");
  // Minus 3 hours 30 minutes, so 08:30 UTC becomes 05:00. The minutes of the offset must be
  // written out too.
  base::SetZoneForTest(base::Zone::Fixed(-(3 * 3600 + 30 * 60)));
  EXPECT_EQ(ListDir(tree_.mount(), "")[0].ModTime, "2026-03-01T05:00:00-03:30");
}

TEST_F(ListDirTest, FailsForPathsOutsideAndFoldersThatCannotBeRead) {
  tree_.File("file.md");
  // A name that merely begins with two dots is refused as well, not just a real step up to the
  // parent.
  EXPECT_EQ(errorOf([&] { ListDir(tree_.mount(), "..notes"); }), "非法路径访问");
  EXPECT_THAT(errorOf([&] { ListDir(tree_.mount(), "missing"); }), HasSubstr("missing"));
  EXPECT_THAT(errorOf([&] { ListDir(tree_.mount(), "file.md"); }), HasSubstr("file.md"));
}

class ReadPreviewTest : public ::testing::Test {
 protected:
  MountTree tree_;

  Preview Read(const std::string& rel, long long max_bytes) {
    return ReadPreview(tree_.mount(), rel, max_bytes);
  }
};

TEST_F(ReadPreviewTest, ReadsUpToTheLimitAndNotesALongerFile) {
  tree_.File("exact.md", std::string(10, 'a'));
  tree_.File("longer.md", std::string(11, 'a'));
  tree_.File("empty.txt");
  tree_.File("big.txt", std::string(60000, 'b'));

  EXPECT_EQ(Read("exact.md", 10).Text, std::string(10, 'a'));
  // One byte over the limit is enough for the note. A file of exactly 10 bytes goes without it.
  EXPECT_EQ(Read("longer.md", 10).Text, std::string(10, 'a') + kNote);
  EXPECT_EQ(Read("empty.txt", 10).Text, "");
  // Zero and negative limits select the default of 49152 bytes, which is 48 * 1024. The file of
  // 60000 bytes is longer than that.
  for (long long limit : {0LL, -1LL}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(Read("big.txt", limit).Text, std::string(49152, 'b') + kNote);
  }
  EXPECT_EQ(Read("exact.md", 10).Ext, ".md");
}

TEST_F(ReadPreviewTest, ALimitThroughACharacterDropsThePartialCharacter) {
  tree_.File("zh.md", "ab中文");  // 中 is three bytes, at 2..4

  // The file is 8 bytes long. Limits 3 and 4 end inside 中 and fall back to "ab", 5 takes it whole,
  // and 8 reaches the end of the file, so no note follows.
  const struct {
    long long limit;
    const char* want;
  } cases[] = {{2, "ab"}, {3, "ab"}, {4, "ab"}, {5, "ab中"}, {8, "ab中文"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    Preview p = Read("zh.md", c.limit);
    EXPECT_EQ(p.Text, c.limit < 8 ? std::string(c.want) + kNote : std::string(c.want));
  }
}

TEST_F(ReadPreviewTest, RefusesWhatIsNotARegularTextFile) {
  tree_.File("photo.PNG", "\x89PNG");
  tree_.Folder("folder.md");
  tree_.Fifo("x.txt");
  tree_.Link("to-fifo.md", tree_.root() + "/x.txt");
  tree_.Link("to-device.txt", "/dev/zero");
  tree_.Link("dangling.md", tree_.root() + "/nothing");

  // The FIFO and the device have text extensions, so the kind of file must be checked, through
  // links too, before any reading: one would block and the other would never end.
  const struct {
    const char* rel;
    std::string want;
  } cases[] = {
      {"photo.PNG", kBinary},        {"folder.md", "文件不存在"},
      {"missing.md", "文件不存在"},  {"x.txt", "文件不存在"},
      {"to-fifo.md", "文件不存在"},  {"to-device.txt", "文件不存在"},
      {"dangling.md", "文件不存在"}, {"../..notes.md", "非法路径访问"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(errorOf([&] { Read(c.rel, 100); }), c.want);
  }
}

TEST_F(ReadPreviewTest, FollowsALinkToARegularFile) {
  // The counterpart of the refusals above: a link is judged by its target, and a regular file
  // passes.
  tree_.File("real.md", "content");
  tree_.Link("alias.md", tree_.root() + "/real.md");

  EXPECT_EQ(Read("alias.md", 100).Text, "content");
}

}  // namespace
}  // namespace orvi::mounts
