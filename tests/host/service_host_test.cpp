/*
 * Exercises the life of a ServiceHost over a real store in a temporary home. Constructing the host
 * already starts the scheduler; Listen() binds and returns the port, Serve() blocks until Stop(),
 * and Close() joins the scheduler's threads. The fixture's store_ outlives the host each test
 * makes on it. Port 0 asks the system for a free port, so tests do not collide.
 */
#include "host/service_host.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/time.h"
#include "config/paths.h"
#include "fakes/fake_notifications.h"
#include "server/listener.h"
#include "store/project_jobs.h"
#include "store/projects.h"
#include "store/reminders.h"
#include "store/store.h"
#include "support/http_client.h"
#include "support/temp_home.h"

namespace orvi::host {
namespace {

constexpr char kVersion[] = "2026.12.17-v0.9.5";

class ServiceHostTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
  // Members are initialized in order of declaration: the home, then the paths with their folders
  // created, then the store opened at those paths.
  config::Paths paths_ = [] {
    config::Paths p = config::ResolvePaths();
    p.EnsureDirs();
    return p;
  }();
  std::unique_ptr<store::Store> store_ = store::Store::Open(paths_.DBPath, paths_.MountsDir, "");
};

TEST_F(ServiceHostTest, ServesUntilStoppedFromAnotherThread) {
  ServiceHost service(*store_, paths_, {"127.0.0.1", 0}, kVersion);
  const int port = service.Listen();
  // Serve() blocks, so it gets a thread of its own; Listen() has already returned the real port
  // for the request below.
  std::jthread serving([&service] { service.Serve(); });

  testing::HttpRequest health;
  health.target = "/api/health";
  EXPECT_EQ(testing::Fetch(port, health).status, 200);

  service.Stop();
  serving.join();  // returns once the listener is closed
  service.Stop();  // the shutdown steps are harmless when repeated
  service.Close();
  EXPECT_TRUE(service.context().stop_requested());
}

TEST_F(ServiceHostTest, BannerNamesOnlyWhatRuns) {
  // The fixed port is not bound, because Listen() is not called; the banner is made from the
  // configured address alone.
  ServiceHost service(*store_, paths_, {"127.0.0.1", 3790}, kVersion);
  EXPECT_EQ(service.Banner(), std::string("Orvi ") + kVersion +
                                  " running at http://127.0.0.1:3790 (proactive scheduler + "
                                  "orvi-bridge supervisor active)\nSQLite DB: " +
                                  paths_.DBPath + "\n");
}

TEST_F(ServiceHostTest, TheSchedulerRunsFromTheStartUntilTheServiceCloses) {
  testing::PrivateSessionBus bus;
  testing::FakeNotificationService notices(bus.address());
  // Due in the current minute and stored before the host exists, so the first beat finds it.
  store::Reminder due;
  due.Title = "交周报";
  due.RemindAt = base::LocalMinute(base::Now());
  due = store::CreateReminder(*store_, due);

  ServiceHost service(*store_, paths_, {"127.0.0.1", 0}, kVersion);

  // Its first beat comes three seconds after the start, before any listener.
  const auto fired = notices.WaitForNotices(1);
  EXPECT_EQ(fired[0].summary, "Orvi 提醒");
  EXPECT_EQ(store::ListReminders(*store_, "fired").size(), 1u);
  service.Stop();
  service.Close();  // joins the scheduler's threads before the store closes
}

TEST_F(ServiceHostTest, TheSchedulerRunsDueProjectJobs) {
  store::Project project;
  project.Name = "Apollo";
  project = store::CreateProject(*store_, project);
  store::ProjectJob job;
  job.ProjectID = project.ID;
  job.Name = "每小时巡检";
  job.Prompt = "看看进展";
  job.ScheduleKind = "interval_hours";
  job.ScheduleExpr = "1";
  job.Enabled = true;
  // Made two hours ago, so that it is due at the first beat.
  base::SetNowForTest(base::Now() - std::chrono::hours(2));
  job = store::CreateProjectJob(*store_, job);
  // The clock goes back before the host starts. A job made at 10:00 with an interval of one hour
  // is due at 11:00, while the scheduler sees 12:00.
  base::SetNowForTest(std::nullopt);

  ServiceHost service(*store_, paths_, {"127.0.0.1", 0}, kVersion);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<store::ProjectJob> ran;
  // Polls the store, as the run happens on the scheduler's thread; the assertion waits until the
  // host is closed.
  while (std::chrono::steady_clock::now() < deadline) {
    ran = store::GetProjectJob(*store_, job.ID);
    if (ran && !ran->LastRunAt.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  service.Stop();
  service.Close();
  ASSERT_TRUE(ran && !ran->LastRunAt.empty()) << "the job never ran";
  const auto runs = store::ListProjectJobRuns(*store_, project.ID, 20);
  // Two hours at an hourly interval still give one run, not one for each hour missed.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Trigger, "schedule");
}

TEST_F(ServiceHostTest, ATakenAddressIsAListenError) {
  ServiceHost first(*store_, paths_, {"127.0.0.1", 0}, kVersion);
  const int port = first.Listen();
  // `first` is still alive and holds the port. Constructing the second host succeeds; the conflict
  // shows only in Listen().
  ServiceHost second(*store_, paths_, {"127.0.0.1", port}, kVersion);
  EXPECT_THROW(second.Listen(), server::ListenError);
}

}  // namespace
}  // namespace orvi::host
