/*
 * Runs a real FeishuChannel against a fake server and keeps what its handlers receive. SetUp only
 * builds the channel. A test calls connect() when it needs a live socket, or configure() when it
 * wants to see the returned status itself. Events that reach the handlers are stored under mu_,
 * and waitInbound sleeps on changed_ until enough have come. Changes of the status record are
 * polled by waitStatus instead.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channels/feishu/feishu_channel.h"
#include "channels/recorders.h"
#include "fakes/fake_feishu_server.h"
#include "support/temp_home.h"

namespace orvi::channels {

// A Feishu channel in a folder of its own, pointed at a fake open platform,
// with handlers that record what reaches them.
class FeishuChannelTest : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;

  orvi::testing::TestHome home_;
  orvi::testing::ScopedEnv no_id_{"FEISHU_APP_ID", std::nullopt};
  orvi::testing::ScopedEnv no_secret_{"FEISHU_APP_SECRET", std::nullopt};
  orvi::testing::ScopedEnv no_domain_{"FEISHU_DOMAIN", std::nullopt};
  orvi::testing::ScopedEnv no_user_{"FEISHU_USER_ID", std::nullopt};
  orvi::testing::ScopedEnv no_allowed_{"FEISHU_ALLOWED_OPEN_IDS", std::nullopt};
  orvi::testing::FakeFeishuServer fake_;
  // Must stay below fake_: members are initialised in declaration order, and this one calls
  // fake_.Url().
  orvi::testing::ScopedEnv base_url_{"FEISHU_BASE_URL", fake_.Url()};
  std::string dir_ = home_.root() + "/bridge-data";
  std::unique_ptr<FeishuChannel> channel_;

  // The replies to each message, and the card presses.
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<InboundEvent> inbound_;
  struct Press {
    std::string action;
    std::int64_t message_id;
    int index;
  };
  std::vector<Press> presses_;
  bool fail_presses_ = false;
  // What the handler answers; unset: "收到：" and the text.
  std::function<std::optional<InboundReply>(const InboundEvent&)> answer_;
  // Messages dealt with (dropped or answered).
  testing::Counter handled_;

  void SetUp() override { makeChannel(); }
  // The handlers use mu_, changed_ and inbound_, which are declared after channel_ and so would be
  // destroyed before it. Resetting here ends the channel while they still exist.
  void TearDown() override { channel_.reset(); }

  void makeChannel() {
    // The old channel goes before a new one opens the same dir_, so a test can call this again to
    // start over on the files left there.
    channel_.reset();
    FeishuChannelOptions options;
    options.verify_timeout = std::chrono::seconds(20);
    options.on_handled = handled_.Hook();
    channel_ = std::make_unique<FeishuChannel>(dir_, options);
    channel_->SetHandlers(
        [this](const CallContext&, const InboundEvent& e) -> std::optional<InboundReply> {
          {
            std::lock_guard lock(mu_);
            inbound_.push_back(e);
          }
          changed_.notify_all();
          // answer_ runs with mu_ released, so it may block or call helpers that lock mu_.
          if (answer_) return answer_(e);
          InboundReply r;
          r.Reply = "收到：" + e.Text;
          return r;
        },
        [this](const CallContext&, const std::string& action, std::int64_t id, int index) {
          std::lock_guard lock(mu_);
          // Thrown before the push_back, so a failed press leaves no entry in presses_.
          if (fail_presses_) throw orvi::Error("store is busy");
          presses_.push_back({action, id, index});
          return 2;
        });
  }

  ChannelStatus configure(const std::string& secret = "fake-app-secret", bool connect = true) {
    return channel_->Configure({"cli_a1b2c3d4e5f60718", secret, "", "", connect});
  }

  // Configures, and waits until the fake has the socket.
  void connect() {
    // Counted before configuring, so an earlier connection cannot satisfy the wait when a test
    // connects twice.
    const std::size_t before = fake_.Connections();
    ASSERT_EQ(configure()["status"], "connected");
    ASSERT_TRUE(fake_.WaitConnections(before + 1));
  }

  // `n` counts from 1 and includes events already received; nullopt means fewer than `n` came
  // within 20 seconds.
  std::optional<InboundEvent> waitInbound(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return inbound_.size() >= n; })) {
      return std::nullopt;
    }
    return inbound_[n - 1];
  }

  // Waits until the status record satisfies `pred`.
  template <typename P>
  bool waitStatus(P pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(channel_->Status())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  Json readFile(const std::string& name) const;
  std::string configPath() const { return dir_ + "/feishu/config.json"; }
  std::string statePath() const { return dir_ + "/feishu/state.json"; }
};

}  // namespace orvi::channels
