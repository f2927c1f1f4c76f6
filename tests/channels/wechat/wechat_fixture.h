#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channels/recorders.h"
#include "channels/wechat/wechat_channel.h"
#include "fakes/fake_ilink_server.h"
#include "support/temp_home.h"

namespace orvi::channels {

// A WeChat channel in a folder of its own, its accounts pointed at a fake
// iLink API and CDN with short waits, and a handler that records what
// reaches it.
class WechatChannelTest : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;

  orvi::testing::TestHome home_;
  orvi::testing::FakeILinkServer fake_;
  bool fake_wait_ = (fake_.SetPollWait(std::chrono::milliseconds(100)), true);
  std::string dir_ = home_.root() + "/bridge-data";
  std::unique_ptr<WechatChannel> channel_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<InboundEvent> inbound_;
  // What the handler answers; unset: "收到：" and the text.
  std::function<std::optional<InboundReply>(const InboundEvent&)> answer_;
  // Received messages dealt with (dropped or answered).
  testing::Counter handled_;

  void SetUp() override { makeChannel(); }
  void TearDown() override { channel_.reset(); }

  void makeChannel() {
    channel_.reset();
    WechatChannelOptions options;
    options.default_base_url = fake_.Url();
    options.cdn_base_url = fake_.Url();
    WechatTimings& t = options.timings;
    t.after_wait_status = t.after_failed_status = t.after_bad_status = t.after_other_status =
        std::chrono::milliseconds(10);
    t.after_failure = t.after_failures = t.after_bad_reply = std::chrono::milliseconds(10);
    // A poll may take the fake's wait (100 ms, which it names as the next
    // hint) and 400 ms more before it counts as timed out.
    t.first_poll_hint = std::chrono::milliseconds(100);
    t.poll_extra = std::chrono::milliseconds(400);
    t.on_handled = handled_.Hook();
    options.timings = t;
    channel_ = std::make_unique<WechatChannel>(dir_, options);
    channel_->SetHandler(
        [this](const CallContext&, const InboundEvent& e) -> std::optional<InboundReply> {
          {
            std::lock_guard lock(mu_);
            inbound_.push_back(e);
          }
          changed_.notify_all();
          if (answer_) return answer_(e);
          InboundReply r;
          r.Reply = "收到：" + e.Text;
          return r;
        });
  }

  template <typename P>
  bool waitSnapshot(const std::string& id, P pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(channel_->Status(id))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "last snapshot: " << channel_->Status(id).dump();
    return false;
  }
  bool waitStatus(const std::string& id, const std::string& status) {
    return waitSnapshot(id, [&](const Json& s) { return s["status"] == status; });
  }

  // Binds "ilvo" through a confirmed login with `token`.
  void bind(const std::string& token = "tok-1", const std::string& owner = "wx-owner") {
    fake_.SetToken(token);
    fake_.QueueLoginStatus(fake_.Confirmed(token, owner));
    ASSERT_EQ(channel_->StartBind("")["ok"], true);
    ASSERT_TRUE(waitStatus("ilvo", "connected"));
  }

  std::optional<InboundEvent> waitInbound(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return inbound_.size() >= n; }))
      return std::nullopt;
    return inbound_[n - 1];
  }

  std::string storePath(const std::string& id = "ilvo") const {
    return dir_ + "/wechat/" + id + "/store.json";
  }
  std::string registryPath() const { return dir_ + "/wechat/accounts.json"; }
};

}  // namespace orvi::channels
