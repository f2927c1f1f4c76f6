#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "channels/lifecycle.h"
#include "channels/types.h"

namespace orvi::channels {

// The connection lifecycle the token channels (Telegram, Slack) share: the
// generation number with the stop source of the current loop, the status
// fields, the handlers, and the operations built on them. Each connection
// attempt and stop raises the generation; a loop or attempt whose generation
// is no longer current changes nothing. The platform class supplies the
// configuration, the connection and the status map.
//
// Thread rule: every public operation may be called from any thread. The
// lifecycle operations (StartIfConfigured, Stop, Disconnect and the
// platform's Configure) run one at a time under life_mu_ and may wait for the
// network; the others do not wait for them. Locks: life_mu_ before mu_.
class TokenChannel {
 public:
  virtual ~TokenChannel() = default;
  TokenChannel(const TokenChannel&) = delete;
  TokenChannel& operator=(const TokenChannel&) = delete;

  void SetHandlers(InboundHandler on_inbound, CardActionHandler on_card_action);

  // Connects when the configuration is enabled and complete; waits for the
  // token checks (up to the verify time-out). A failure shows in Status.
  void StartIfConfigured();
  // Ends the connection; the files stay.
  void Stop();
  // Ends the connection and disables the channel; Forget::Credentials also
  // forgets the tokens, the allowlist and the push target.
  ChannelStatus Disconnect(Forget forget);

  ChannelStatus Status() const;

 protected:
  // How the channel list names the channel.
  struct SummaryText {
    const char* id;
    const char* name;
    const char* mode;
    const char* description;
  };
  // The channel list's entry: Status with one account when configured,
  // made of the connection fields and `account_fields` of the status, the
  // latter as (account key, status key).
  ChannelSummary summaryOf(
      const SummaryText& text,
      const std::vector<std::pair<std::string, std::string>>& account_fields) const;

  TokenChannel() = default;

  // True when the stored configuration is enabled and complete.
  virtual bool wantsConnectionLocked() const = 0;
  // Connects with the stored configuration, checking the tokens first; the
  // failure's text when it could not. Runs under life_mu_.
  virtual std::optional<std::string> connectStored() = 0;
  // Stores the configuration Disconnect leaves behind.
  virtual void forgetLocked(Forget forget) = 0;
  virtual ChannelStatus statusLocked() const = 0;

  // Under mu_: starts a connection attempt and gives back its generation;
  // the previous loop's stop source goes to `previous`, to be fired outside
  // the lock.
  std::uint64_t beginAttemptLocked(std::optional<std::stop_source>& previous);
  // The attempt `gen` failed with `why`, unless another has begun since.
  void failAttempt(std::uint64_t gen, const std::string& why);
  // Under mu_: the stop source of the loop for attempt `gen`, kept as the
  // current one; none when the attempt is stale or the channel was stopped.
  std::optional<std::stop_source> adoptLoopLocked(std::uint64_t gen);
  // Under mu_: the loop of `gen` has ended.
  void loopEndedLocked(std::uint64_t gen);
  // Marks the channel stopped and ends the current loop; the destructor of
  // the platform class calls it before waiting for its threads.
  void stopLoop();

  bool currentLocked(std::uint64_t gen) const { return gen == gen_ && !stopped_; }

  std::mutex life_mu_;
  mutable std::mutex mu_;  // guards everything below, and the platform's configuration
  std::uint64_t gen_ = 0;
  bool stopped_ = false;
  std::string state_ = "idle";
  std::string last_error_;
  std::string connected_at_;
  std::string last_message_at_;
  InboundHandler on_inbound_;
  CardActionHandler on_card_action_;

 private:
  // Under mu_: stopped, a new generation, and the loop's stop source taken.
  [[nodiscard]] std::optional<std::stop_source> endLocked();

  std::optional<std::stop_source> loop_cancel_;
};

}  // namespace orvi::channels
