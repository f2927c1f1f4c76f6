#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "channels/channel_files.h"
#include "channels/recorders.h"
#include "channels/types.h"
#include "support/temp_home.h"

namespace orvi::channels::testing {

// `piece` `n` times over.
inline std::string Repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// A reply card with two actions and a memory suggestion, so with buttons,
// and `footer`.
inline FeishuCardSpec CardWithButtons(std::string footer) {
  FeishuCardSpec card;
  card.MessageID = 42;
  card.Actions = {store::Action{}, store::Action{}};
  card.MemorySuggestions = {store::MemorySuggestion{}};
  card.Footer = std::move(footer);
  return card;
}

// A token channel (`Channel`, made with its `Options`) in a scratch data
// folder, whose files sit in its `folder`, with recording handlers and a
// back-off that is recorded instead of waited out. The platform's fixture
// adds its fake server; TearDown ends the channel before that goes.
template <class Channel, class Options>
class TokenChannelTest : public ::testing::Test {
 protected:
  explicit TokenChannelTest(std::string folder) : folder_(std::move(folder)) {}

  orvi::testing::TempDir dir_;
  PauseRecorder pauses_;
  Inbox inbox_;
  // Received messages and presses dealt with, taken or refused.
  Counter handled_;
  std::unique_ptr<Channel> channel_;

  void SetUp() override { open(); }
  void TearDown() override { close(); }

  // A channel as the service makes one at start, over the same folder.
  void open() {
    Options options;
    options.pause = pauses_.Hook([this] {
      std::lock_guard lock(mu_);
      at_pauses_.push_back(live_->Status());
    });
    options.on_handled = handled_.Hook();
    channel_ = std::make_unique<Channel>(dir_.path(), options);
    live_ = channel_.get();
    channel_->SetHandlers(inbox_.Handler(), inbox_.ActionHandler());
    recorded_ = inbox_.Handler();
  }

  // Handlers that record as inbox_ does, the inbound one answering with
  // what `answer` makes of the event (it may throw).
  void answerWith(std::function<InboundReply(const InboundEvent&)> answer) {
    channel_->SetHandlers(
        [this, answer](const CallContext& ctx, const InboundEvent& event) {
          (void)recorded_(ctx, event);
          return std::optional<InboundReply>(answer(event));
        },
        inbox_.ActionHandler());
  }

  // Ends the channel, waiting for everything it was still handling.
  void close() { channel_.reset(); }

  // The channel's status at each back-off pause, in order.
  std::vector<ChannelStatus> AtPauses() {
    std::lock_guard lock(mu_);
    return at_pauses_;
  }

  // The channel's file `name`, null when missing.
  base::Json file(const std::string& name) const {
    return ReadChannelFile(dir_.Sub(folder_ + "/" + name)).value_or(nullptr);
  }

 private:
  const std::string folder_;
  InboundHandler recorded_;
  std::mutex mu_;
  std::vector<ChannelStatus> at_pauses_;
  // Read by the loop's pauses; set before any loop starts.
  Channel* live_ = nullptr;
};

}  // namespace orvi::channels::testing
