#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/events.h"
#include "server/listener.h"
#include "server/server.h"
#include "store/store.h"
#include "support/http_client.h"
#include "support/temp_home.h"

namespace orvi::server {

// An HttpServer on a free port of 127.0.0.1, serving on a thread of its own
// until destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(HttpHandler handler,
                          std::chrono::seconds write_timeout = std::chrono::seconds(5),
                          const ServerLimits& limits = {});
  ~LoopbackServer();

  int port() const { return port_; }
  HttpServer& http() { return http_; }

 private:
  HttpServer http_;
  int port_ = 0;
  std::jthread serving_;
};

// The events `subscription` has received so far, each {"event": name,
// ...payload}, without waiting.
std::vector<base::Json> TakeEvents(EventBroker::Subscription& subscription);

// The whole service over a fresh store in a private home folder, on a real
// listener.
class ServiceTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<LoopbackServer> http_;

  void SetUp() override;
  void TearDown() override;

  int port() const { return http_->port(); }
  testing::HttpReply Get(const std::string& target);
  // The reply's body parsed as JSON (a failed parse fails the test).
  base::Json GetJSON(const std::string& target);
};

}  // namespace orvi::server
