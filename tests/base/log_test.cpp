/*
 * Runs the logging functions with standard error sent to a scratch file and checks the exact text
 * that arrives there. CapturedStderr swaps the descriptor itself, so output is caught however it
 * is written. A test logs first and then calls Take, which puts standard error back before it
 * reads the file.
 */
#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"

namespace orvi::base {
namespace {

// Points standard error at a scratch file for the life of the object.
class CapturedStderr {
 public:
  // The file is named after the running test, so tests with different names do not overwrite each
  // other's output.
  CapturedStderr()
      : path_(::testing::TempDir() + "/log_test_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt") {
    // The old descriptor is kept before dup2 replaces it, or there would be no way back.
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() {
    // Covers a test that leaves before Take, which would otherwise leave standard error pointing
    // at the file.
    restore();
    std::remove(path_.c_str());
  }
  // Standard error as it was, and what was written meanwhile.
  std::string Take() {
    restore();
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void restore() {
    // Makes a second call do nothing: Take restores first, and the destructor then finds -1.
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

TEST(LogLineTest, OneStampedLinePerCallWithItsBreaksFlattened) {
  SetNowForTest(TimePoint{} + std::chrono::seconds(1798243200));  // 2026-12-26T00:00:00Z
  CapturedStderr err;
  LogLine("scheduler", "tick failed:\nstore busy");
  EXPECT_EQ(err.Take(), "2026-12-26T00:00:00Z scheduler: tick failed: store busy\n");
  SetNowForTest(std::nullopt);
}

TEST(LogLineTest, CaughtExceptionsAreNamedByTheirText) {
  CapturedStderr err;
  try {
    throw std::runtime_error("disk full");
  } catch (...) {
    LogCaught("inbound");
  }
  try {
    // An int has no what(), so a fixed text must stand in for it.
    throw 7;
  } catch (...) {
    LogCaught("inbound");
  }
  LogCaught("outside a catch");
  const std::string text = err.Take();
  EXPECT_NE(text.find(" inbound: disk full\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" inbound: unknown failure\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" outside a catch: unknown failure\n"), std::string::npos) << text;
}

TEST(LogLineTest, LinesOfManyThreadsNeverInterleave) {
  CapturedStderr err;
  const std::string payload(3000, 'x');
  {
    // The inner block joins the threads at its end, so all 400 lines are written before Take reads
    // them.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&payload, t] {
        for (int i = 0; i < 50; ++i) LogLine("thread" + std::to_string(t), payload);
      });
    }
  }
  std::istringstream lines(err.Take());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // The colons in the time stamp have no space after them, so the first ": " is the one behind
    // the name.
    const std::size_t colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line.substr(0, 80);
    EXPECT_EQ(line.substr(colon + 2), payload);
  }
  EXPECT_EQ(count, 8 * 50);
}

}  // namespace
}  // namespace orvi::base
