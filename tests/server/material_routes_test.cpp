// Handing files to the assistant and keeping what it made of them, over a
// real service: the workbench upload, the digest edit and the analysis of a
// file in the inbox, with the fake agy answering (one-shot, as the inbox is
// an extra folder) and speech to text through the fake command.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/agy_worker.h"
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
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;

// The answer expected from the fake engine unless a test sets another: a heading, two bullets and
// one proposed task. The digests below follow from it, with the two bullets joined by a blank as
// the summary and an action count of 1.
constexpr char kOneTaskReply[] =
    R"({"reply":"## 要点\n- 第三季度收入增长明显\n- 下周一提交预算","actions":[)"
    R"({"type":"create_task","summary":"提交预算","title":"提交预算","quad":"q1"}]})";

// Sets up a service whose engine and speech to text are fake commands, steered through environment
// variables and settings. Each fake writes its calls to a record file, so a test can check both
// the HTTP answer and what the command was given. Events sent meanwhile are collected through a
// subscription.
class MaterialRoutesTest : public ServiceTest {
 protected:
  std::unique_ptr<EventBroker::Subscription> events_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  // These paths can be built in the initialisers because home_ belongs to the base class, which is
  // constructed first.
  std::string inbox_ = home_.home() + "/inbox";
  std::string agy_record_ = home_.root() + "/agy.jsonl";
  std::string asr_record_ = home_.root() + "/asr.jsonl";

  void SetUp() override {
    ServiceTest::SetUp();
    const char* path = std::getenv("PATH");
    // The folder of fakes goes in front, so a command looked up by name is found there first. The
    // new value is built completely before Env changes PATH, as the pointer from getenv may not
    // survive that change.
    Env("PATH", testing::FakeBinDir() + ":" + (path ? path : "/usr/bin:/bin"));
    Env("ORVI_FAKE_RECORD", agy_record_);
    Env("ORVI_FAKE_ASR_RECORD", asr_record_);
    Env("ORVI_FAKE_REPLY", kOneTaskReply);
    // The {file} in the command stands for the recording's path; the recording test finds that
    // path as the last argument.
    store::UpdateSettings(*store_, {{"ai_provider", "agy"},
                                    {"asr_mode", "cli"},
                                    {"asr_cli_cmd", testing::FakeTool("fake-asr") + " {file}"}});
    // Subscribed last, so the first Events() of a test begins with what the test itself caused.
    events_ = server_->events().Subscribe();
  }
  // The order matters: the worker is stopped and the subscription released while the server it
  // came from still exists, and the environment guards go last, so the fakes' variables hold until
  // the service is down.
  void TearDown() override {
    ai::ShutdownAgyWorker();
    events_.reset();
    ServiceTest::TearDown();
    env_.clear();
  }

  // The guard is stored in env_, so a value set in the middle of a test also lasts until TearDown.
  // A second call for the same name adds another guard on top of the first.
  void Env(const std::string& name, const std::string& value) {
    env_.push_back(std::make_unique<testing::ScopedEnv>(name, value));
  }

  testing::HttpReply Send(const std::string& method, const std::string& target,
                          const std::optional<std::string>& body,
                          const std::string& type = "application/json") {
    testing::HttpRequest request;
    request.method = method;
    request.target = target;
    request.body = body;
    if (body) request.headers.push_back({"Content-Type", type});
    return testing::Fetch(port(), request);
  }
  // A status other than 200 is recorded as a failure, but the body is still parsed and returned,
  // because a function with a result cannot use a fatal assertion.
  base::Json SendJSON(const std::string& method, const std::string& target,
                      const std::string& body) {
    const testing::HttpReply reply = Send(method, target, body);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    return base::Parse(reply.body);
  }

  // A form of parts {name, value} or {name, value, filename, type}.
  static std::string form(const std::vector<std::vector<std::string>>& parts) {
    std::string body;
    for (const auto& p : parts) {
      // Two strings make a plain field; with a third, the fourth must be there too, since p[3] is
      // read for the type. Names go between the quotes unescaped, so a caller that needs a
      // backslash in a file name has to escape it. {"message", "hi"} becomes a part with just a
      // name, a blank line and hi.
      body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + p[0] + "\"";
      if (p.size() > 2) body += "; filename=\"" + p[2] + "\"\r\nContent-Type: " + p[3];
      body += "\r\n\r\n" + p[1] + "\r\n";
    }
    return body + "--XyZ--\r\n";
  }
  testing::HttpReply Upload(const std::string& multipart) {
    // The boundary here has to be the one that form() writes between its parts.
    return Send("POST", "/api/assistant/upload", multipart, "multipart/form-data; boundary=XyZ");
  }
  base::Json UploadOK(const std::string& multipart) {
    const testing::HttpReply reply = Upload(multipart);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return base::Parse(reply.body);
  }

  // Every file below the home folder's inbox, by path relative to it.
  std::vector<std::string> InboxFiles() {
    std::vector<std::string> out;
    // The inbox folder may not exist before the first file is stored, and iterating a missing
    // folder would throw. The order of the results is not defined, so the tests compare a single
    // name or the count.
    if (!fs::exists(inbox_)) return out;
    for (const auto& e : fs::recursive_directory_iterator(inbox_)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), inbox_).generic_string());
    }
    return out;
  }
  // Writes the file directly, without the upload route, so it starts with no digest and no
  // message. The relative path comes back for use as relPath.
  std::string PutInInbox(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(inbox_ + "/" + rel).parent_path());
    std::ofstream(inbox_ + "/" + rel, std::ios::binary) << content;
    return rel;
  }

  // What the last one-shot agy was given: its prompt and its extra folders.
  struct AgyRun {
    std::string prompt;
    std::vector<std::string> dirs;
  };
  AgyRun LastAgyRun() {
    const auto starts = testing::FakeRecordsOf(agy_record_, "start");
    AgyRun run;
    // Reports the failure and returns an empty run, so the caller's checks fail in turn instead of
    // reading the last element of an empty list.
    if (starts.empty()) {
      ADD_FAILURE() << "agy never started";
      return run;
    }
    const auto& argv = starts.back().at("argv");
    // Each flag is looked up together with the argument after it, and the bound keeps i + 1 inside
    // the list. "-p", "hello", "--add-dir", "/x" gives the prompt hello and the one folder /x; a
    // repeated --add-dir adds further folders.
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == "-p") run.prompt = argv[i + 1];
      if (argv[i] == "--add-dir") run.dirs.push_back(argv[i + 1]);
    }
    return run;
  }

  // Takes the events out of the subscription, so a second call returns just what came after the
  // first. Tests call it without using the result to drop the events of their preparation.
  std::vector<base::Json> Events() { return TakeEvents(*events_); }
  // Keeps the sync events alone and joins reason, channel and summary with blanks, as in
  // "assistant_upload file report.pdf", so that one comparison checks their number, order and
  // content.
  std::vector<std::string> SyncOf(const std::vector<base::Json>& events) {
    std::vector<std::string> out;
    for (const base::Json& e : events) {
      if (e.at("event") == "sync") {
        out.push_back(e.at("reason").get<std::string>() + " " + e.at("channel").get<std::string>() +
                      " " + e.at("summary").get<std::string>());
      }
    }
    return out;
  }
};

TEST_F(MaterialRoutesTest, AnUploadIsStoredAnalysedAndDigestedWithoutApplyingAnything) {
  // The message is sent with blanks around it; the stored user message and the prompt below are
  // expected without them.
  const base::Json answer = UploadOK(
      form({{"message", "  请总结 "}, {"file", "%PDF-1.4 x", "report.pdf", "application/pdf"}}));

  const base::Json& attachment = answer.at("attachment");
  const std::string rel = attachment.at("relPath");
  // The pattern has to match the whole path: a folder named by date, then six digits, a hyphen and
  // the file's name.
  EXPECT_THAT(rel, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}/[0-9]{6}-report\\.pdf"));
  EXPECT_EQ(attachment.at("kind"), "pdf");
  // The heading of the reply is left out, and the bullets lose their marks and are joined by one
  // blank.
  EXPECT_EQ(attachment.at("summary"), "第三季度收入增长明显 下周一提交预算");
  EXPECT_EQ(attachment.at("actionCount"), 1);
  EXPECT_EQ(attachment.at("source"), "web");
  EXPECT_TRUE(attachment.contains("analyzedAt"));
  EXPECT_THAT(InboxFiles(), ElementsAre(rel));

  EXPECT_EQ(answer.at("userMessage").at("content"), "[附件 report.pdf] 请总结");
  EXPECT_EQ(answer.at("userMessage").at("inputMode"), "file");
  const base::Json& message = answer.at("assistantMessage");
  EXPECT_EQ(message.at("inputMode"), "file");
  EXPECT_EQ(message.at("applied"), 0) << "the proposal waits for the owner";
  EXPECT_EQ(message.at("usedTools")[0], "附件归档 · report.pdf");
  for (const char* list : {"tasks", "recentUpdates", "memories", "reminders", "inbox"}) {
    SCOPED_TRACE(list);
    EXPECT_TRUE(answer.at(list).is_array());
  }
  EXPECT_TRUE(answer.at("stats").is_object());
  ASSERT_THAT(answer.at("inbox"), SizeIs(1));
  EXPECT_EQ(answer.at("inbox")[0].at("summary"), attachment.at("summary"));

  // The digest is found under the attachment's relative path and points to the assistant's
  // message, so both ids must agree.
  const auto digest = store::GetMaterialDigest(*store_, rel);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->Title, "report.pdf");
  EXPECT_EQ(digest->MessageID, message.at("id"));

  const AgyRun run = LastAgyRun();
  // The engine is given a resolved path, so the expected one is resolved too; otherwise a symbolic
  // link in the temporary folder's path would make them differ.
  const std::string path = fs::weakly_canonical(inbox_ + "/" + rel).string();
  EXPECT_THAT(run.prompt, HasSubstr("请总结\n（附件「report.pdf」已归档于本机路径：" + path +
                                    "，请直接读取分析）"));
  // The size is that of the content sent: "%PDF-1.4 x" is 10 bytes.
  EXPECT_THAT(run.prompt, HasSubstr("本地归档路径：" + path + "（类型：pdf，大小：10 字节）"));
  EXPECT_THAT(run.dirs, ::testing::Contains(fs::weakly_canonical(inbox_).string()));

  const std::vector<base::Json> events = Events();
  EXPECT_THAT(SyncOf(events), ElementsAre("assistant_upload file report.pdf"));
  // A fatal check, because front() on an empty vector is undefined.
  ASSERT_THAT(events, Not(IsEmpty()));
  EXPECT_EQ(events.front().at("phase"), "thinking");
  EXPECT_EQ(events.front().at("channel"), "file");
  EXPECT_EQ(events.front().at("text"), "正在分析附件「report.pdf」…");
}

TEST_F(MaterialRoutesTest, OnlyATextFileThatFitsGoesToTheEngineWhole) {
  // The limit of 32768 bytes is inclusive. The picture has just 10 bytes, so it is its kind and
  // not its size that keeps it out.
  const struct {
    const char* label;
    std::string name;
    std::size_t size;
    bool excerpt;
  } cases[] = {
      {"a Markdown file of 32768 bytes", "fits.md", 32768, true},
      {"one byte more", "big.md", 32769, false},
      {"a picture is never read", "photo.png", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The same filler byte and the same content type are sent each time, so the difference can
    // come from the name and the size alone.
    UploadOK(form({{"file", std::string(c.size, 'a'), c.name, "application/octet-stream"}}));
    const std::string prompt = LastAgyRun().prompt;
    EXPECT_THAT(prompt, HasSubstr("我上传了文件「" + c.name + "」（本地路径："));
    EXPECT_THAT(prompt, HasSubstr("收件箱附件 " + c.name));
    // The file is named in the prompt in each case; whether the excerpt's heading appears tells if
    // the content went along.
    EXPECT_EQ(prompt.find("文件内容节选") != std::string::npos, c.excerpt);
  }
  const auto messages = store::ListMessages(*store_, 40);
  // The list begins with the oldest message, the user's for fits.md. No message was sent with it,
  // so the default request stands after the file name.
  EXPECT_EQ(messages[0].Content, "[附件 fits.md] 请读取分析并提取关键待办或记忆");
}

TEST_F(MaterialRoutesTest, ARecordingIsTranscribedAndAnalysedAsText) {
  // The fake transcribes a recording to "听到：" followed by the file's own bytes, so the content
  // sent here can be recognised in the message and in the prompt.
  const base::Json answer = UploadOK(form({{"file", "开会内容", "voice.m4a", "audio/mp4"}}));

  EXPECT_EQ(answer.at("userMessage").at("content"), "[语音文件 voice.m4a] 听到：开会内容");
  EXPECT_EQ(answer.at("attachment").at("kind"), "audio");
  const auto heard = testing::ReadFakeRecords(asr_record_);
  ASSERT_THAT(heard, SizeIs(1));
  // The command gets a file that keeps the recording's extension.
  EXPECT_THAT(heard[0].at("argv").back().get<std::string>(), ::testing::EndsWith(".m4a"));
  const AgyRun run = LastAgyRun();
  EXPECT_THAT(run.prompt, HasSubstr("听到：开会内容"));
  EXPECT_THAT(run.prompt, Not(HasSubstr("本地归档路径"))) << "no reference for a recording";
  EXPECT_THAT(run.dirs, ::testing::Contains(fs::weakly_canonical(inbox_).string()));
  const std::vector<base::Json> events = Events();
  EXPECT_EQ(events.front().at("phase"), "transcribing");
  EXPECT_EQ(events.front().at("channel"), "voice");

  // With a message, the transcript follows it.
  UploadOK(form({{"message", "记下要点"}, {"file", "第二段", "two.m4a", "audio/mp4"}}));
  EXPECT_THAT(LastAgyRun().prompt, HasSubstr("记下要点\n\n语音转写内容：\n听到：第二段"));

  // A failed transcription keeps the file and stores nothing else.
  Env("ORVI_FAKE_ASR_EXIT", "3");
  Env("ORVI_FAKE_ASR_STDERR", "no model");
  // Drops the events of the two good uploads, so that the count below covers the failed one alone.
  Events();
  const testing::HttpReply failed = Upload(form({{"file", "x", "three.m4a", "audio/mp4"}}));
  EXPECT_EQ(failed.status, 400);
  EXPECT_THAT(base::Parse(failed.body).value("error", ""), ::testing::StartsWith("语音转写失败："));
  // The third recording stays in the inbox, while the messages remain at two for each good upload,
  // 2 * 2 = 4, and the digests at 2.
  EXPECT_THAT(InboxFiles(), SizeIs(3));
  EXPECT_THAT(store::ListMessages(*store_, 40), SizeIs(4));
  EXPECT_EQ(store::ListMaterialDigests(*store_).size(), 2u);
  const std::vector<base::Json> after = Events();
  // A failure too ends with the phase done, and there is no room for a sync event between the two.
  ASSERT_THAT(after, SizeIs(2));
  EXPECT_EQ(after.back().at("phase"), "done");
}

TEST_F(MaterialRoutesTest, UploadsOverTheLimitOrMalformedAreRefusedAndStoreNothing) {
  const std::size_t mib = std::size_t{1} << 20;
  // Two limits apply. The file of 30 MiB and one byte is in a form still under 32 MiB, so the
  // file's own limit refuses it; the one-byte file beside a 32 MiB field is refused for the size
  // of the whole form. A part without a filename does not count as a file, and an empty file has
  // an error of its own.
  const struct {
    const char* label;
    std::string body;
    std::string type;
    const char* error;
  } cases[] = {
      {"not a form", "{}", "application/json", "上传文件过大或格式无效（最大 30MB）"},
      {"a form without its end", "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx",
       "multipart/form-data; boundary=XyZ", "上传文件过大或格式无效（最大 30MB）"},
      {"a file one byte over 30 MiB",
       form({{"file", std::string(30 * mib + 1, 'a'), "big.pdf", "application/pdf"}}),
       "multipart/form-data; boundary=XyZ", "上传文件过大或格式无效（最大 30MB）"},
      {"a form over 32 MiB",
       form({{"file", "a", "a.pdf", "application/pdf"}, {"pad", std::string(32 * mib, 'p')}}),
       "multipart/form-data; boundary=XyZ", "上传文件过大或格式无效（最大 30MB）"},
      {"no file part", form({{"message", "hi"}}), "multipart/form-data; boundary=XyZ",
       "请选择要上传的图片、PDF、文档或音频文件"},
      {"a field named file that is no file", form({{"file", "text"}}),
       "multipart/form-data; boundary=XyZ", "请选择要上传的图片、PDF、文档或音频文件"},
      {"an empty file", form({{"file", "", "empty.pdf", "application/pdf"}}),
       "multipart/form-data; boundary=XyZ", "读取文件内容失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const testing::HttpReply reply = Send("POST", "/api/assistant/upload", c.body, c.type);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(base::Parse(reply.body).value("error", ""), c.error);
  }
  // Checked once after the loop, so a file, message or event left by any of the cases would show
  // here.
  EXPECT_THAT(InboxFiles(), IsEmpty());
  EXPECT_THAT(store::ListMessages(*store_, 40), IsEmpty());
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(MaterialRoutesTest, AHostileFileNameStaysAnInboxFileWithAPlainName) {
  // The shown name is what remains after the last slash or backslash. Control characters are
  // dropped but the printable "[31m" after the escape stays, a name of dots alone falls back to
  // "attachment", and 403 characters are cut to 255, which also cuts off the ".md".
  const struct {
    const char* label;
    std::string sent;
    std::string shown;
  } cases[] = {
      {"climbing with slashes", "../../../../outside.md", "outside.md"},
      {"climbing with backslashes (escaped in the quoted name)", "..\\\\..\\\\evil.md", "evil.md"},
      {"control characters and escapes", "bad\x01\x1b[31mname.md", "bad[31mname.md"},
      {"nothing but dots", "..", "attachment"},
      {"a name longer than any file system keeps", std::string(400, 'n') + ".md",
       std::string(255, 'n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const base::Json answer = UploadOK(form({{"file", "内容", c.sent, "text/markdown"}}));
    EXPECT_EQ(answer.at("userMessage").at("content"),
              "[附件 " + c.shown + "] 请读取分析并提取关键待办或记忆");
    const std::string rel = answer.at("attachment").at("relPath");
    // The stored name is stricter than the shown one: letters, digits, dots, underscores and
    // hyphens, so the "[" of the third case may not appear. The ending is optional because the cut
    // name and the fallback have none.
    EXPECT_THAT(rel, MatchesRegex("[0-9-]{10}/[0-9]{6}-[A-Za-z0-9._-]+(-[0-9]+)?(\\.md)?"));
    EXPECT_TRUE(fs::is_regular_file(inbox_ + "/" + rel));
  }
  // Five uploads have to leave five files, so none has replaced another.
  EXPECT_THAT(InboxFiles(), SizeIs(5));
  EXPECT_FALSE(fs::exists(home_.root() + "/outside.md"));
  EXPECT_FALSE(fs::exists(home_.home() + "/outside.md"));
}

TEST_F(MaterialRoutesTest, TheOwnersEditOfADigestKeepsWhatTheAnalysisCounted) {
  const std::string rel =
      UploadOK(form({{"file", "正文", "plan.md", "text/markdown"}})).at("attachment").at("relPath");
  const auto analysed = store::GetMaterialDigest(*store_, rel);
  ASSERT_TRUE(analysed);
  // Drops the upload's events, so the sync event checked after the edit is the edit's own.
  Events();

  // The path, the summary and the title are sent with blanks, and the second key point with a list
  // mark, to show that they are cleaned before they are stored.
  const base::Json edited = SendJSON("PATCH", "/api/notes/inbox/digest",
                                     base::Json({{"relPath", " " + rel + " "},
                                                 {"title", "  "},
                                                 {"summary", " 我的摘要 "},
                                                 {"keyPoints", {"甲", "- 乙"}}})
                                         .dump());
  const base::Json& digest = edited.at("digest");
  EXPECT_EQ(digest.at("title"), "plan.md") << "a blank title keeps the stored one";
  EXPECT_EQ(digest.at("summary"), "我的摘要");
  EXPECT_EQ(digest.at("keyPoints"), base::Json({"甲", "乙"}));
  // The request carries no count, engine or message id, so these must come from the stored digest
  // and not be reset by the edit.
  EXPECT_EQ(digest.at("actionCount"), analysed->ActionCount);
  EXPECT_EQ(digest.at("engine"), analysed->Engine);
  EXPECT_EQ(digest.at("messageId"), analysed->MessageID);
  EXPECT_EQ(digest.at("source"), "web");
  EXPECT_EQ(edited.at("inbox")[0].at("summary"), "我的摘要");
  EXPECT_THAT(SyncOf(Events()), ElementsAre("material_digest_updated note " + rel));

  // A file without a digest gets one of its own.
  const std::string bare = PutInInbox("2026-12-17/120000-bare.txt", "x");
  const base::Json fresh =
      SendJSON("PATCH", "/api/notes/inbox/digest",
               base::Json({{"relPath", bare}, {"title", "手记"}, {"details", "细节"}}).dump());
  EXPECT_EQ(fresh.at("digest").at("source"), "web");
  EXPECT_EQ(fresh.at("digest").at("actionCount"), 0);
  // No summary was sent, so the details take its place.
  EXPECT_EQ(fresh.at("digest").at("summary"), "细节");
}

TEST_F(MaterialRoutesTest, PathsOutsideTheInboxOrNamingNoFileAreRefused) {
  PutInInbox("2026-12-17/120000-a.md", "x");
  std::ofstream(home_.home() + "/secret.md") << "secret";
  // The link itself lies in the inbox but its target does not, so a check of the path's text alone
  // would let it through. The folder it is made in exists because PutInInbox has run before.
  fs::create_symlink(home_.home() + "/secret.md", inbox_ + "/2026-12-17/link.md");
  // The text is checked before the file: "2026-12-17/../x" would still resolve to a place inside
  // the inbox, yet its ".." gets 403 and not 404. A number as relPath is answered like broken
  // JSON, and a folder like a missing file.
  const struct {
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"{", 400, "JSON 格式无效"},
      {R"({"relPath": 7})", 400, "JSON 格式无效"},
      {R"({"relPath": "  "})", 400, "relPath 不能为空"},
      {R"({"relPath": "2026-12-17/../x"})", 403, "路径非法"},
      {R"({"relPath": "/etc/passwd"})", 403, "路径非法"},
      {R"({"relPath": "\\x.md"})", 403, "路径非法"},
      {R"({"relPath": "2026-12-17/link.md"})", 403, "路径非法"},
      {R"({"relPath": "2026-12-17"})", 404, "资料文件不存在"},
      {R"({"relPath": "2026-12-17/none.md"})", 404, "资料文件不存在"},
  };
  for (const char* target : {"/api/notes/inbox/digest", "/api/notes/inbox/analyze"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(target) + " " + c.body);
      // Both routes must refuse alike; the end of the target picks the method, PATCH for the
      // digest and POST for the analysis.
      const testing::HttpReply reply =
          Send(std::string(target).ends_with("digest") ? "PATCH" : "POST", target, c.body);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(base::Parse(reply.body).value("error", ""), c.error);
    }
  }
  // A refusal has to come before any digest is stored and before the engine is started.
  EXPECT_TRUE(store::ListMaterialDigests(*store_).empty());
  EXPECT_THAT(testing::FakeRecordsOf(agy_record_, "start"), IsEmpty());
}

TEST_F(MaterialRoutesTest, AnalysingAgainReplacesTheDigestAndTheEditedTitle) {
  const std::string rel = PutInInbox("2026-12-17/090507-brief.md", "季度简报正文");
  // Stores a digest with a title and a summary of the owner's, so there is something for the
  // analysis to replace.
  SendJSON("PATCH", "/api/notes/inbox/digest",
           base::Json({{"relPath", rel}, {"title", "我改的标题"}, {"summary", "旧"}}).dump());
  Events();

  const base::Json answer =
      SendJSON("POST", "/api/notes/inbox/analyze",
               base::Json({{"relPath", rel}, {"instruction", " 只看风险 "}}).dump());

  // The new title is the name of the file in the inbox, with its time prefix, and not the name the
  // owner had given.
  EXPECT_EQ(answer.at("digest").at("title"), "090507-brief.md");
  EXPECT_EQ(answer.at("digest").at("summary"), "第三季度收入增长明显 下周一提交预算");
  EXPECT_EQ(answer.at("digest").at("messageId"), answer.at("assistantMessage").at("id"));
  EXPECT_EQ(answer.at("assistantMessage").at("usedTools")[0], "附件归档 · 090507-brief.md");
  EXPECT_EQ(answer.at("assistantMessage").at("applied"), 0);
  EXPECT_THAT(answer.at("messages"), SizeIs(1)) << "no user message is stored";
  EXPECT_EQ(answer.at("inbox")[0].at("summary"), "第三季度收入增长明显 下周一提交预算");
  const AgyRun run = LastAgyRun();
  const std::string path = fs::weakly_canonical(inbox_ + "/" + rel).string();
  // The instruction comes first in the prompt, without its blanks, followed by the note on where
  // the file lies.
  EXPECT_THAT(run.prompt, HasSubstr("只看风险\n（资料「090507-brief.md」位于本机路径：" + path));
  EXPECT_THAT(run.prompt, HasSubstr("收纳资料 090507-brief.md"));
  EXPECT_THAT(run.prompt, HasSubstr("文件内容节选"));
  EXPECT_THAT(run.dirs, ::testing::Contains(fs::weakly_canonical(inbox_).string()));
  const std::vector<base::Json> events = Events();
  // The sync summary names the file without its date folder, while the edit of a digest sends the
  // whole relative path.
  EXPECT_THAT(SyncOf(events), ElementsAre("material_analyzed note 090507-brief.md"));
  EXPECT_EQ(events.front().at("text"), "正在拆解资料「090507-brief.md」并生成摘要…");

  // A recording in the inbox is analysed from its transcript.
  const std::string audio = PutInInbox("2026-12-17/100000-call.webm", "电话内容");
  const base::Json heard =
      SendJSON("POST", "/api/notes/inbox/analyze", base::Json({{"relPath", audio}}).dump());
  // No instruction was sent here, so a default request naming the file goes in front of the
  // transcript, with a blank line between them.
  EXPECT_THAT(LastAgyRun().prompt,
              HasSubstr("请为音频资料「100000-call.webm」提炼核心摘要、关键要点、待办行动项和"
                        "值得记住的事实：\n\n听到：电话内容"));
  EXPECT_EQ(heard.at("digest").at("title"), "100000-call.webm");
}

}  // namespace
}  // namespace orvi::server
