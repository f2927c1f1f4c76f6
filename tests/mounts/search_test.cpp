/*
 * Lays out small folder trees with MountTree, runs Search over them and compares the hits. A file
 * can match by its relative path or by its text, and the Snippet of a hit tells which of the two
 * it was. The later tests narrow down the walk: its order, depth and limit, the folders and links
 * it passes over, the files it reads and the mounts it enters.
 */
#include "mounts/search.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mount_tree.h"

namespace orvi::mounts {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> relPaths(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.RelPath);
  return out;
}

class SearchTest : public ::testing::Test {
 protected:
  MountTree tree_;

  std::vector<SearchHit> Find(const std::string& query, int limit = 30) {
    return Search({tree_.mount()}, query, limit);
  }
};

TEST_F(SearchTest, MatchesRelativePathsFirstAndThenTextContent) {
  tree_.File("docs/a.md", "nothing here");
  tree_.File("notes/plan.txt", "The Quarterly PLAN is ready for review.");
  tree_.File("photo.png", "plan plan plan");

  // The query is trimmed and matched without regard to case. The URL holds "docs" twice because
  // the first is the mount's alias and the second the folder inside it.
  std::vector<SearchHit> by_folder = Find(" DOCS ");
  ASSERT_EQ(by_folder.size(), 1u);
  EXPECT_EQ(by_folder[0].Alias, "docs");
  EXPECT_EQ(by_folder[0].Name, "a.md");
  EXPECT_EQ(by_folder[0].RelPath, "docs/a.md");
  EXPECT_EQ(by_folder[0].Snippet, "文件名匹配");
  EXPECT_EQ(by_folder[0].URL, "/mounts/docs/docs/a.md");

  std::vector<SearchHit> by_text = Find("ready for");
  ASSERT_EQ(by_text.size(), 1u);
  EXPECT_EQ(by_text[0].RelPath, "notes/plan.txt");
  EXPECT_EQ(by_text[0].Snippet, "The Quarterly PLAN is ready for review.");

  // photo.png holds the word only in its content and is not found; plan.txt matches by both name
  // and text but comes back once.
  EXPECT_THAT(relPaths(Find("plan")), ElementsAre("notes/plan.txt")) << "a name match first";
  EXPECT_EQ(Find("plan")[0].Snippet, "文件名匹配");
  // U+3000 is the ideographic space, so this query is nothing but white space, and it finds
  // nothing rather than every file.
  EXPECT_THAT(Find(" \u3000 "), IsEmpty());
}

TEST_F(SearchTest, WalksDepthFirstInNameOrderAndStopsAtTheLimit) {
  for (int i = 0; i < 40; ++i) tree_.File("f" + std::to_string(100 + i) + ".md");
  tree_.File("b/x.md");
  tree_.File("a/z.md");
  tree_.File("a/y/x.md");

  EXPECT_THAT(relPaths(Find(".md", 4)), ElementsAre("a/y/x.md", "a/z.md", "b/x.md", "f100.md"));
  // There are 43 files. 0, -1 and 61 lie outside the accepted range and fall back to 30; were 61
  // cut down to 60, all 43 would be found.
  for (int limit : {0, -1, 61}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(Find(".md", limit).size(), 30u);
  }
  EXPECT_EQ(Find(".md", 60).size(), 43u);
}

TEST_F(SearchTest, LooksAtMostFourFoldersDeep) {
  tree_.File("1/2/3/4/deep4.md");
  tree_.File("1/2/3/4/5/deep5.md");

  EXPECT_THAT(relPaths(Find("deep")), ElementsAre("1/2/3/4/deep4.md"));
}

TEST_F(SearchTest, PassesOverHiddenSkippedAndLinkedFolders) {
  tree_.File(".hidden/match.md");
  tree_.File("node_modules/match.md");
  tree_.File(".match.md");
  tree_.File("real/match.md");
  tree_.Link("linked", tree_.root() + "/real");
  tree_.Link("match-link.md", tree_.root() + "/real/match.md");

  EXPECT_THAT(relPaths(Find("match")), ElementsAre("match-link.md", "real/match.md"));
  // The root itself is entered even when it is hidden.
  store::Mount hidden = tree_.mount();
  hidden.Path = tree_.Folder(".hidden");
  EXPECT_THAT(relPaths(Search({hidden}, "match", 30)), ElementsAre("match.md"));
}

TEST_F(SearchTest, ReadsOnlyRegularTextFilesUpToTheSizeLimit) {
  // The 6 subtracted bytes are those of " zebra", which brings this file to exactly 262144 bytes
  // with the word at its very end. The next file is one byte longer, and its text is not searched.
  tree_.File("limit.md", std::string(262144 - 6, 'a') + " zebra");
  tree_.File("over.md", std::string(262145 - 6, 'a') + " zebra");
  tree_.File("bin.txt", std::string("zebra\0", 6));
  tree_.File("latin1.txt", "zebra \xe9");
  tree_.Fifo("x.txt");
  tree_.Link("y.txt", tree_.root() + "/x.txt");
  tree_.Link("link.md", tree_.root() + "/limit.md");

  EXPECT_THAT(relPaths(Find("zebra")), ElementsAre("limit.md", "link.md"));
  EXPECT_THAT(relPaths(Find("over")), ElementsAre("over.md")) << "by name it matches";
  EXPECT_THAT(Find("fifo content"), IsEmpty()) << "returns without reading the FIFO";
}

TEST_F(SearchTest, HtmlIsSearchedAsItsVisibleText) {
  tree_.File("page.html",
             "<html><head><style>.secret{}</style><script>var hidden = 1;</script></head>"
             "<body><!-- comment text --><p>Caf&eacute; &amp; b&auml;r</p>"
             "<SCRIPT type=x>\nlines\n</script><svg><text>drawn</text></svg></body></html>");

  EXPECT_THAT(Find("hidden"), IsEmpty());
  EXPECT_THAT(Find("secret"), IsEmpty());
  EXPECT_THAT(Find("comment"), IsEmpty());
  EXPECT_THAT(Find("lines"), IsEmpty());
  EXPECT_THAT(Find("drawn"), IsEmpty());
  EXPECT_THAT(Find("body"), IsEmpty()) << "tags are not text";
  std::vector<SearchHit> hits = Find("café & bär");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Snippet, "Café & bär");
}

TEST_F(SearchTest, OnlyEnabledMountsWhoseFolderExistsAreSearched) {
  tree_.File("match.md");
  MountTree other;
  other.mount().Alias = "other";
  other.File("match.md");

  store::Mount disabled = tree_.mount();
  disabled.Enabled = false;
  store::Mount gone = other.mount();
  gone.Exists = false;
  EXPECT_THAT(Search({disabled, gone}, "match", 30), IsEmpty());

  // Hits follow the order of the mounts passed in, and the limit counts across both of them, not
  // per mount.
  std::vector<SearchHit> both = Search({other.mount(), tree_.mount()}, "match", 30);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].Alias, "other");
  EXPECT_EQ(both[1].Alias, "docs");
  EXPECT_EQ(Search({other.mount(), tree_.mount()}, "match", 1).size(), 1u);
}

}  // namespace
}  // namespace orvi::mounts
