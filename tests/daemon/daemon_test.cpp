/*
 * Checks what ReadPID accepts as the content of a PID file, and that IsHealthy answers false for a
 * port that refuses connections.
 */
#include "daemon/daemon.h"

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace orvi::daemon {
namespace {

TEST(ReadPIDTest, OnlyAPositiveDecimalCounts) {
  testing::TempDir dir;
  const std::string path = dir.Sub("orvi.pid");
  const struct {
    std::string content;
    std::optional<pid_t> pid;
  } cases[] = {
      {"1234\n", 1234},
      {"  42 \n", 42},
      {"0\n", std::nullopt},
      {"-5\n", std::nullopt},
      {"12a\n", std::nullopt},
      {"", std::nullopt},
      {"99999999999999\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Each round truncates the same file, and the temporary stream closes before ReadPID opens it;
    // the empty case leaves a file of zero bytes.
    std::ofstream(path) << c.content;
    EXPECT_EQ(ReadPID(path), c.pid);
  }
  EXPECT_EQ(ReadPID(dir.Sub("missing")), std::nullopt);
}
TEST(IsHealthyTest, NothingListeningIsDown) {
  // A port bound but not listening refuses connections at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The zeroed port makes bind pick a free one, which getsockname then writes back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  EXPECT_FALSE(IsHealthy("127.0.0.1", ntohs(addr.sin_port)));
  ::close(fd);
}

}  // namespace
}  // namespace orvi::daemon
