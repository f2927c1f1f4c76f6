/*
 * Checks ResolveSafePath by the text it returns. The first test feeds it relative paths whose ".."
 * would climb out and expects them to stop at the root, the second varies the root itself, and the
 * third collects the inputs that raise orvi::Error.
 */
#include "mounts/safe_path.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"

namespace orvi::mounts {
namespace {

TEST(ResolveSafePathTest, RelativePathsStayUnderTheRoot) {
  const struct {
    const char* rel;
    const char* want;
  } cases[] = {
      {"../../etc", "/srv/root/etc"},
      {"a/../../b", "/srv/root/b"},
      {"", "/srv/root"},
      {".", "/srv/root"},
      {"/", "/srv/root"},
      {"/docs//a.md", "/srv/root/docs/a.md"},
      {"docs/./a.md/", "/srv/root/docs/a.md"},
      {"a\\..\\b", "/srv/root/a\\..\\b"},  // "/" is the only separator
      {"notes..", "/srv/root/notes.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(ResolveSafePath("/srv/root/", c.rel), c.want);
  }
}

TEST(ResolveSafePathTest, TheRootIsMadeAbsoluteAndClean) {
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(ResolveSafePath("data/./x/..", "a"), cwd + "/data/a");
  EXPECT_EQ(ResolveSafePath("//srv//root/", "a"), "/srv/root/a");
  EXPECT_EQ(ResolveSafePath("/", "../x"), "/x");
}

TEST(ResolveSafePathTest, RefusesWhatWouldLeaveTheRootOrHidesANulByte) {
  // Both dotted names reduce to one starting with "..", which is refused, while "notes.." above
  // passes. The length 12 keeps the ten bytes after "a" and the NUL; without it the string would
  // be just "a".
  const std::string cases[] = {"..notes", "../..notes", std::string("a\0/../../etc", 12)};
  for (const auto& rel : cases) {
    SCOPED_TRACE(rel);
    try {
      ResolveSafePath("/srv/root", rel);
      ADD_FAILURE() << "no error";
    } catch (const orvi::Error& e) {
      EXPECT_STREQ(e.what(), "非法路径访问");
    }
  }
  // Length 7 keeps the NUL and the "/x" after it in the root.
  EXPECT_THROW(ResolveSafePath(std::string("/srv\0/x", 7), "a"), orvi::Error);
}

}  // namespace
}  // namespace orvi::mounts
