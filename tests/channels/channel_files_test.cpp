#include "channels/channel_files.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace orvi::channels {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names in `dir` (hidden ones included).
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

// While alive, files of this process cannot grow beyond `bytes`: a write
// past it fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  void (*old_signal_)(int) = SIG_DFL;
};

class ChannelFilesTest : public ::testing::Test {
 protected:
  orvi::testing::TempDir dir_;
};

TEST_F(ChannelFilesTest, AWriteIntoANewFolderCreatesItAndLeavesNoTemporaryFile) {
  const std::string path = dir_.Sub("bridge-data/telegram/config.json");

  AtomicWriteFile(path, "{\"bot_token\":\"t\"}", 0600);

  EXPECT_EQ(readFile(path), "{\"bot_token\":\"t\"}");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir_.Sub("bridge-data/telegram")) & 0700, 0700u);
  EXPECT_EQ(namesIn(dir_.Sub("bridge-data/telegram")), std::vector<std::string>{"config.json"});
}

TEST_F(ChannelFilesTest, AWriteReplacesTheFileAndTakesTheGivenPermission) {
  const std::string path = dir_.Sub("state.json");
  AtomicWriteFile(path, "old content that is longer", 0644);
  EXPECT_EQ(modeOf(path), 0644u);

  AtomicWriteFile(path, "new", 0600);

  EXPECT_EQ(readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"state.json"});
}

TEST_F(ChannelFilesTest, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  const std::string path = dir_.Sub("config.json");
  AtomicWriteFile(path, "old", 0600);

  {
    FileSizeLimit limit(1024);
    EXPECT_THROW(AtomicWriteFile(path, std::string(64 * 1024, 'x'), 0600), ChannelFileError);
  }

  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"config.json"});
}

TEST_F(ChannelFilesTest, AFailedRenameLeavesNoTemporaryFile) {
  // A folder stands where the file should go.
  fs::create_directories(dir_.Sub("store.json/inside"));
  EXPECT_THROW(AtomicWriteFile(dir_.Sub("store.json"), "x", 0600), ChannelFileError);
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"store.json"});
}

TEST_F(ChannelFilesTest, ChannelFilesAreIndentedJsonWithBadTextReplaced) {
  const std::string path = dir_.Sub("feishu/config.json");
  const base::Json value = {
      {"app_id", "cli_1"}, {"name", std::string("bad \xff byte")}, {"enabled", true}};

  WriteChannelFile(path, value);

  EXPECT_EQ(readFile(path),
            "{\n  \"app_id\": \"cli_1\",\n  \"name\": \"bad \xef\xbf\xbd byte\",\n"
            "  \"enabled\": true\n}");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(ReadChannelFile(path), base::Parse(readFile(path)));
}

TEST_F(ChannelFilesTest, SavingReportsAFailureInsteadOfThrowing) {
  AtomicWriteFile(dir_.Sub("not-a-folder"), "x", 0600);
  EXPECT_FALSE(SaveChannelFile(dir_.Sub("not-a-folder/config.json"), base::Json::object()));
  EXPECT_TRUE(SaveChannelFile(dir_.Sub("ok/config.json"), base::Json::object()));
}

TEST_F(ChannelFilesTest, AMissingOrBrokenFileReadsAsNothing) {
  AtomicWriteFile(dir_.Sub("broken.json"), "{\"enabled\": tru", 0600);
  AtomicWriteFile(dir_.Sub("empty.json"), "", 0600);
  for (const char* name : {"missing.json", "broken.json", "empty.json"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ReadChannelFile(dir_.Sub(name)));
  }
}

}  // namespace
}  // namespace orvi::channels
