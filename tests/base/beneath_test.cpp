#include "base/beneath.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace orvi::base {
namespace {

namespace fs = std::filesystem;

// A folder "root" with a file, a folder and links of every kind, and a file
// "outside" beside it.
class BeneathTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string root_ = dir_.Sub("root");

  void SetUp() override {
    fs::create_directories(root_ + "/sub");
    write(root_ + "/sub/inside.txt", "inside");
    write(dir_.Sub("outside.txt"), "outside");
    fs::create_symlink("sub/inside.txt", root_ + "/to-inside");
    fs::create_symlink("../sub/inside.txt", root_ + "/sub/round-trip");
    fs::create_symlink("../../root/sub/inside.txt", root_ + "/sub/out-and-back");
    fs::create_symlink(dir_.Sub("outside.txt"), root_ + "/to-outside");
    fs::create_symlink("../outside.txt", root_ + "/up-and-out");
    fs::create_symlink("..", root_ + "/parent");
    fs::create_symlink(root_, dir_.Sub("root-link"));
    fs::create_symlink(root_ + "/sub/inside.txt", root_ + "/absolute-inside");
  }

  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }

  // The file's text, or "errno <n>" when it cannot be opened below `root`.
  static std::string read(const std::string& root, const std::string& rel) {
    int err = 0;
    const Fd fd = OpenBeneath(root, rel, O_RDONLY, &err);
    if (!fd.is_open()) return "errno " + std::to_string(err);
    char buf[64];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
};

TEST_F(BeneathTest, OnlyWhatStaysBelowTheRootOpens) {
  const std::string out = "errno " + std::to_string(EXDEV);
  const struct {
    const char* rel;
    std::string want;
  } cases[] = {
      {"sub/inside.txt", "inside"},
      {"to-inside", "inside"},
      {"sub/round-trip", "inside"},
      // What counts is where the path ends, not the way there.
      {"sub/out-and-back", "inside"},
      {"absolute-inside", "inside"},
      {"to-outside", out},
      {"up-and-out", out},
      {"parent/outside.txt", out},
      {"../outside.txt", out},
      {"sub/../sub/inside.txt", "inside"},
      {"missing.txt", "errno " + std::to_string(ENOENT)},
      {"/etc/passwd", "errno " + std::to_string(EINVAL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(read(root_, c.rel), c.want);
  }
}

TEST_F(BeneathTest, TheRootMayBeReachedThroughALink) {
  EXPECT_EQ(read(dir_.Sub("root-link"), "to-inside"), "inside");
  EXPECT_EQ(read(dir_.Sub("root-link"), "to-outside"), "errno " + std::to_string(EXDEV));
  int err = 0;
  EXPECT_TRUE(OpenBeneath(root_, "", O_RDONLY | O_DIRECTORY, &err).is_open());
}

}  // namespace
}  // namespace orvi::base
