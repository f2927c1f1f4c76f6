/*
 * Tests how notes and inbox files are named, stored and listed. The first tests call helpers that
 * work on names and paths; the others use ArchiveTest, which fixes the clock and the time zone so
 * that names such as 090507-report.pdf are known in advance, and gives each test its own folders
 * and store. Listings are ordered by modification time, which touch sets explicitly. A file gets
 * its digest either from the store or by matching an older assistant message.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utime.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/time.h"
#include "notes/archive.h"
#include "notes/folders.h"
#include "notes/inbox.h"
#include "notes/names.h"
#include "store/assistant_log.h"
#include "store/material_digests.h"
#include "store/store.h"
#include "support/temp_home.h"

namespace orvi::notes {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST(ArchiveNamesTest, NamesAreMadeSafe) {
  const std::string han70 = [] {
    std::string s;
    for (int i = 0; i < 70; ++i) s += "会";
    return s;
  }();
  // The last path part counts, with "/", "\" and a drive's ":" all ending a part. Blanks and "?"
  // become "-", dots and dashes at the ends are dropped, and an empty rest gives the fallback. The
  // 70 characters are cut to 64, which is 192 bytes here, so the cut falls between characters.
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"../a b/会议 记录?.m4a", "会议-记录-.m4a"},
      {" . . .. ", "fallback"},
      {"", "fallback"},
      {"dir/", "dir"},
      {"C:\\Users\\me\\报告.pdf", "报告.pdf"},
      {"C:x.txt", "x.txt"},
      {"--.name.--", "name"},
      {han70, han70.substr(0, 64 * 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeArchiveName(c.name, "fallback"), c.want);
  }
}

TEST(ArchiveNamesTest, KindsAndExtensions) {
  // Parameters after ";", letter case and outer blanks are ignored, and an unknown type gives an
  // empty extension.
  EXPECT_EQ(ExtForMime("audio/ogg; codecs=opus"), ".ogg");
  EXPECT_EQ(ExtForMime(" AUDIO/MPEG "), ".mp3");
  EXPECT_EQ(ExtForMime("video/mp4"), ".m4a");
  EXPECT_EQ(ExtForMime("application/json"), "");
  EXPECT_EQ(DetectFileKind("x.webm", ""), "audio");
  EXPECT_EQ(DetectFileKind("x.bin", "image/png"), "image");
  EXPECT_EQ(DetectFileKind("x.HTML", ""), "doc");
  EXPECT_EQ(DetectFileKind("noext", ""), "file");
  EXPECT_EQ(DetectFileKind("a.pdf/readme", ""), "file") << "no extension after a separator";
}

TEST(ArchiveFoldersTest, ADataFolderPutsTheArchiveBesideIt) {
  EXPECT_EQ(LocalHomeDir("/h/.orvi/data/orvi.db"), "/h/.orvi");
  // The comparison is case-sensitive: "Data" is an ordinary folder, so the result stays inside it.
  EXPECT_EQ(LocalHomeDir("/h/.orvi/Data/orvi.db"), "/h/.orvi/Data");
  EXPECT_EQ(LocalHomeDir("/elsewhere/x.db"), "/elsewhere");
}

// An inbox and notes folder of the test's own, a store, the clock at
// 2026-12-17 09:05:07 local time (+08:00).
class ArchiveTest : public ::testing::Test {
 protected:
  // Members are initialised in this order, and the paths and the store below are built from
  // home_.root(), so home_ has to stay first.
  testing::TestHome home_;
  std::string inbox_ = home_.root() + "/inbox";
  std::string notes_ = home_.root() + "/notes";
  std::unique_ptr<store::Store> store_ =
      store::Store::Open(home_.root() + "/data/orvi.db", home_.root() + "/mounts", "");

  void SetUp() override {
    fs::create_directories(inbox_);
    fs::create_directories(notes_);
    base::SetZoneForTest(base::Zone::Fixed(8 * 3600));
    base::SetNowForTest(base::TimePoint{std::chrono::seconds(1797469507)});  // 01:05:07Z
  }
  // The clock and the zone are not part of the fixture; without this reset they would stay fixed
  // for later tests.
  void TearDown() override {
    base::SetNowForTest(std::nullopt);
    base::SetZoneForTest(std::nullopt);
  }

  static void touch(const std::string& path, const std::string& text, long seconds) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    // The time is set after the stream, a temporary, has closed at the end of its statement; a
    // later write would move it again.
    const utimbuf times{seconds, seconds};
    ::utime(path.c_str(), &times);
  }
};

TEST_F(ArchiveTest, AStoredAttachmentIsNamedByTheLocalSecondAndPrivate) {
  const StoredAttachment a = SaveInboxAttachment(inbox_, "report", "application/pdf", "%PDF");
  EXPECT_EQ(a.Item.RelPath, "2026-12-17/090507-report.pdf");
  EXPECT_EQ(a.Item.Kind, "pdf");
  EXPECT_EQ(a.Item.URL, "/inbox/2026-12-17/090507-report.pdf");
  EXPECT_EQ(a.Item.Size, 4);
  EXPECT_EQ(a.Item.UpdatedAt, "2026-12-17T01:05:07Z");
  EXPECT_EQ(a.Path, inbox_ + "/2026-12-17/090507-report.pdf");
  struct stat st {};
  ASSERT_EQ(::stat(a.Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The generic MIME type says nothing about the content, so the kind comes from the extension,
  // which is kept as given.
  const StoredAttachment photo =
      SaveInboxAttachment(inbox_, "photo.jpeg", "application/octet-stream", "jpg");
  EXPECT_EQ(photo.Item.Name, "090507-photo.jpeg");
  EXPECT_EQ(photo.Item.Kind, "image");

  // The same name in the same second is kept apart, never overwritten.
  const StoredAttachment again = SaveInboxAttachment(inbox_, "report.pdf", "", "second");
  EXPECT_EQ(again.Item.Name, "090507-report-2.pdf");
  std::ifstream first(a.Path);
  std::string text;
  first >> text;
  EXPECT_EQ(text, "%PDF");

  EXPECT_THROW(SaveInboxAttachment(inbox_, "x", "", ""), orvi::Error);
}

TEST_F(ArchiveTest, NotesListTheirLastTitleAndFirstTextLine) {
  // The preview is the first line that is no heading, quote or blank, and the title is the last "#
  // " heading, B rather than A.
  touch(notes_ + "/a.md", "# A\n> quoted\n## sub\n\n第一行正文\n# B\n", 100);
  // Without a heading the title falls back to the file name less ".md", and the preview is cut at
  // 100 of the 120 characters.
  touch(notes_ + "/plain.md", std::string(120, 'x'), 200);
  touch(notes_ + "/skip.txt", "# not a note", 300);
  const std::vector<ArchivedNoteItem> notes = ListArchivedNotes(notes_);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].Name, "plain.md") << "newest first";
  EXPECT_EQ(notes[0].Title, "plain");
  EXPECT_EQ(notes[0].Preview, std::string(100, 'x') + "…");
  EXPECT_EQ(notes[1].Title, "B");
  EXPECT_EQ(notes[1].Preview, "第一行正文");
  EXPECT_TRUE(ListArchivedNotes(home_.root() + "/none").empty());
}

TEST_F(ArchiveTest, WrittenNotesNeverShareAName) {
  const std::string first = WriteNote(notes_, "周会 纪要", "one");
  const std::string second = WriteNote(notes_, "周会 纪要", "two");
  EXPECT_EQ(first, "2026-12-17-090507-周会-纪要.md");
  EXPECT_EQ(second, "2026-12-17-090507-周会-纪要-2.md");
  EXPECT_EQ(WriteNote(notes_, " ", "three"), "2026-12-17-090507-meeting-note.md");
}

TEST_F(ArchiveTest, TheInboxListsTheNewestEightyWithTheirDigests) {
  // With loose.md this makes 101 files. The newest 80 are loose.md, at 5000, and the 79 from 1099
  // down to 1021.
  for (int i = 0; i < 100; ++i) {
    touch(inbox_ + "/2026-12-16/" + std::to_string(1000 + i) + ".txt", "x", 1000 + i);
  }
  touch(inbox_ + "/loose.md", "x", 5000);
  store::UpsertMaterialDigest(*store_, {.RelPath = "2026-12-16/1099.txt", .Summary = "已摘要"});
  const std::vector<InboxFileItem> items = ListInboxFiles(*store_, inbox_);
  ASSERT_EQ(items.size(), 80u);
  EXPECT_EQ(items[0].RelPath, "loose.md");
  EXPECT_EQ(items[1].RelPath, "2026-12-16/1099.txt");
  EXPECT_EQ(items[1].Summary, "已摘要");
  EXPECT_EQ(items.back().RelPath, "2026-12-16/1021.txt");
}

TEST_F(ArchiveTest, AnOlderAnalysisIsFoundByItsArchiveLabel) {
  InboxFileItem item;
  item.RelPath = "2026-12-17/090507-合同.pdf";
  item.Name = "090507-合同.pdf";
  const auto message = [](std::string label, std::string at, std::int64_t id) {
    store::AssistantMessage m;
    m.ID = id;
    m.Role = "assistant";
    m.InputMode = "file";
    m.Content = "分析 " + std::to_string(id);
    m.UsedTools = {std::move(label)};
    m.CreatedAt = std::move(at);
    return m;
  };
  // The labels carry the name without the "090507-" prefix of the stored one. The first two both
  // match, and the day decides between them; the third label has another form and is no candidate.
  const std::vector<store::AssistantMessage> log = {
      message("附件归档 · 合同.pdf", "2026-12-17T01:00:00Z", 1),
      message("附件归档 · 合同.pdf", "2026-12-18T01:00:00Z", 2),
      message("mcp:mail", "2026-12-17T01:00:00Z", 3),
  };
  const auto found = MatchLegacyDigestFromMessages(log, item);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->MessageID, 1) << "the message of the file's own day wins";
  EXPECT_EQ(found->Title, "合同.pdf");
  EXPECT_EQ(found->Source, "file");

  // This path holds no day, yet the label is still enough to find the message.
  item.RelPath = "loose/ab";
  item.Name = "120000-ab";
  EXPECT_EQ(MatchLegacyDigestFromMessages(
                {message("附件归档 · 120000-ab", "2026-12-17T01:00:00Z", 4)}, item)
                ->Title,
            "120000-ab")
      << "a captured name of two characters keeps the stored name";
  EXPECT_EQ(MatchLegacyDigestFromMessages({}, item), std::nullopt);
}

}  // namespace
}  // namespace orvi::notes
