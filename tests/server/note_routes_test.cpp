/*
 * Exercises the note archive, the note files and the inbox through HTTP requests to a running
 * service. An archive request carries either pasted text as JSON or a recording as a multipart
 * form; both lead to a Markdown note and an assistant message, and a recording that had to be
 * transcribed also leaves an inbox file and a digest. The tests compare the reply with the files
 * on disk, the store and the published events. Refused requests must leave none of these behind.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "server_fixture.h"
#include "store/assistant_log.h"
#include "store/material_digests.h"
#include "store/settings.h"
#include "support/fakes.h"
#include "support/http_client.h"

namespace orvi::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The archive roads over a real service: no back end answers the minute (so
// it is the local one), speech to text through the fake command.
class NoteRoutesTest : public ServiceTest {
 protected:
  std::unique_ptr<EventBroker::Subscription> events_;
  // Both folders are fixed by the service's home; the last test checks that the service reports
  // the same paths.
  std::string notes_ = home_.home() + "/notes";
  std::string inbox_ = home_.home() + "/inbox";

  void SetUp() override {
    ServiceTest::SetUp();
    // The provider's program does not exist, which rules out a minute from a back end. `{file}`
    // stands in the speech command for the path of the recording.
    store::UpdateSettings(*store_, {{"ai_provider", "claude"},
                                    {"cli_bin", home_.root() + "/no-such-tool"},
                                    {"asr_mode", "cli"},
                                    {"asr_cli_cmd", testing::FakeTool("fake-asr") + " {file}"}});
    events_ = server_->events().Subscribe();
  }
  void TearDown() override {
    events_.reset();  // before the broker goes with the server
    ServiceTest::TearDown();
  }

  testing::HttpReply Send(const std::string& method, const std::string& target,
                          const std::optional<std::string>& body = std::nullopt,
                          const std::string& type = "application/json") {
    testing::HttpRequest request;
    request.method = method;
    request.target = target;
    request.body = body;
    // The type is sent only along with a body, so plain GET and DELETE requests carry no
    // Content-Type.
    if (body) request.headers.push_back({"Content-Type", type});
    return testing::Fetch(port(), request);
  }

  // Each part is {field, content} or {field, content, file name, type}; with a third entry the
  // fourth is required, as it is read unchecked. {"title", ""} becomes a `--XyZ` line, its
  // disposition header, a blank line and an empty value. The boundary must match the one named in
  // Archive.
  static std::string form(const std::vector<std::vector<std::string>>& parts) {
    std::string body;
    for (const auto& p : parts) {
      body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + p[0] + "\"";
      if (p.size() > 2) body += "; filename=\"" + p[2] + "\"\r\nContent-Type: " + p[3];
      body += "\r\n\r\n" + p[1] + "\r\n";
    }
    return body + "--XyZ--\r\n";
  }
  testing::HttpReply Archive(const std::string& multipart) {
    return Send("POST", "/api/notes/archive", multipart, "multipart/form-data; boundary=XyZ");
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> InboxFiles() {
    std::vector<std::string> out;
    // The folder may not exist before the first recording is stored, and iterating over a missing
    // one would throw.
    if (!fs::exists(inbox_)) return out;
    // Goes through subfolders too, as recordings may lie below a folder for their day; only the
    // bare file names are returned.
    for (const auto& e : fs::recursive_directory_iterator(inbox_)) {
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    }
    return out;
  }
  std::vector<std::string> SyncReasons() {
    std::vector<std::string> out;
    for (const base::Json& e : TakeEvents(*events_)) {
      if (e.at("event") == "sync") out.push_back(e.at("reason").get<std::string>());
    }
    return out;
  }
};

TEST_F(NoteRoutesTest, APastedTranscriptBecomesANoteAndAMessage) {
  // The spaces around both values are there to be trimmed: the note and the reply hold `决定下周发布`
  // without them.
  const base::Json body = {{"title", " 周会 "}, {"transcript", "  决定下周发布  "}};
  const testing::HttpReply reply = Send("POST", "/api/notes/archive", body.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  const base::Json answer = base::Parse(reply.body);
  const std::string name = answer.at("note").at("name");
  // A date, a six-digit time and some title, as in `2026-12-17-120000-x.md`. The time changes with
  // each run, hence a pattern.
  EXPECT_THAT(name, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6}-.+\\.md"));
  const std::string text = read(notes_ + "/" + name);
  EXPECT_THAT(text, HasSubstr("<summary>原始转写文本</summary>\n\n决定下周发布\n\n</details>\n"));
  // The line naming the original recording belongs to notes made from audio; pasted text must not
  // claim one.
  EXPECT_THAT(text, Not(HasSubstr("原始录音归档")));
  EXPECT_EQ(answer.at("note").at("markdown"), text);
  EXPECT_EQ(answer.at("note").at("transcript"), "决定下周发布");
  EXPECT_EQ(answer.at("assistantMessage").at("inputMode"), "note");
  // The message names the note file it belongs to, so the name in the reply is reused here.
  EXPECT_EQ(answer.at("assistantMessage").at("usedTools"), base::Json({"录音归档 · " + name}));
  EXPECT_EQ(answer.at("notes").size(), 1u);
  // One archive publishes one sync event, however many things it changed.
  EXPECT_EQ(SyncReasons(), std::vector<std::string>{"note_archived"});
  EXPECT_THAT(InboxFiles(), IsEmpty());
}

TEST_F(NoteRoutesTest, ARecordingIsStoredTranscribedAndDigested) {
  // The generic content type is deliberate input: the upload has to be accepted although only its
  // name hints at audio.
  const testing::HttpReply reply = Archive(
      form({{"title", ""}, {"file", "会议录音内容", "standup.m4a", "application/octet-stream"}}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const base::Json answer = base::Parse(reply.body);
  // The fake command puts `听到：` before what it read, so this shows that the uploaded bytes reached
  // it unchanged.
  EXPECT_EQ(answer.at("note").at("transcript"), "听到：会议录音内容");
  ASSERT_EQ(answer.at("inbox").size(), 1u);
  const std::string rel = answer.at("inbox")[0].at("relPath");
  EXPECT_THAT(rel, HasSubstr("-standup.m4a"));
  EXPECT_THAT(std::string(answer.at("note").at("markdown")),
              HasSubstr("- 原始录音归档：`" + rel + "`\n"));
  EXPECT_EQ(answer.at("inbox")[0].at("source"), "note");
  // The digest is found by the recording's path in the inbox and points to the message of the same
  // archive, which ties the three records together.
  const auto digest = store::GetMaterialDigest(*store_, rel);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->MessageID, answer.at("assistantMessage").at("id"));

  // With a transcript given, the recording is neither stored nor heard.
  const testing::HttpReply typed =
      Archive(form({{"transcript", "手写记录"}, {"file", "录音", "second.m4a", "audio/mp4"}}));
  ASSERT_EQ(typed.status, 200) << typed.body;
  // Still the one file of the first request; `second.m4a` was dropped because the typed text won.
  EXPECT_EQ(InboxFiles().size(), 1u);
}

TEST_F(NoteRoutesTest, ArchiveRefusals) {
  const struct {
    const char* label;
    std::string body;
    std::string type;
    const char* error;
  } cases[] = {
      {"nothing to archive", R"({"title":"x"})", "application/json",
       "请上传音频文件或粘贴会议/语音记录文本"},
      {"audio that is not Base64", R"({"audioBase64":"%%%"})", "application/json",
       "音频 Base64 解码失败"},
      {"not JSON", "{", "application/json", "JSON 格式无效"},
      {"a form without its end", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx",
       "multipart/form-data; boundary=XyZ", "上传文件过大或格式无效（最大支持 50MB）"},
      {"a recording over 50 MiB",
       form({{"file", std::string((std::size_t{50} << 20) + 1, 'a'), "big.m4a", "audio/mp4"}}),
       "multipart/form-data; boundary=XyZ", "上传文件过大或格式无效（最大支持 50MB）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const testing::HttpReply reply = Send("POST", "/api/notes/archive", c.body, c.type);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(base::Parse(reply.body).value("error", ""), c.error);
  }
  // Holds for the rows together: neither a file nor a message may remain from an archive that was
  // refused.
  EXPECT_THAT(InboxFiles(), IsEmpty());
  EXPECT_THAT(store::ListMessages(*store_, 40), IsEmpty());
}

TEST_F(NoteRoutesTest, NotesAreReadAndDeletedByTheirLastNameOnly) {
  fs::create_directories(notes_);
  std::ofstream(notes_ + "/a.md") << "# 标题\n正文";
  const base::Json got = base::Parse(Send("GET", "/api/notes/a.md").body);
  EXPECT_EQ(got, base::Json({{"name", "a.md"}, {"content", "# 标题\n正文"}}));
  // The target decodes to `sub/a.md`, and no folder `sub` exists. The answer is 200 because only
  // the last part, `a.md`, is looked up.
  EXPECT_EQ(Send("GET", "/api/notes/sub%2Fa.md").status, 200) << "folders are dropped";

  // A name that is blank or lacks the `.md` ending is refused as invalid before the question of
  // existence, which alone gives 404.
  const struct {
    const char* target;
    int status;
    const char* error;
  } cases[] = {
      {"/api/notes/a.txt", 400, "无效的纪要文件名"},
      {"/api/notes/%20", 400, "无效的纪要文件名"},
      {"/api/notes/none.md", 404, "纪要不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const testing::HttpReply reply = Send("GET", c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(base::Parse(reply.body).value("error", ""), c.error);
  }

  const base::Json deleted = base::Parse(Send("DELETE", "/api/notes/a.md").body);
  EXPECT_EQ(deleted, base::Json({{"deleted", true}, {"notes", base::Json::array()}}));
  // The second delete finds no file, which also proves that the first removed it from disk.
  EXPECT_EQ(Send("DELETE", "/api/notes/a.md").status, 404);
  EXPECT_THAT(SyncReasons(), IsEmpty()) << "deleting publishes nothing";
}

TEST_F(NoteRoutesTest, InboxFilesAreServedAsMountFilesAre) {
  fs::create_directories(inbox_ + "/2026-12-17");
  std::ofstream(inbox_ + "/2026-12-17/120000-page.html") << "<p>x</p>";
  // The target really exists one level above the inbox, so the refusals below cannot come from a
  // missing file.
  std::ofstream(home_.home() + "/secret.txt") << "secret";
  fs::create_symlink(home_.home() + "/secret.txt", inbox_ + "/2026-12-17/link.txt");

  const testing::HttpReply page = Send("GET", "/inbox/2026-12-17/120000-page.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page.Header("Cross-Origin-Resource-Policy"), "same-origin");
  // Stored HTML may run scripts, but without `allow-same-origin` the sandbox gives the page an
  // opaque origin, keeping it apart from the service's own pages.
  EXPECT_EQ(page.Header("Content-Security-Policy"),
            "sandbox allow-scripts allow-popups allow-forms");
  // The link lies inside the inbox but resolves to a file outside it, so the check has to follow
  // links rather than compare the requested path.
  EXPECT_EQ(Send("GET", "/inbox/2026-12-17/link.txt").status, 403);
  // Decodes to `../secret.txt`; the encoded slash keeps the client from folding the path before it
  // is sent.
  EXPECT_EQ(Send("GET", "/inbox/..%2Fsecret.txt").status, 404);
  // A folder is answered like a missing file, with no listing of its content.
  EXPECT_EQ(Send("GET", "/inbox/2026-12-17").status, 404);

  const base::Json listed = base::Parse(Send("GET", "/api/notes").body);
  EXPECT_EQ(listed.at("inboxDir"), inbox_);
  EXPECT_EQ(listed.at("notesDir"), notes_);
}

}  // namespace
}  // namespace orvi::server
