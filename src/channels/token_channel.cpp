/*
 * Keeps one channel's connection state consistent while starts, stops and a running loop overlap.
 * An attempt takes its number from beginAttemptLocked, and later steps hand that number back:
 * failAttempt, adoptLoopLocked and loopEndedLocked do nothing once gen_ has moved on. Stop sources
 * are taken out under mu_ but fired after it is released, because request_stop runs the registered
 * callbacks on the calling thread, and one that takes mu_ would deadlock.
 */
#include "channels/token_channel.h"

#include <map>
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
    // Only the decision is made under mu_. Connecting may wait for the network, and Status would
    // block for as long if mu_ were still held.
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
  // Status locks mu_ itself, and the mutex is not recursive, so the block above must have ended.
  return Status();
}

ChannelStatus TokenChannel::Status() const {
  std::lock_guard lock(mu_);
  return statusLocked();
}

ChannelSummary TokenChannel::summaryOf(
    const SummaryText& text,
    const std::vector<std::pair<std::string, std::string>>& account_fields) const {
  // One snapshot serves the whole summary, so its fields agree even if the connection changes
  // meanwhile.
  const ChannelStatus status = Status();
  const bool configured = status.at("configured").get<bool>();
  base::Json accounts = nullptr;
  if (configured) {
    // A map, so that the keys come in byte order as in every map the
    // service shows.
    std::map<std::string, base::Json> account;
    for (const char* key : {"connected_at", "last_error", "last_message_at", "status"}) {
      account[key] = status.at(key);
    }
    // These come second, so a pair with the same account key replaces the connection field.
    for (const auto& [key, from] : account_fields) account[key] = status.at(from);
    accounts = base::Json::array({base::Json(account)});
  }
  return {
      {"accounts", accounts},
      {"accountsCount", configured ? 1 : 0},
      {"configured", configured},
      {"connectedCount", status.at("status") == "connected" ? 1 : 0},
      {"description", text.description},
      {"id", text.id},
      {"implemented", true},
      {"mode", text.mode},
      {"name", text.name},
      {"status", status},
  };
}

std::uint64_t TokenChannel::beginAttemptLocked(std::optional<std::stop_source>& previous) {
  stopped_ = false;
  previous = std::exchange(loop_cancel_, std::nullopt);
  state_ = "connecting";
  last_error_.clear();
  // With gen_ at 4 the new attempt gets 5; an older one still holding 4 can then no longer
  // overwrite the state.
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
  // The returned copy shares its stop state with loop_cancel_, so a request made through either
  // reaches the loop.
  return loop_cancel_;
}

void TokenChannel::loopEndedLocked(std::uint64_t gen) {
  // A stale loop must not reset loop_cancel_, which may already belong to its successor.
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
