#include "channels/token_channel.h"

#include <utility>

namespace orvi::channels {

void TokenChannel::SetHandlers(InboundHandler on_inbound, CardActionHandler on_card_action) {
  std::lock_guard lock(mu_);
  on_inbound_ = std::move(on_inbound);
  on_card_action_ = std::move(on_card_action);
}

void TokenChannel::StartIfConfigured() {
  std::lock_guard life(life_mu_);
  bool wanted = false;
  {
    std::lock_guard lock(mu_);
    stopped_ = false;
    wanted = wantsConnectionLocked();
  }
  // A failure is kept as the status's last error.
  if (wanted) (void)connectStored();
}

void TokenChannel::Stop() {
  std::lock_guard life(life_mu_);
  std::optional<std::stop_source> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = endLocked();
    state_ = "idle";
  }
  if (cancel) cancel->request_stop();
}

ChannelStatus TokenChannel::Disconnect(Forget forget) {
  std::lock_guard life(life_mu_);
  std::optional<std::stop_source> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = endLocked();
    state_ = "idle";
    last_error_.clear();
    connected_at_.clear();
    forgetLocked(forget);
  }
  if (cancel) cancel->request_stop();
  return Status();
}

ChannelStatus TokenChannel::Status() const {
  std::lock_guard lock(mu_);
  return statusLocked();
}

std::uint64_t TokenChannel::beginAttemptLocked(std::optional<std::stop_source>& previous) {
  stopped_ = false;
  previous = std::exchange(loop_cancel_, std::nullopt);
  state_ = "connecting";
  last_error_.clear();
  return ++gen_;
}

void TokenChannel::failAttempt(std::uint64_t gen, const std::string& why) {
  std::lock_guard lock(mu_);
  if (gen_ == gen) {
    state_ = "error";
    last_error_ = why;
  }
}

std::optional<std::stop_source> TokenChannel::adoptLoopLocked(std::uint64_t gen) {
  if (gen_ != gen || stopped_) return std::nullopt;
  loop_cancel_.emplace();
  return loop_cancel_;
}

void TokenChannel::loopEndedLocked(std::uint64_t gen) {
  if (gen_ == gen) {
    loop_cancel_.reset();
    if (stopped_) state_ = "idle";
  }
}

void TokenChannel::stopLoop() {
  std::optional<std::stop_source> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = endLocked();
  }
  if (cancel) cancel->request_stop();
}

std::optional<std::stop_source> TokenChannel::endLocked() {
  stopped_ = true;
  ++gen_;
  return std::exchange(loop_cancel_, std::nullopt);
}

}  // namespace orvi::channels
