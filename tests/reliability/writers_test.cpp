// Writers at once and a service killed while it writes, on the real program:
// several `orvi` command lines and API clients insert together, and `orvi
// serve` is killed with SIGKILL in the middle of a stream of writes. Every
// acknowledged row is there afterwards, the file passes SQLite's integrity
// check, and no user ever sees "database is locked".

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "orvi/service_helpers.h"
#include "reliability_support.h"
#include "serve_process.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace orvi::reliability {
namespace {

using Clock = std::chrono::steady_clock;

std::string taskJSON(const std::string& title) {
  return base::Json({{"title", title}, {"quad", "q2"}}).dump();
}

bool mentionsLock(const std::string& text) {
  return text.find("database is locked") != std::string::npos ||
         text.find("database is busy") != std::string::npos ||
         text.find("SQLITE_BUSY") != std::string::npos;
}

class WritersTest : public ::testing::Test {
 protected:
  std::string dbPath() const { return home_.home() + "/data/orvi.db"; }
  long long tasksTitled(const std::string& prefix) {
    return CountRows(dbPath(), "SELECT count(*) FROM tasks WHERE title LIKE ?", prefix + "%");
  }

  testing::TestHome home_;
  cli::service_testing::ReservedPort reserved_;
  int port_ = reserved_.port();
};

TEST_F(WritersTest, CommandLinesAndApiClientsInsertTogetherAndEveryRowIsKept) {
  ServeProcess serve(port_);
  ASSERT_TRUE(serve.WaitHealthy()) << serve.Output();

  const int cli_writers = SoakSetting("CLI_WRITERS", 4);
  const int cli_rows = SoakSetting("CLI_ROWS", 5);
  const int api_writers = SoakSetting("API_WRITERS", 4);
  const int api_rows = SoakSetting("API_ROWS", 40);
  std::mutex mu;
  std::vector<std::string> failures;
  const auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(what));
  };

  const auto started = Clock::now();
  std::vector<std::jthread> writers;
  for (int w = 0; w < cli_writers; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < cli_rows; ++i) {
        const testing::ProgramResult result = testing::RunProgram(
            {testing::OrviBinary(), "add", "cli-" + std::to_string(w) + "-" + std::to_string(i)});
        if (result.exit_status != 0 || mentionsLock(result.out + result.err)) {
          fail("orvi add: " + std::to_string(result.exit_status) + " " + result.err);
        }
      }
    });
  }
  for (int w = 0; w < api_writers; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < api_rows; ++i) {
        const Answer answer =
            Request(port_, "POST", "/api/tasks",
                    taskJSON("api-" + std::to_string(w) + "-" + std::to_string(i)));
        if (answer.status != 201 || mentionsLock(answer.body)) {
          fail("POST /api/tasks: " + std::to_string(answer.status) + " " + answer.body);
        }
      }
    });
  }
  // Readers alongside, as an open workbench would be.
  std::atomic<bool> writing{true};
  std::jthread reader([&] {
    while (writing) {
      const Answer answer = Request(port_, "GET", "/api/bootstrap");
      if (answer.status != 200 || mentionsLock(answer.body)) {
        fail("GET /api/bootstrap: " + std::to_string(answer.status));
      }
    }
  });
  writers.clear();
  writing = false;
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures[0];
  EXPECT_EQ(tasksTitled("cli-"), cli_writers * cli_rows);
  EXPECT_EQ(tasksTitled("api-"), api_writers * api_rows);
  EXPECT_EQ(IntegrityCheck(dbPath()), "ok");
  EXPECT_FALSE(mentionsLock(serve.Output())) << serve.Output();
  EXPECT_TRUE(serve.Stop()) << serve.Output();
  std::printf("writers: %d rows from %d command lines and %d API clients in %.1f s\n",
              cli_writers * cli_rows + api_writers * api_rows, cli_writers, api_writers, seconds);
}

// One loop: the service starts on the same port, a client writes one task
// after another, and the service is killed after a number of
// acknowledgements that varies from loop to loop, while a write is on its way.
TEST_F(WritersTest, KilledWhileWritingLosesNoAcknowledgedWriteAndRestartsOnItsPort) {
  const int loops = SoakSetting("KILL_LOOPS", 20);
  std::set<std::string> acknowledged;
  long long requests = 0;
  const auto started = Clock::now();
  for (int loop = 0; loop < loops; ++loop) {
    SCOPED_TRACE("loop " + std::to_string(loop));
    ServeProcess serve(port_);
    ASSERT_TRUE(serve.WaitHealthy()) << "the restart did not bind its port\n" << serve.Output();

    const int kill_after = 1 + (loop * 7) % 13;
    std::atomic<int> acks{0};
    std::mutex mu;
    std::jthread writer([&](std::stop_token stop) {
      for (int i = 0; !stop.stop_requested(); ++i) {
        const std::string title = "kill-" + std::to_string(loop) + "-" + std::to_string(i);
        const Answer answer = Request(port_, "POST", "/api/tasks", taskJSON(title));
        {
          std::lock_guard lock(mu);
          ++requests;
          if (answer.status == 201) acknowledged.insert(title);
        }
        if (answer.status == 0) return;  // the service is gone
        EXPECT_EQ(answer.status, 201) << answer.body;
        ++acks;
      }
    });
    ASSERT_TRUE(cli::service_testing::WaitFor([&] { return acks >= kill_after; }));
    serve.KillHard();
    writer.request_stop();
    writer.join();

    ASSERT_EQ(IntegrityCheck(dbPath()), "ok");
  }

  // Every acknowledged title, after a last clean start that replays the journal.
  ServeProcess last(port_);
  ASSERT_TRUE(last.WaitHealthy()) << last.Output();
  EXPECT_TRUE(last.Stop()) << last.Output();
  EXPECT_EQ(IntegrityCheck(dbPath()), "ok");
  EXPECT_GE(tasksTitled("kill-"), static_cast<long long>(acknowledged.size()));
  for (const std::string& title : acknowledged) {
    EXPECT_EQ(CountRows(dbPath(), "SELECT count(*) FROM tasks WHERE title = ?", title), 1)
        << title << " was acknowledged";
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("kill -9: %d loops, %lld requests, %zu acknowledged rows kept, %.1f s\n", loops,
              requests, acknowledged.size(), seconds);
}

}  // namespace
}  // namespace orvi::reliability
