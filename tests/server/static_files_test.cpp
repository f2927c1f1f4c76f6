/*
 * Checks the embedded workbench files at two levels: StaticFolder and StaticContentType called
 * directly, then the same files fetched from a running service. Expected bodies come from the
 * embedded folder, except for the chart library, which is read from disk and so gives an
 * independent copy to compare with. That library is also the file most range and condition tests
 * use, being long enough to cut pieces from. The HTTP tests cover routing, caching, ranges,
 * content tags, HEAD and framing headers.
 */
#include "server/static_files.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/static_serve.h"
#include "server_fixture.h"
#include "support/http_client.h"

namespace orvi::server {
namespace {

using testing::HttpConnection;
using testing::HttpReply;
using testing::HttpRequest;

constexpr const char* kNoStore = "no-store";

// Binary mode keeps the bytes as they are on disk. A file that can't be opened fails the test but
// still returns, with an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The chart library as npm installed it, which the programs embed.
const std::string& chartLibrary() {
  // Read once, on the first call, and kept until the program ends, so the returned reference stays
  // valid for every caller.
  static const std::string kBytes = readFile(ORVI_ECHARTS_PATH);
  return kBytes;
}

// A missing name gives an empty string, the same as an empty file would, so a caller that needs
// the file has to check for that.
std::string embedded(std::string_view name) {
  const std::optional<std::string_view> bytes = StaticFolder::Workbench().File(name);
  return bytes ? std::string(*bytes) : std::string();
}

TEST(StaticFolderTest, NamesAreFoundOnlyAsTheyStand) {
  const StaticFolder& folder = StaticFolder::Workbench();
  for (const char* name :
       {"index.html", "app.js", "i18n.js", "styles.css", "avatars/aria.jpg", "avatars/kai.jpg",
        "avatars/leo.jpg", "avatars/nova.jpg", "avatars/orvi_droid.jpg", "vendor/echarts.min.js"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(folder.File(name));
    EXPECT_FALSE(folder.IsFolder(name));
  }
  EXPECT_TRUE(folder.IsFolder("avatars"));
  EXPECT_TRUE(folder.IsFolder("vendor"));
  // Each of these is close to a real name but differs by a slash, a dot segment, letter case or a
  // missing folder. The lookup must not tidy names up: "avatars/../app.js" is not taken for
  // "app.js".
  for (const char* name :
       {"", "/", ".", "/index.html", "./app.js", "app.js/", "avatars/", "/avatars",
        "vendor//echarts.min.js", "avatars/../app.js", "AVATARS", "echarts.min.js"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(folder.Exists(name));
  }
  // The explicit length of 7 keeps the zero byte after the six letters of "app.js". Built from a
  // plain C string, the view would end before it and name the real file.
  EXPECT_FALSE(folder.Exists(std::string_view("app.js\0", 7)));
  EXPECT_EQ(folder.File("vendor/echarts.min.js"), chartLibrary());
}

TEST(StaticFolderTest, ContentTypesFollowTheExtension) {
  // These names need not exist, as the type comes from the name alone. "a/b.CSS" shows that case
  // is ignored, and "a.b/noext" that a dot in a folder's name does not start an extension.
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a/b.CSS", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"x.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"avatars/aria.jpg", "image/jpeg"},
      {"p.jpeg", "image/jpeg"},
      {"p.png", "image/png"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"f.woff2", "font/woff2"},
      {"README", "application/octet-stream"},
      {"a.b/noext", "application/octet-stream"},
      {"x.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StaticContentType(c.name), c.type);
  }
}

class StaticServeTest : public ServiceTest {
 protected:
  HttpReply fetch(const std::string& target,
                  std::vector<std::pair<std::string, std::string>> headers = {},
                  const std::string& method = "GET") {
    HttpRequest request;
    request.method = method;
    request.target = target;
    request.headers = std::move(headers);
    return testing::Fetch(port(), request);
  }

  // A range request as a browser sends it, willing to take a compressed
  // reply: the bytes must still be the file's own.
  HttpReply fetchRange(const std::string& target, const std::string& range,
                       std::vector<std::pair<std::string, std::string>> more = {}) {
    more.emplace_back("Range", range);
    more.emplace_back("Accept-Encoding", "gzip, deflate, br");
    return fetch(target, std::move(more));
  }

  // Taken from the copy on disk, so the expected offsets do not depend on the server's own idea of
  // the size.
  static std::size_t chartSize() { return chartLibrary().size(); }
};

TEST_F(StaticServeTest, EveryPathGetsItsFileTheShellOrARedirect) {
  const std::string shell = embedded("index.html");
  // Without this, a missing index.html would give an empty shell, and the rows below would compare
  // against nothing.
  ASSERT_FALSE(shell.empty());
  // In these rows no_store is true for "/" and for paths that end in .html, .js or .css, and false
  // for the rest. Locations are relative and keep the query, so "/index.html?x=1" leads to
  // "./?x=1" and "/vendor?x=1" to "vendor/?x=1".
  const struct {
    const char* target;
    int status;
    const char* type;  // for 200
    std::string body;  // for 200
    bool no_store;
    const char* location;  // for 301
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", shell, true, ""},
      {"/?lang=en", 200, "text/html; charset=utf-8", shell, true, ""},
      {"/index.html", 301, "", "", true, "./"},
      {"/index.html?x=1", 301, "", "", true, "./?x=1"},
      {"/app.js", 200, "text/javascript; charset=utf-8", embedded("app.js"), true, ""},
      {"/i18n.js", 200, "text/javascript; charset=utf-8", embedded("i18n.js"), true, ""},
      {"/styles.css", 200, "text/css; charset=utf-8", embedded("styles.css"), true, ""},
      {"/avatars/aria.jpg", 200, "image/jpeg", embedded("avatars/aria.jpg"), false, ""},
      {"/vendor/echarts.min.js", 200, "text/javascript; charset=utf-8", chartLibrary(), true, ""},
      // Client routes and unknown paths, also under "/api/", get the shell
      // and may be cached.
      {"/tasks/matrix", 200, "text/html; charset=utf-8", shell, false, ""},
      {"/projects/p_1", 200, "text/html; charset=utf-8", shell, false, ""},
      {"/docs/x?path=a", 200, "text/html; charset=utf-8", shell, false, ""},
      {"/foo", 200, "text/html; charset=utf-8", shell, false, ""},
      {"/api/nothing", 200, "text/html; charset=utf-8", shell, false, ""},
      // The rule looks at the name asked for, not at what answers it.
      {"/nothing.js", 200, "text/html; charset=utf-8", shell, true, ""},
      // Names no file can have.
      {"/app.js/", 200, "text/html; charset=utf-8", shell, false, ""},
      {"/%2e%2e/index.html", 200, "text/html; charset=utf-8", shell, true, ""},
      {"/app.js%00", 200, "text/html; charset=utf-8", shell, false, ""},
      {"/app.js%5c", 200, "text/html; charset=utf-8", shell, false, ""},
      // Folders are redirected to the name with "/", which is the shell.
      {"/avatars", 301, "", "", false, "avatars/"},
      {"/vendor?x=1", 301, "", "", false, "vendor/?x=1"},
      {"/avatars/", 200, "text/html; charset=utf-8", shell, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply reply = fetch(c.target);
    // A wrong status ends the whole test here, so the rows after it are not tried.
    ASSERT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.Header("Cache-Control"), c.no_store ? kNoStore : "");
    if (c.status == 301) {
      EXPECT_EQ(reply.Header("Location"), c.location);
      // Redirect rows leave type and body blank, so the checks below do not apply to them.
      continue;
    }
    EXPECT_EQ(reply.Header("Content-Type"), c.type);
    EXPECT_EQ(reply.Header("Accept-Ranges"), "bytes");
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(c.body.size()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole files.
    EXPECT_TRUE(reply.body == c.body) << "the body is not the file's";
    // The shell is known by its bytes and not by its path, so an unknown path answered with it
    // must carry the framing headers, and other files must not.
    const bool is_shell = c.body == shell;
    EXPECT_EQ(reply.Header("X-Frame-Options"), is_shell ? "DENY" : "");
    EXPECT_EQ(reply.Header("Content-Security-Policy"), is_shell ? "frame-ancestors 'none'" : "");
  }
}

TEST_F(StaticServeTest, ABrowserThatTakesCompressionGetsTheFileAsItIs) {
  const HttpReply reply = fetch("/vendor/echarts.min.js", {{"Accept-Encoding", "gzip, br"}});

  EXPECT_EQ(reply.status, 200);
  // Compression was offered, yet the reply must name no encoding, and its bytes must equal the
  // file on disk.
  EXPECT_EQ(reply.Header("Content-Encoding"), "");
  EXPECT_TRUE(reply.body == chartLibrary());
}

TEST_F(StaticServeTest, ASingleRangeGetsExactlyThoseBytes) {
  const std::size_t size = chartSize();
  // Keeps the fixed offsets below, up to 1999, well inside the file and clear of the ranges
  // counted from its end.
  ASSERT_GT(size, 5000u);
  // Both ends of a range count, so "1000-1999" is 1000 bytes and "0-0" is one. "-500" means the
  // last 500 bytes. In the last row one of two ranges is dropped, and the one left is sent as a
  // plain single range, not as multipart.
  const struct {
    std::string range;
    std::size_t start;
    std::size_t length;
  } cases[] = {
      {"bytes=1000-1999", 1000, 1000},
      {"bytes=0-0", 0, 1},
      {"bytes=-500", size - 500, 500},
      {"bytes=" + std::to_string(size - 10) + "-", size - 10, 10},
      // An end past the file is cut to it.
      {"bytes=" + std::to_string(size - 3) + "-" + std::to_string(size + 100), size - 3, 3},
      // Dropped when it begins past the end, while another range fits.
      {"bytes=" + std::to_string(size) + "-, 7-9", 7, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const HttpReply reply = fetchRange("/vendor/echarts.min.js", c.range);
    ASSERT_EQ(reply.status, 206) << reply.body.substr(0, 200);
    // The last position is start + length - 1: for start 1000 and length 1000 that gives "bytes
    // 1000-1999/" and then the full size.
    EXPECT_EQ(reply.Header("Content-Range"), "bytes " + std::to_string(c.start) + "-" +
                                                 std::to_string(c.start + c.length - 1) + "/" +
                                                 std::to_string(size));
    EXPECT_EQ(reply.Header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(reply.Header("Content-Encoding"), "");
    EXPECT_EQ(reply.Header("Cache-Control"), kNoStore);
    EXPECT_TRUE(reply.body == chartLibrary().substr(c.start, c.length));
  }
}

// The parts of a multipart/byteranges body: their headers and bytes.
struct Part {
  std::string content_range;
  std::string content_type;
  std::string bytes;
};

// Walks the body from one delimiter to the next and stops at the closing one, which has "--" after
// it. A part without a blank line or a following delimiter ends the walk and is left out, so
// damage shows up as too few parts.
std::vector<Part> splitByteranges(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delimiter = "--" + boundary;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos && body.compare(pos + delimiter.size(), 2, "--") != 0) {
    // The 2 steps over the line break that ends the delimiter line.
    const std::size_t head_begin = pos + delimiter.size() + 2;
    const std::size_t head_end = body.find("\r\n\r\n", head_begin);
    if (head_end == std::string::npos) break;
    Part part;
    std::istringstream head(body.substr(head_begin, head_end - head_begin));
    // getline splits at "\n" and leaves the "\r", which has to go before values are compared. 15
    // and 14 are the lengths of the two header prefixes, space included.
    for (std::string line; std::getline(head, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("Content-Range: ", 0) == 0) part.content_range = line.substr(15);
      if (line.rfind("Content-Type: ", 0) == 0) part.content_type = line.substr(14);
    }
    // The line break before a delimiter belongs to the delimiter and not to the part, so it is
    // part of the search. Starting right after the blank line also lets an empty part be found.
    const std::size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) break;
    // With head_end at 100 and next at 114, the bytes begin at 104 and there are 114 - 100 - 4 =
    // 10 of them.
    part.bytes = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    // Skips the line break, so pos stands on the delimiter's dashes again, as the loop condition
    // expects.
    pos = next + 2;
  }
  return parts;
}

TEST_F(StaticServeTest, SeveralRangesComeAsByteranges) {
  const std::size_t size = chartSize();
  const HttpReply reply = fetchRange("/vendor/echarts.min.js", "bytes=0-9, 100-199,-5");

  ASSERT_EQ(reply.status, 206);
  const std::string type = reply.Header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // rfind from position 0 tests for a prefix. What follows it is used as the boundary as it
  // stands, so the test expects it unquoted and last in the header.
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  EXPECT_EQ(reply.Header("Content-Encoding"), "");
  // The length counts the delimiters and part headers too, not just the 215 bytes asked for.
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));
  const std::vector<Part> parts = splitByteranges(reply.body, type.substr(prefix.size()));
  // Must stop the test on a mismatch, since the parts are indexed below.
  ASSERT_EQ(parts.size(), 3u) << reply.body.substr(0, 300);
  const std::string whole = "/" + std::to_string(size);
  EXPECT_EQ(parts[0].content_range, "bytes 0-9" + whole);
  EXPECT_TRUE(parts[0].bytes == chartLibrary().substr(0, 10));
  EXPECT_EQ(parts[1].content_range, "bytes 100-199" + whole);
  EXPECT_TRUE(parts[1].bytes == chartLibrary().substr(100, 100));
  // "-5" has to come back as real positions: for a size of 6000 that would be 5995-5999.
  EXPECT_EQ(parts[2].content_range,
            "bytes " + std::to_string(size - 5) + "-" + std::to_string(size - 1) + whole);
  EXPECT_TRUE(parts[2].bytes == chartLibrary().substr(size - 5));
  for (const Part& part : parts) EXPECT_EQ(part.content_type, "text/javascript; charset=utf-8");
  EXPECT_TRUE(reply.body.ends_with("--\r\n"));
}

TEST_F(StaticServeTest, ARangeOutsideTheFileIs416WithItsSize) {
  const std::string size = std::to_string(chartSize());
  // The last byte is at size - 1, so a range that starts at size has nothing to give, however far
  // it reaches. The second range ends at ten times the size, made by adding a "0" to the digits.
  // "-0" asks for the last zero bytes.
  for (const std::string& range :
       {"bytes=" + size + "-", "bytes=" + size + "-" + size + "0", std::string("bytes=-0")}) {
    SCOPED_TRACE(range);
    const HttpReply reply = fetchRange("/vendor/echarts.min.js", range);
    EXPECT_EQ(reply.status, 416);
    EXPECT_EQ(reply.Header("Content-Range"), "bytes */" + size);
    EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
    // Looks for a common script keyword as a sign that the library's text was sent along with the
    // refusal.
    EXPECT_EQ(reply.body.find("function"), std::string::npos);
  }
}

TEST_F(StaticServeTest, ConditionsAreJudgedByTheContentTag) {
  const std::size_t size = chartSize();
  const std::string tag = fetch("/vendor/echarts.min.js", {}).Header("ETag");
  ASSERT_EQ(tag.size(), 34u) << tag;  // 32 hex digits in quotes
  // The header carries the folder's tag unchanged, quotes included.
  EXPECT_EQ(tag, std::string(StaticFolder::Workbench().ETag("vendor/echarts.min.js")));
  EXPECT_NE(tag, fetch("/app.js", {}).Header("ETag"));
  const std::string weak = "W/" + tag;
  // If-Range and If-Match need an exact strong tag, so the W/ form fails there, while
  // If-None-Match accepts it. The tag "a,b" has a comma inside its quotes, so the list can't
  // simply be split at commas. Files have no modification time here, so a date neither keeps a
  // range nor gives a 304.
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"If-Range with the tag keeps the range", {{"Range", "bytes=0-9"}, {"If-Range", tag}}, 206},
      {"If-Range with another tag sends the whole file",
       {{"Range", "bytes=0-9"}, {"If-Range", "\"abc\""}},
       200},
      {"If-Range with the weak tag sends the whole file",
       {{"Range", "bytes=0-9"}, {"If-Range", weak}},
       200},
      {"If-Range with a date sends the whole file",
       {{"Range", "bytes=0-9"}, {"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}},
       200},
      {"If-None-Match * is not modified", {{"If-None-Match", "*"}}, 304},
      {"If-None-Match of the tag among others is not modified",
       {{"If-None-Match", "\"a,b\", " + tag}},
       304},
      {"If-None-Match of the weak tag is not modified", {{"If-None-Match", weak}}, 304},
      {"If-None-Match of another tag is sent", {{"If-None-Match", "\"abc\""}}, 200},
      {"If-Match * holds", {{"If-Match", "*"}}, 200},
      {"If-Match of the tag holds", {{"If-Match", tag}}, 200},
      {"If-Match of the weak tag fails", {{"If-Match", weak}}, 412},
      {"If-Match of another tag fails", {{"If-Match", "\"abc\""}}, 412},
      {"If-Modified-Since has no time to compare",
       {{"If-Modified-Since", "Wed, 21 Oct 2037 07:28:00 GMT"}},
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const HttpReply reply = fetch("/vendor/echarts.min.js", c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
    if (c.status == 200) {
      // When If-Range fails, the range is ignored: the reply is the full file and must not claim
      // to be a part.
      EXPECT_EQ(reply.Header("Content-Range"), "");
      EXPECT_EQ(reply.body.size(), size);
      EXPECT_EQ(reply.Header("ETag"), tag);
    } else if (c.status == 206) {
      // The one 206 row asks for bytes 0-9, which is ten bytes.
      EXPECT_EQ(reply.body, chartLibrary().substr(0, 10));
    } else {
      // Reached for 304 and 412, both of which come without a body.
      EXPECT_TRUE(reply.body.empty());
    }
    if (c.status == 304) {
      EXPECT_EQ(reply.Header("ETag"), tag);
    }
  }
}

TEST_F(StaticServeTest, HeadGivesTheHeadersAndLengthWithoutABody) {
  // One connection carries all the requests, so bytes left over from one reply would be read as
  // the start of the next.
  HttpConnection conn(port());
  const struct {
    const char* target;
    std::string range;
    int status;
    std::size_t length;
  } cases[] = {
      {"/", "", 200, embedded("index.html").size()},
      {"/vendor/echarts.min.js", "", 200, chartSize()},
      {"/vendor/echarts.min.js", "bytes=0-99", 206, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.range);
    HttpRequest head;
    head.method = "HEAD";
    head.target = c.target;
    // An empty range in the table means that no Range header is sent.
    if (!c.range.empty()) head.headers.emplace_back("Range", c.range);
    conn.Send(head);
    // Content-Length announces bytes that do not follow a HEAD, so the reader has to be told not
    // to wait for them.
    const HttpReply reply = conn.ReadReply(/*to_head=*/true);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(c.length));
    // Counted because reading a header's value alone could hide a second copy of it.
    EXPECT_EQ(reply.HeaderCount("Content-Length"), 1u);
    EXPECT_EQ(reply.HeaderCount("Accept-Ranges"), 1u);
    EXPECT_EQ(reply.Header("Cache-Control"), kNoStore);
  }
  // Had a body followed any HEAD answer, this reply would not parse.
  HttpRequest next;
  next.target = "/styles.css";
  conn.Send(next);
  const HttpReply reply = conn.ReadReply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, embedded("styles.css"));
}

TEST_F(StaticServeTest, TheShellForbidsFramingWhereverItAnswers) {
  // The three targets reach the shell in different ways: as the root, as a client route and as an
  // unknown path under "/api/".
  for (const char* target : {"/", "/overview", "/api/nothing"}) {
    SCOPED_TRACE(target);
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      const HttpReply reply = fetch(target, {}, method);
      EXPECT_EQ(reply.Header("X-Frame-Options"), "DENY");
      EXPECT_EQ(reply.Header("Content-Security-Policy"), "frame-ancestors 'none'");
    }
  }
  // Five bytes of the shell are still the shell, so a partial reply must forbid framing as well.
  const HttpReply ranged = fetch("/", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.Header("X-Frame-Options"), "DENY");
}

}  // namespace
}  // namespace orvi::server
