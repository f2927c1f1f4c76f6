/*
 * Exercises the HTTP routes for mounts, memories, reminders, local folder browsing and mounted
 * files against a running test server, checking the status, the JSON answer and often the store
 * behind it. Requests pass through Send; SendJSON adds the status check and parses the body, and
 * ErrorOf narrows that to the error text. Folder and Mount lay out real directories under the
 * test's home, while store_ gives the tests a way past HTTP to prepare or verify records. SetUp
 * subscribes to the server's events once the starter data is gone, and TearDown relies on that
 * subscription, so a test that causes an event fails at its end.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "server_fixture.h"
#include "store/assistant_log.h"
#include "store/memories.h"
#include "store/mounts_store.h"
#include "store/reminders.h"
#include "store/settings.h"

namespace orvi::server {
namespace {

namespace fs = std::filesystem;

// Shares one server, one store and one event subscription per test. The helpers are layered:
// ErrorOf calls SendJSON, which calls Send, and Mount calls Folder.
class RecordRoutesTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the lines below already use store_ and server_.
    ServiceTest::SetUp();
    // Start without the starter mounts and memories, so that each test sees
    // only its own.
    for (const store::Mount& m : store::ListMounts(*store_)) store::RemoveMount(*store_, m.Alias);
    // The empty category stands for no filter, so memories of differing categories are cleared
    // alike.
    for (const store::Memory& m : store::ListMemories(*store_, "")) {
      store::DeleteMemory(*store_, m.ID);
    }
    // Subscribing last keeps the clean-up above out of what TearDown checks.
    events_ = server_->events().Subscribe();
  }
  void TearDown() override {
    // None of these routes publishes a sync event: the answers carry the
    // fresh lists.
    EXPECT_TRUE(TakeEvents(*events_).empty());
    // The subscription came from server_'s broker, so it is let go before the base class takes its
    // set-up down.
    events_.reset();
    ServiceTest::TearDown();
  }

  // Sends one request to the test server. A body of nullopt means a request without a body,
  // whereas an empty string is still a body; the tests for unusable bodies depend on that
  // difference.
  testing::HttpReply Send(const std::string& method, const std::string& target,
                          const std::optional<std::string>& body = std::nullopt,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    testing::HttpRequest request;
    request.method = method;
    request.target = target;
    request.body = body;
    request.headers = std::move(headers);
    // This asks whether a body was given, not whether it has content, so "" is labelled as JSON
    // too.
    if (body) request.headers.push_back({"Content-Type", "application/json"});
    return testing::Fetch(port(), request);
  }
  // A wrong status is recorded together with the body but does not stop the test, so the answer is
  // still parsed and the caller's own checks run as well.
  base::Json SendJSON(const std::string& method, const std::string& target,
                      const std::optional<std::string>& body, int want = 200) {
    const testing::HttpReply reply = Send(method, target, body);
    EXPECT_EQ(reply.status, want) << method << " " << target << ": " << reply.body;
    return base::Parse(reply.body);
  }
  std::string ErrorOf(const std::string& method, const std::string& target,
                      const std::optional<std::string>& body, int want) {
    return SendJSON(method, target, body, want).value("error", "<none>");
  }

  // A folder under the test's home, with the files given (name, content).
  std::string Folder(const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& files = {}) {
    const fs::path dir = fs::path(home_.root()) / name;
    fs::create_directories(dir);
    for (const auto& [file, content] : files) {
      // A name such as "sub/a.md" needs its subfolder first; for a plain name the parent is dir
      // itself and nothing new is made.
      fs::create_directories((dir / file).parent_path());
      // Binary mode keeps the bytes as given. The stream is a temporary, so the file is flushed
      // and closed at the end of this statement, before a request can read it.
      std::ofstream(dir / file, std::ios::binary) << content;
    }
    return dir.string();
  }
  // Mounts a new folder named after the alias, "folder-docs" for "docs", and returns the path as
  // the store reports it, which is the one to build further paths on.
  std::string Mount(const std::string& alias,
                    const std::vector<std::pair<std::string, std::string>>& files = {}) {
    return store::AddMount(*store_, alias, Folder("folder-" + alias, files), "").Path;
  }

  // Keeps the order of the answer, so comparing the result checks the order of the mounts as well
  // as their names.
  static std::vector<std::string> Aliases(const base::Json& mounts) {
    std::vector<std::string> out;
    for (const base::Json& m : mounts) out.push_back(m.at("alias").get<std::string>());
    return out;
  }

 private:
  // Held from SetUp to TearDown, so that the check at the end covers the whole test body.
  std::unique_ptr<EventBroker::Subscription> events_;
};

TEST_F(RecordRoutesTest, AddingListingAndRemovingAMount) {
  // The folder name and the description are not ASCII, which takes UTF-8 text through the request,
  // the store and the answer.
  const std::string dir = Folder("资料");
  const base::Json added =
      SendJSON("POST", "/api/mounts",
               R"({"alias":"docs","path":")" + dir + R"(","description":"说明"})", 201);
  EXPECT_EQ(added.at("mount").at("alias"), "docs");
  EXPECT_EQ(added.at("mount").at("description"), "说明");
  // A change answers with the list as it stands afterwards; the GET below must agree with it.
  EXPECT_EQ(Aliases(added.at("mounts")), std::vector<std::string>{"docs"});
  EXPECT_TRUE(added.at("stats").is_object());
  EXPECT_EQ(Aliases(SendJSON("GET", "/api/mounts", std::nullopt).at("mounts")),
            std::vector<std::string>{"docs"});

  const base::Json removed = SendJSON("DELETE", "/api/mounts/docs", std::nullopt);
  EXPECT_EQ(removed.at("deleted"), true);
  EXPECT_TRUE(removed.at("mounts").empty());
  // Repeating the delete meets an alias that is gone, and that is a 404 rather than a second
  // success.
  EXPECT_EQ(ErrorOf("DELETE", "/api/mounts/docs", std::nullopt, 404), "挂载目录不存在");
}

TEST_F(RecordRoutesTest, AMountThatCannotBeAddedAnswersWithItsReason) {
  EXPECT_EQ(ErrorOf("POST", "/api/mounts", "{alias", 400), "JSON 格式无效");
  // A path that was not created, so the JSON is well formed and the refusal has to come from
  // adding the mount.
  const std::string missing = home_.root() + "/nowhere";
  EXPECT_NE(ErrorOf("POST", "/api/mounts", R"({"alias":"x","path":")" + missing + R"("})", 400),
            "<none>");
  // Neither refused request may leave a record behind.
  EXPECT_TRUE(store::ListMounts(*store_).empty());
}

TEST_F(RecordRoutesTest, ABatchWithoutItemsIsRefused) {
  // In turn: an empty list, an empty body, broken JSON, items of the wrong type, an element that
  // is no object and a path that is no string. They share one message, so broken JSON is not
  // reported as such here, unlike when a single mount is added.
  for (const char* body : {R"({"items":[]})", "", "{items", R"({"items":"a"})", R"({"items":[1]})",
                           R"({"items":[{"path":2}]})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(ErrorOf("POST", "/api/mounts/batch", std::string(body), 400),
              "请至少选择一个本地目录");
  }
}

TEST_F(RecordRoutesTest, ABatchItemWithoutAliasGetsAFreeOneAndADescription) {
  // Takes the alias "Notes" for an unrelated folder, so that the alias derived from the folder
  // named Notes below collides with it.
  store::AddMount(*store_, "Notes", Folder("old"), "");
  const std::string dir = Folder("Notes");
  const std::string other = Folder("Other");
  // The first item has only a path, sent with a trailing slash; the second has an alias and a
  // description padded with spaces.
  const base::Json answer = SendJSON("POST", "/api/mounts/batch",
                                     R"({"items":[{"path":")" + dir +
                                         R"(/"},)"
                                         R"({"alias":" mine ","path":")" +
                                         other + R"(","description":" 我的 "}]})",
                                     201);
  // The lines below index both elements, so a wrong size has to stop the test here.
  ASSERT_EQ(answer.at("added").size(), 2u);
  // The folder name Notes is lowered to "notes". That clashes with the existing "Notes" although
  // the case differs, so a number is added: "notes-2".
  EXPECT_EQ(answer.at("added")[0].at("alias"), "notes-2");
  // The description is built from the folder's name with its case kept, and the trailing slash of
  // the path has not made that name empty.
  EXPECT_EQ(answer.at("added")[0].at("description"), "Notes 资料目录");
  EXPECT_EQ(answer.at("added")[1].at("alias"), "mine");
  EXPECT_EQ(answer.at("added")[1].at("description"), "我的");
  // The order is that of adding; sorted by name, "mine" would come before "notes-2".
  EXPECT_EQ(Aliases(answer.at("mounts")), (std::vector<std::string>{"Notes", "notes-2", "mine"}));
  EXPECT_TRUE(answer.at("stats").is_object());
}

TEST_F(RecordRoutesTest, ABatchStopsAtTheFirstFailingItemKeepingTheEarlierOnes) {
  const std::string dir = Folder("first");
  const std::string missing = home_.root() + "/missing";
  // Item a can be added, b points at a folder that does not exist, and c comes after the failure.
  // The request as a whole is answered with 400.
  const std::string error =
      ErrorOf("POST", "/api/mounts/batch",
              R"({"items":[{"alias":"a","path":")" + dir + R"("},{"alias":"b","path":")" + missing +
                  R"("},{"alias":"c","path":")" + dir + R"("}]})",
              400);
  EXPECT_NE(error, "<none>");
  // The reason must be that of the failing item, not the message for a batch with nothing usable
  // in it.
  EXPECT_NE(error, "请至少选择一个本地目录");
  std::vector<std::string> stored;
  for (const store::Mount& m : store::ListMounts(*store_)) stored.push_back(m.Alias);
  // There is no rollback: a stays although the request failed, and c was not reached.
  EXPECT_EQ(stored, std::vector<std::string>{"a"});
}

TEST_F(RecordRoutesTest, BrowsingAndPreviewingAMount) {
  // The length is passed for b.bin because its content begins with a zero byte; built from the
  // literal alone, the string would be empty.
  Mount("docs", {{"sub/a.md", "# 标题"}, {"b.bin", std::string("\0\1", 2)}, {"c.txt", "c"}});
  const base::Json browse = SendJSON("GET", "/api/mounts/docs/browse?path=sub", std::nullopt);
  EXPECT_EQ(browse.at("mount").at("alias"), "docs");
  EXPECT_EQ(browse.at("path"), "sub");
  // The path narrows the listing to sub, so b.bin and c.txt at the top of the mount do not appear.
  ASSERT_EQ(browse.at("entries").size(), 1u);
  EXPECT_EQ(browse.at("entries")[0].at("name"), "a.md");

  // A path missing inside a known mount is a 400, while an unknown alias, checked further down, is
  // a 404.
  EXPECT_EQ(ErrorOf("GET", "/api/mounts/docs/browse?path=nothing", std::nullopt, 400).empty(),
            false);

  const base::Json preview =
      SendJSON("GET", "/api/mounts/docs/preview?path=sub/a.md", std::nullopt);
  EXPECT_EQ(preview.at("alias"), "docs");
  EXPECT_EQ(preview.at("path"), "sub/a.md");
  EXPECT_EQ(preview.at("ext"), ".md");
  EXPECT_EQ(preview.at("content"), "# 标题");
  // The url belongs to the route that serves the file itself, not to the one that made this
  // preview.
  EXPECT_EQ(preview.at("url"), "/mounts/docs/sub/a.md");

  // The two bytes of b.bin are not text, and the preview refuses them instead of returning them as
  // content.
  EXPECT_NE(ErrorOf("GET", "/api/mounts/docs/preview?path=b.bin", std::nullopt, 400), "<none>");
  // c.txt exists in docs, so the 404 can only be due to the alias.
  for (const char* target : {"/api/mounts/none/browse", "/api/mounts/none/preview?path=c.txt"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(ErrorOf("GET", target, std::nullopt, 404), "挂载目录不存在");
  }
}

TEST_F(RecordRoutesTest, APreviewURLHasForwardSlashesAndNoDoubleSlash) {
  // On this system a backslash is part of a name, so these files exist
  // as the queries name them.
  Mount("docs", {{"sub/a.md", "x"}, {"sub\\a.md", "x"}, {"\\sub\\a.md", "x"}});
  // The queries reach three different files, yet the URL is the same for each. For "%5Csub%5Ca.md"
  // the decoded path is "\sub\a.md"; its backslashes become slashes, and the leading one is
  // dropped so that "/mounts/docs/" is not followed by a second slash.
  const struct {
    const char* query;
    const char* url;
  } cases[] = {
      {"sub/a.md", "/mounts/docs/sub/a.md"},
      {"%2Fsub/a.md", "/mounts/docs/sub/a.md"},
      {"sub%5Ca.md", "/mounts/docs/sub/a.md"},
      {"%5Csub%5Ca.md", "/mounts/docs/sub/a.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const testing::HttpReply reply =
        Send("GET", std::string("/api/mounts/docs/preview?path=") + c.query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(base::Parse(reply.body).at("url"), c.url);
  }
}

TEST_F(RecordRoutesTest, SearchingFindsFilesOfEveryMount) {
  // Neither file name contains the search text, so both hits have to come from the content.
  Mount("one", {{"plan.md", "季度计划"}});
  Mount("two", {{"notes.txt", "这里写着季度目标"}});
  // The query is the percent-encoded UTF-8 of 季度, which opens the text in one and stands in the
  // middle of it in two.
  const base::Json hits =
      SendJSON("GET", "/api/mounts/search?q=%E5%AD%A3%E5%BA%A6", std::nullopt).at("hits");
  // Guards the two index accesses below, which also fix that the hits of one come before those of
  // two.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].at("alias"), "one");
  EXPECT_EQ(hits[1].at("alias"), "two");
  EXPECT_TRUE(SendJSON("GET", "/api/mounts/search?q=zzz", std::nullopt).at("hits").empty());
}

TEST_F(RecordRoutesTest, TheLocalFolderBrowserMarksMountedFolders) {
  const std::string root = Folder("browse");
  Folder("browse/a");
  // Exists on disk but is left out of the answer: dirs is expected to hold a single entry, a.
  Folder("browse/.hidden");
  const std::string mounted = store::AddMount(*store_, "a", root + "/a", "").Path;
  const base::Json answer = SendJSON("GET", "/api/fs/dirs?path=" + root, std::nullopt);
  EXPECT_EQ(answer.at("path"), root);
  EXPECT_EQ(answer.at("parent"), fs::path(root).parent_path().string());
  ASSERT_EQ(answer.at("dirs").size(), 1u);
  EXPECT_EQ(answer.at("dirs")[0].at("name"), "a");
  EXPECT_TRUE(answer.at("shortcuts").is_array());
  // An object from folder path to alias, here with one member. The key is the path as the store
  // returned it, so the browser can look a folder up by that text.
  EXPECT_EQ(answer.at("mountedPaths"), (base::Json{{mounted, "a"}}));

  EXPECT_NE(ErrorOf("GET", "/api/fs/dirs?path=" + root + "/none", std::nullopt, 400), "<none>");
}

TEST_F(RecordRoutesTest, AMountFileIsServedWithItsTypeAndGuards) {
  Mount("docs",
        {{"a.txt", "hello world"}, {"p.html", "<p>x</p>"}, {"i.svg", "<svg/>"}, {"d.pdf", "%PDF"}});
  // Plain text is the base case: its type carries a charset, both guard headers are present, and
  // no content security policy is sent.
  const testing::HttpReply text = Send("GET", "/mounts/docs/a.txt");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.body, "hello world");
  EXPECT_EQ(text.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(text.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(text.Header("Cross-Origin-Resource-Policy"), "same-origin");
  EXPECT_EQ(text.Header("Content-Security-Policy"), "");
  EXPECT_NE(text.Header("Last-Modified"), "");

  // HTML and SVG can run scripts when opened, so they are served under a sandbox. The policy omits
  // allow-same-origin, which makes the browser treat such a page as a foreign origin. The PDF gets
  // no policy.
  const struct {
    const char* target;
    const char* csp;
  } cases[] = {
      {"/mounts/docs/p.html", "sandbox allow-scripts allow-popups allow-forms"},
      {"/mounts/docs/i.svg", "sandbox allow-scripts allow-popups allow-forms"},
      {"/mounts/docs/d.pdf", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const testing::HttpReply reply = Send("GET", c.target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.Header("Content-Security-Policy"), c.csp);
  }

  // The text has 11 bytes, at offsets 0 to 10. From offset 6 on, the 5 bytes "world" remain, hence
  // "bytes 6-10/11".
  const testing::HttpReply part =
      Send("GET", "/mounts/docs/a.txt", std::nullopt, {{"Range", "bytes=6-"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "world");
  EXPECT_EQ(part.Header("Content-Range"), "bytes 6-10/11");
  // Offset 50 lies past the 11 bytes, so there is nothing to send and the range is refused.
  EXPECT_EQ(Send("GET", "/mounts/docs/a.txt", std::nullopt, {{"Range", "bytes=50-"}}).status, 416);

  // Hands back the date of the first answer. The file has not changed since, so the client's copy
  // still holds and no body is sent.
  const testing::HttpReply cached = Send("GET", "/mounts/docs/a.txt", std::nullopt,
                                         {{"If-Modified-Since", text.Header("Last-Modified")}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");
}

TEST_F(RecordRoutesTest, AMountFileRequestNeverLeavesTheFolder) {
  const std::string dir = Mount("docs", {{"sub/in.txt", "in"}});
  // A file next to the mount's folder that no request may reach.
  std::ofstream(fs::path(dir).parent_path() / "secret.txt") << "secret";
  // The slash after the dots is sent as %2F, so they are not a path segment of their own in the
  // raw target. A zero byte in the name is a 403. A folder is a 404 with or without its trailing
  // slash, so its content is not listed.
  const struct {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/mounts/docs/sub/in.txt", 200, "in"},
      {"/mounts/docs/..%2Fsecret.txt", 404, "404 page not found\n"},
      {"/mounts/docs/sub/..%2F..%2Fsecret.txt", 404, "404 page not found\n"},
      {"/mounts/docs/a%00b", 403, "Forbidden\n"},
      {"/mounts/docs/sub", 404, "404 page not found\n"},
      {"/mounts/docs/sub/", 404, "404 page not found\n"},
      {"/mounts/docs/none.txt", 404, "404 page not found\n"},
      {"/mounts/other/in.txt", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const testing::HttpReply reply = Send("GET", c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // This also catches an error page that repeats the requested name, since two of the targets
    // contain the word.
    EXPECT_EQ(reply.body.find("secret"), std::string::npos);
  }

  // The mount's record stays in the store while its folder is gone; a request for a file in it is
  // then an ordinary 404.
  fs::remove_all(dir);
  EXPECT_EQ(Send("GET", "/mounts/docs/sub/in.txt").status, 404);
}

TEST_F(RecordRoutesTest, LinksOfAMountAreFollowedOnlyWhileTheyStayInside) {
  const std::string dir = Mount("docs", {{"notes/in.txt", "linked inside"}});
  std::ofstream(fs::path(dir).parent_path() / "out.txt") << "linked outside";
  fs::create_symlink(fs::path(dir).parent_path() / "out.txt", dir + "/out-link.txt");
  // A relative link is resolved from the folder it lies in, so up leads to the mount's parent, and
  // up/out.txt is a regular file reached through a linked folder.
  fs::create_symlink("..", dir + "/up");
  fs::create_symlink("notes/in.txt", dir + "/in-link.txt");

  // The inner link counts as a file of the mount because its target lies inside. The two links
  // that lead out are a 403 here, while preview and browse answer 400 with their own text.
  EXPECT_EQ(Send("GET", "/mounts/docs/in-link.txt").body, "linked inside");
  EXPECT_EQ(Send("GET", "/mounts/docs/out-link.txt").status, 403);
  EXPECT_EQ(Send("GET", "/mounts/docs/up/out.txt").status, 403);

  EXPECT_EQ(
      SendJSON("GET", "/api/mounts/docs/preview?path=in-link.txt", std::nullopt, 200).at("content"),
      "linked inside");
  EXPECT_EQ(ErrorOf("GET", "/api/mounts/docs/preview?path=out-link.txt", std::nullopt, 400),
            "非法路径访问");
  EXPECT_EQ(ErrorOf("GET", "/api/mounts/docs/preview?path=up/out.txt", std::nullopt, 400),
            "非法路径访问");
  EXPECT_EQ(ErrorOf("GET", "/api/mounts/docs/browse?path=up", std::nullopt, 400), "非法路径访问");

  // The word also occurs in out.txt, so following either outward link would add a hit under
  // out-link.txt or up/.
  const base::Json hits =
      SendJSON("GET", "/api/mounts/search?q=linked", std::nullopt, 200).at("hits");
  std::vector<std::string> found;
  for (const base::Json& h : hits) found.push_back(h.at("relPath").get<std::string>());
  // Sorting takes the order of the hits within one mount out of the comparison.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"in-link.txt", "notes/in.txt"}));
}

TEST_F(RecordRoutesTest, CreatingListingChangingAndDeletingMemories) {
  // The body mixes in a capitalised category, which is expected back in lower case, and a member
  // the route does not know, which does not make it fail.
  const base::Json created = SendJSON(
      "POST", "/api/memories",
      R"({"category":"People","title":"王敏","content":"搭档","pinned":true,"source":"ai_distill",)"
      R"("scopeTag":"工作","unknown":1})",
      201);
  const base::Json memory = created.at("memory");
  EXPECT_EQ(memory.at("category"), "people");
  EXPECT_EQ(memory.at("pinned"), true);
  EXPECT_EQ(memory.at("source"), "ai_distill");
  EXPECT_EQ(created.at("memories").size(), 1u);
  EXPECT_TRUE(created.at("stats").is_object());
  const std::string id = std::to_string(memory.at("id").get<std::int64_t>());

  // Written straight to the store as a second category, so that the filtered list has 1 entry and
  // the full list 2.
  store::Memory rule;
  rule.Category = "rule";
  rule.Content = "九点开早会";
  store::CreateMemory(*store_, rule);
  EXPECT_EQ(SendJSON("GET", "/api/memories?category=rule", std::nullopt).at("memories").size(), 1u);
  EXPECT_EQ(SendJSON("GET", "/api/memories", std::nullopt).at("memories").size(), 2u);

  // Absent and null both keep a field.
  const base::Json changed = SendJSON("PATCH", "/api/memories/" + id,
                                      R"({"title":"王敏（搭档）","pinned":null,"scopeTag":""})");
  EXPECT_EQ(changed.at("memory").at("title"), "王敏（搭档）");
  EXPECT_EQ(changed.at("memory").at("pinned"), true);
  // Unlike null, an empty string is a change: it clears the tag 工作. The default also accepts an
  // answer that leaves the member out.
  EXPECT_EQ(changed.at("memory").value("scopeTag", ""), "");
  EXPECT_EQ(changed.at("memories").size(), 2u);

  // A title of one space counts as empty, and with no content either there is nothing to remember.
  EXPECT_EQ(ErrorOf("POST", "/api/memories", R"({"title":" ","content":""})", 400),
            "记忆标题和内容不能同时为空");
  // A member of the wrong type gets the same message as text that is not JSON at all.
  EXPECT_EQ(ErrorOf("POST", "/api/memories", R"({"pinned":"yes"})", 400), "JSON 格式无效");
  // An unknown id is a 400 when changing but a 404 when deleting, as the last check of this test
  // shows, though the text is the same.
  EXPECT_EQ(ErrorOf("PATCH", "/api/memories/999999", R"({"title":"x"})", 400), "记忆条目不存在");
  EXPECT_EQ(ErrorOf("PATCH", "/api/memories/" + id, "{x", 400), "JSON 格式无效");

  const base::Json deleted = SendJSON("DELETE", "/api/memories/" + id, std::nullopt);
  EXPECT_EQ(deleted.at("deleted"), true);
  EXPECT_EQ(deleted.at("memories").size(), 1u);
  EXPECT_EQ(ErrorOf("DELETE", "/api/memories/" + id, std::nullopt, 404), "记忆条目不存在");
}

TEST_F(RecordRoutesTest, ARecordIDThatIsNotAnIntegerIsRefusedBeforeTheBody) {
  const struct {
    const char* method;
    const char* prefix;
    const char* error;
  } routes[] = {
      {"PATCH", "/api/memories/", "无效的记忆 ID"},
      {"DELETE", "/api/memories/", "无效的记忆 ID"},
      {"PATCH", "/api/reminders/", "无效的提醒 ID"},
      {"DELETE", "/api/reminders/", "无效的提醒 ID"},
  };
  for (const auto& r : routes) {
    // Letters, a fraction, an exponent, a number of 20 digits and a space. The largest signed
    // 64-bit value has 19 digits, so the fourth is numeric in form but out of range.
    for (const char* id : {"abc", "1.5", "1e3", "99999999999999999999", "%20"}) {
      SCOPED_TRACE(std::string(r.method) + " " + r.prefix + id);
      // The body is broken on purpose: if it were looked at first, the answer would be the JSON
      // error instead of the one about the id.
      EXPECT_EQ(ErrorOf(r.method, std::string(r.prefix) + id, "{bad json", 400), r.error);
    }
  }
}

TEST_F(RecordRoutesTest, DistillingWithNothingToDistillSuggestsNothing) {
  const base::Json answer = SendJSON("POST", "/api/memories/distill", std::nullopt);
  // The list must be an empty array; null would not compare equal.
  EXPECT_EQ(answer.at("suggestions"), base::Json::array());
  EXPECT_EQ(answer.at("engine"), "none");
}

TEST_F(RecordRoutesTest, DistillingWithoutABackEndReportsTheEngineError) {
  // Both ways to an engine are closed: the program does not exist, and the address is a loopback
  // port where normally nothing listens.
  store::UpdateSettings(*store_, {{"ai_provider", "agy"},
                                  {"agy_bin", home_.root() + "/no-such-agy"},
                                  {"api_base_url", "http://127.0.0.1:1/v1"},
                                  {"api_key", "k"}});
  // One user message gives the route something to distill; with nothing to work on it would answer
  // without needing an engine, as in the test above.
  store::SaveMessageWithMeta(
      *store_, {.Role = "user", .InputMode = "text", .Content = "我的搭档是王敏", .Engine = "agy"});
  const std::string error = ErrorOf("POST", "/api/memories/distill", std::nullopt, 500);
  // Searching backwards from position 0 can only match at the start, so this tests for the prefix.
  EXPECT_EQ(error.rfind("提炼记忆失败: ", 0), 0u) << error;
  // The prefix alone would hide the cause, so some text has to follow it.
  EXPECT_GT(error.size(), std::string("提炼记忆失败: ").size());
  // SetUp removed the starter memories, so a single entry here would come from the failed call.
  EXPECT_TRUE(store::ListMemories(*store_, "").empty());
}

TEST_F(RecordRoutesTest, CreatingListingAndDeletingReminders) {
  const base::Json created = SendJSON(
      "POST", "/api/reminders",
      R"({"title":" 交周报 ","body":"周五前","remindAt":"2030-01-02 09:30","kind":"custom"})", 201);
  // The title was sent with a space on both sides and is kept without them; the title of spaces
  // below is empty by the same rule.
  EXPECT_EQ(created.at("reminder").at("title"), "交周报");
  EXPECT_EQ(created.at("reminder").at("status"), "pending");
  EXPECT_EQ(created.at("reminders").size(), 1u);
  EXPECT_TRUE(created.at("stats").is_object());
  const std::string id = std::to_string(created.at("reminder").at("id").get<std::int64_t>());

  EXPECT_EQ(ErrorOf("POST", "/api/reminders", R"({"title":"  "})", 400), "提醒标题不能为空");
  EXPECT_EQ(ErrorOf("POST", "/api/reminders", "[1", 400), "JSON 格式无效");

  EXPECT_EQ(SendJSON("GET", "/api/reminders", std::nullopt).at("reminders").size(), 1u);
  // An empty scope filters nothing, just like leaving it out.
  EXPECT_EQ(SendJSON("GET", "/api/reminders?scope=", std::nullopt).at("reminders").size(), 1u);
  EXPECT_EQ(SendJSON("GET", "/api/reminders?scope=pending", std::nullopt).at("reminders").size(),
            1u);
  // The reminder is still pending, so the filter for fired ones leaves nothing.
  EXPECT_TRUE(SendJSON("GET", "/api/reminders?scope=fired", std::nullopt).at("reminders").empty());

  const base::Json deleted = SendJSON("DELETE", "/api/reminders/" + id, std::nullopt);
  EXPECT_EQ(deleted.at("deleted"), true);
  EXPECT_TRUE(deleted.at("reminders").empty());
  EXPECT_EQ(ErrorOf("DELETE", "/api/reminders/" + id, std::nullopt, 404), "提醒不存在");
}

TEST_F(RecordRoutesTest, AReminderStatusMustBeExact) {
  store::Reminder r;
  r.Title = "开会";
  const std::int64_t id = store::CreateReminder(*store_, r).ID;
  const std::string target = "/api/reminders/" + std::to_string(id);
  // Neither case nor surrounding space is forgiven. An empty body counts as a missing status and
  // gets the status error, not the JSON one.
  for (const char* body : {R"({"status":"DONE"})", R"({"status":" done"})", R"({"status":""})",
                           R"({"status":"later"})", ""}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(ErrorOf("PATCH", target, std::string(body), 400), "无效的提醒状态");
  }
  // A status that is no string fails earlier, as malformed input, and so has a different message.
  EXPECT_EQ(ErrorOf("PATCH", target, R"({"status":1})", 400), "JSON 格式无效");

  const base::Json answer = SendJSON("PATCH", target, R"({"status":"done"})");
  EXPECT_EQ(answer.at("ok"), true);
  EXPECT_EQ(answer.at("reminders")[0].at("status"), "done");
  // An id that names nothing changes nothing and is still answered.
  EXPECT_EQ(SendJSON("PATCH", "/api/reminders/424242", R"({"status":"done"})").at("ok"), true);
}

}  // namespace
}  // namespace orvi::server
