// The JSON members of the mounted-folder records, which the workbench reads.

#include <gtest/gtest.h>

#include "base/json.h"
#include "mounts/browse.h"
#include "mounts/local_dirs.h"
#include "mounts/picker.h"
#include "mounts/search.h"

namespace orvi::mounts {
namespace {

// Compares whole JSON strings, so a renamed, missing or reordered member fails, as does a change
// in how a value is written. The records are filled by position, which ties the test to the order
// of their fields as well.
TEST(MountRecordsJsonTest, EveryMemberIsWrittenUnderItsNameEvenWhenEmpty) {
  EXPECT_EQ(base::Dump(ToJson(FileEntry{"a.md", "docs/a.md", false, 7, "2026-03-01T08:30:00Z",
                                        ".md", "/mounts/d/docs/a.md"})),
            R"({"name":"a.md","relPath":"docs/a.md","isDir":false,"size":7,)"
            R"("modTime":"2026-03-01T08:30:00Z","ext":".md","url":"/mounts/d/docs/a.md"})");
  // A default record still writes all seven members, so a reader can rely on each key being there
  // and need not tell a missing one from an empty one.
  EXPECT_EQ(base::Dump(ToJson(FileEntry{})),
            R"({"name":"","relPath":"","isDir":false,"size":0,"modTime":"","ext":"","url":""})");
  EXPECT_EQ(base::Dump(ToJson(SearchHit{"d", "a.md", "x/a.md", "文件名匹配", "/mounts/d/x/a.md"})),
            R"({"alias":"d","name":"a.md","relPath":"x/a.md","snippet":"文件名匹配",)"
            R"("url":"/mounts/d/x/a.md"})");
  EXPECT_EQ(base::Dump(ToJson(PickedFolder{"/p/My Docs", "My Docs", "my-docs"})),
            R"({"path":"/p/My Docs","name":"My Docs","suggestedAlias":"my-docs"})");
  EXPECT_EQ(base::Dump(ToJson(LocalDirItem{"a", "/h/a"})), R"({"name":"a","path":"/h/a"})");
  EXPECT_EQ(base::Dump(ToJson(ShortcutDir{"桌面", "/h/Desktop"})),
            R"({"label":"桌面","path":"/h/Desktop"})");
}

}  // namespace
}  // namespace orvi::mounts
