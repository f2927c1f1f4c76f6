#include "host/service_host.h"

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/paths.h"
#include "server/listener.h"
#include "store/store.h"
#include "support/http_client.h"
#include "support/temp_home.h"

namespace orvi::host {
namespace {

constexpr char kVersion[] = "2026.12.17-v0.9.5";

class ServiceHostTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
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
  ServiceHost service(*store_, paths_, {"127.0.0.1", 3790}, kVersion);
  EXPECT_EQ(service.Banner(), std::string("Orvi ") + kVersion +
                                  " running at http://127.0.0.1:3790\nSQLite DB: " + paths_.DBPath +
                                  "\n");
}

TEST_F(ServiceHostTest, ATakenAddressIsAListenError) {
  ServiceHost first(*store_, paths_, {"127.0.0.1", 0}, kVersion);
  const int port = first.Listen();
  ServiceHost second(*store_, paths_, {"127.0.0.1", port}, kVersion);
  EXPECT_THROW(second.Listen(), server::ListenError);
}

}  // namespace
}  // namespace orvi::host
