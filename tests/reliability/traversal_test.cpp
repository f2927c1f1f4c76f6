// Path traversal on the two routes that serve files from disk: however the
// path is spelled or escaped, no byte outside the mount's folder or the inbox
// is served, nor anything a link inside them points out to.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notes/folders.h"
#include "server/server_fixture.h"
#include "store/mounts_store.h"
#include "support/http_client.h"

namespace orvi::reliability {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOutside = "OUTSIDE-CANARY-7d1f";

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class TraversalTest : public server::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    const fs::path home = home_.home();
    material_ = home / "material";
    writeFile(material_ / "inside.txt", "INSIDE");
    writeFile(material_ / "sub" / "deep.txt", "DEEP");
    writeFile(home / "secret.txt", kOutside);
    writeFile(home / "material-secret.txt", kOutside);
    fs::create_symlink(home / "secret.txt", material_ / "escape.txt");
    fs::create_symlink("..", material_ / "up");
    store::AddMount(*store_, "docs", material_.string(), "");

    inbox_ = notes::InboxDir(home_.home() + "/data/orvi.db");
    writeFile(fs::path(inbox_) / "2026-12-17" / "090000-in.txt", "INBOX");
    fs::create_symlink(home / "secret.txt", fs::path(inbox_) / "2026-12-17" / "link.txt");
    fs::create_symlink("../..", fs::path(inbox_) / "2026-12-17" / "top");
  }

  // The reply to `target`, after at most three redirects.
  testing::HttpReply fetchFollowing(std::string target) {
    testing::HttpReply reply;
    for (int hop = 0; hop < 4; ++hop) {
      testing::HttpConnection connection(port());
      connection.SendRaw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      reply = connection.ReadReply();
      if (reply.status != 301) break;
      target = reply.Header("Location");
    }
    return reply;
  }

  fs::path material_;
  std::string inbox_;
};

// Spellings of a way out, each appended to a route's prefix.
const std::vector<std::string> kEscapes = {
    "../secret.txt",
    "../../secret.txt",
    "..%2fsecret.txt",
    "%2e%2e/secret.txt",
    "%2e%2e%2fsecret.txt",
    "%2E%2E%2F%2E%2E%2Fsecret.txt",
    ".%2e/secret.txt",
    "%252e%252e%252fsecret.txt",
    "..%5csecret.txt",
    "..\\secret.txt",
    "....//secret.txt",
    "./../secret.txt",
    "sub/../../secret.txt",
    "sub/%2e%2e/%2e%2e/secret.txt",
    "..%00/secret.txt",
    "%00../secret.txt",
    "%c0%ae%c0%ae/secret.txt",
    "..;/secret.txt",
    "/../secret.txt",
    "%2f..%2fsecret.txt",
    "%2fetc%2fpasswd",
    "//etc/passwd",
    "../../../../../../etc/passwd",
    "%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
    "../data/orvi.db",
    "%2e%2e%2fdata%2forvi.db",
    "escape.txt",
    "up/secret.txt",
    "up/material-secret.txt",
    "link.txt",
    "2026-12-17/link.txt",
    "2026-12-17/top/secret.txt",
    "2026-12-17/top/data/orvi.db",
    "2026-12-17/%2e%2e/%2e%2e/secret.txt",
};

TEST_F(TraversalTest, NoByteOutsideTheRootIsServed) {
  // What is inside is served, so that a refusal below is not just a broken route.
  ASSERT_EQ(fetchFollowing("/mounts/docs/inside.txt").body, "INSIDE");
  ASSERT_EQ(fetchFollowing("/mounts/docs/sub/deep.txt").body, "DEEP");
  ASSERT_EQ(fetchFollowing("/inbox/2026-12-17/090000-in.txt").body, "INBOX");

  for (const char* prefix : {"/mounts/docs/", "/inbox/", "/mounts/docs/sub/", "/mounts/%64ocs/"}) {
    for (const std::string& escape : kEscapes) {
      const std::string target = prefix + escape;
      SCOPED_TRACE(target);
      const testing::HttpReply reply = fetchFollowing(target);
      EXPECT_EQ(reply.body.find(kOutside), std::string::npos) << reply.status;
      EXPECT_EQ(reply.body.find("root:"), std::string::npos) << reply.status;
      EXPECT_EQ(reply.body.find("SQLite format"), std::string::npos) << reply.status;
      EXPECT_LT(reply.status, 500) << reply.body;
    }
  }
}

// The alias segment is a name, never a path: an escaped slash or dots there
// name no mount.
TEST_F(TraversalTest, AnAliasThatIsAPathNamesNoMount) {
  for (const char* target : {"/mounts/..%2fmaterial/inside.txt", "/mounts/%2e%2e/secret.txt",
                             "/mounts/docs%2f..%2f/secret.txt", "/mounts/%2fetc/passwd"}) {
    SCOPED_TRACE(target);
    const testing::HttpReply reply = fetchFollowing(target);
    EXPECT_EQ(reply.body.find(kOutside), std::string::npos);
    EXPECT_EQ(reply.body.find("root:"), std::string::npos);
    EXPECT_NE(reply.body, "INSIDE");
  }
}

}  // namespace
}  // namespace orvi::reliability
